/*
 * Wraps OpenSSL's EVP digests. A SHA256Hasher owns one digest context, and its flag ok records
 * whether every step so far succeeded. HexSum finalizes that context once. SHA256Hex feeds one
 * piece through a hasher; SHA1HexUpper digests in a single call and upper-cases the hex.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include "base/random.h"

namespace parlox::base {

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Members are initialized in order, so ctx exists here. A null ctx or a failed init leaves ok
  // false, which makes every later step a no-op.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(std::string_view data) {
  // After one failed step ok stays false, and HexSum then gives the empty string.
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::string SHA256Hasher::HexSum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool done = state_->ok && EVP_DigestFinal_ex(state_->ctx, out, &n) == 1;
  // ok is cleared even on success, so a second HexSum gives empty rather than finalizing the
  // context again.
  state_->ok = false;
  if (!done) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string SHA256Hex(std::string_view data) {
  SHA256Hasher hash;
  hash.Update(data);
  return hash.HexSum();
}

std::string SHA1HexUpper(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr) != 1) return {};
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  // Only the letters a–f change; digits stay, so "a9" becomes "A9".
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

}  // namespace parlox::base
