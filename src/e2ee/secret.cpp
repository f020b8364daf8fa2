/*
 * Keeps secret bytes in libsodium's guarded allocations and supplies the program's random source.
 * Allocate starts libsodium through Init before its first allocation, and Copy and Clone go
 * through Allocate, so each non-empty SecretBytes owns exactly one sodium_malloc block. Reset
 * frees that block, and both the destructor and move assignment call it.
 */
#include "e2ee/secret.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "base/random.h"

namespace parlox::e2ee {

base::Status Init() {
  // A function-local static is set once, even under concurrent calls; a failed start is
  // remembered, so every later call fails the same way without trying again.
  static const bool kReady = sodium_init() >= 0;
  if (!kReady) return base::Fail(base::Error::New("e2ee: libsodium failed to start"));
  return {};
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this check, moving a value onto itself would free its block and then keep the dangling
  // pointer.
  if (this != &o) {
    Reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

base::Result<SecretBytes> SecretBytes::Allocate(size_t n) {
  PARLOX_TRY(Init());
  SecretBytes s;
  // sodium_malloc of 0 bytes still gives a guarded page; keep one byte so the
  // pointer is always a real allocation.
  void* p = sodium_malloc(n == 0 ? 1 : n);
  if (p == nullptr) return base::Fail(base::fs::Errno(fmt::format("e2ee: locked memory for {} bytes", n), "", errno));
  sodium_memzero(p, n == 0 ? 1 : n);
  s.data_ = static_cast<unsigned char*>(p);
  s.size_ = n;
  return s;
}

base::Result<SecretBytes> SecretBytes::Copy(std::string_view bytes) {
  auto s = PARLOX_TRY(Allocate(bytes.size()));
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

bool SecretBytes::Equals(const SecretBytes& o) const {
  if (size_ != o.size_) return false;
  // Two empty values are equal without reading memory; their pointers may be null.
  if (size_ == 0) return true;
  return sodium_memcmp(data_, o.data_, size_) == 0;
}

void SecretBytes::Reset() {
  if (data_ != nullptr) sodium_free(data_);  // zeroes before freeing
  data_ = nullptr;
  size_ = 0;
}

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

namespace {

class KernelRandom : public Random {
 public:
  base::Status Fill(std::span<unsigned char> out) override { return base::FillRandom(out); }
};

}  // namespace

Random& SystemRandom() {
  static KernelRandom r;
  return r;
}

base::Result<std::string> RandomString(Random& rnd, size_t n) {
  std::string out(n, '\0');
  PARLOX_TRY(rnd.Fill({reinterpret_cast<unsigned char*>(out.data()), n}));
  return out;
}

}  // namespace parlox::e2ee
