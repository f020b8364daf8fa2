// Secret bytes in locked memory and the random source of the key hierarchy.
//
// SecretBytes holds keys and stretched material in libsodium's guarded
// allocations: locked in memory (never swapped out), fenced by guard pages and
// zeroed when freed. The random source is an interface so that tests can fix
// salts, nonces and keys; the program uses the kernel's source.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::e2ee {

// Starts libsodium once; every entry point of this library calls it.
base::Status Init();

class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(SecretBytes&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Reset(); }

  // n zero bytes in locked memory.
  static base::Result<SecretBytes> Allocate(size_t n);
  // A locked copy of bytes.
  static base::Result<SecretBytes> Copy(std::string_view bytes);
  base::Result<SecretBytes> Clone() const { return Copy(View()); }

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Constant-time comparison of the contents.
  bool Equals(const SecretBytes& o) const;

  // Zeroes and frees the memory; the value is empty afterwards.
  void Reset();

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Overwrites a string's bytes with zeros (a password read from a request).
void Wipe(std::string& s);

class Random {
 public:
  virtual ~Random() = default;
  // Fills out with random bytes, or fails.
  virtual base::Status Fill(std::span<unsigned char> out) = 0;
};

// The kernel's cryptographic random source (getrandom).
Random& SystemRandom();

// n random bytes as a string (salts, nonces).
base::Result<std::string> RandomString(Random& rnd, size_t n);

}  // namespace parlox::e2ee
