// Digests of bytes (OpenSSL EVP): SHA-256 of a whole text or of one fed in
// pieces, and SHA-1 for the breach check's range query.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace parlox::base {

// Lower-case hexadecimal SHA-256 of data (64 characters).
std::string SHA256Hex(std::string_view data);
// Upper-case hexadecimal SHA-1 of data (40 characters).
std::string SHA1HexUpper(std::string_view data);

// SHA-256 of bytes given in pieces (a download, a file read in chunks).
class SHA256Hasher {
 public:
  SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;
  ~SHA256Hasher();

  void Update(std::string_view data);
  // Lower-case hexadecimal SHA-256 of everything given (64 characters), once.
  // The library fails only when it cannot allocate: the digest is then empty,
  // which matches no digest it is compared with.
  std::string HexSum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlox::base
