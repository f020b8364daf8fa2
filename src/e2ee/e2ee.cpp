/*
 * Builds the account key scheme: a random master key is wrapped twice, once under a key stretched
 * from the password and once under a key stretched from a generated recovery code. Each secret
 * goes through Argon2id with its salt, then HKDF-SHA256 splits the result by label into a wrapping
 * key and an auth hash. Wrapping is XChaCha20-Poly1305 with a random nonce stored in front of the
 * ciphertext. Unlocking repeats the derivation with the stored salt and params before opening. KDF
 * params travel as JSON and are range-checked both when parsed and before each derivation.
 */
#include "e2ee/e2ee.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/scope_guard.h"

namespace parlox::e2ee {
namespace {

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The message carries the size given, and the cause lets callers match kErrBadWrappingKey.
base::Error BadKey(size_t got) {
  return base::Error::WithCause(fmt::format("{}: key is {} bytes, want {}", kErrBadWrappingKey.Message(), got,
                                            crypto_aead_xchacha20poly1305_ietf_KEYBYTES),
                                kErrBadWrappingKey);
}

// Reports the oldest queued OpenSSL error and clears the queue, so a later failure does not report
// a stale entry.
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

// Reads one member as an unsigned integer no larger than max.
bool ReadUint(const base::JSON& obj, const char* key, uint64_t max, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return out <= max;
}

}  // namespace

// Writes the same four members that ParseKDFParams reads, so a checked set of params survives the
// round trip.
std::string KDFParamsJSON(const KDFParams& p) {
  return fmt::format(R"({{"time":{},"memory":{},"parallelism":{},"key_len":{}}})", p.time, p.memory,
                     static_cast<unsigned>(p.parallelism), p.key_len);
}

// All bounds are inclusive, and key_len must equal kKeyLen exactly.
base::Status CheckKDFParams(const KDFParams& p) {
  if (p.time < kMinTime || p.time > kMaxTime || p.memory < kMinMemory || p.memory > kMaxMemory ||
      p.parallelism < kMinParallelism || p.parallelism > kMaxParallelism || p.key_len != kKeyLen) {
    return base::Fail(kErrBadKDFParams);
  }
  return {};
}

base::Result<KDFParams> ParseKDFParams(std::string_view text) {
  // Without exceptions, bad text yields a discarded value, which is not an object and so fails
  // below.
  base::JSON j = base::JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::Fail(kErrMalformedKDFParams);
  uint64_t time = 0, memory = 0, lanes = 0, key_len = 0;
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  if (!ReadUint(j, "time", kU32, time) || !ReadUint(j, "memory", kU32, memory) ||
      !ReadUint(j, "parallelism", std::numeric_limits<uint8_t>::max(), lanes) ||
      !ReadUint(j, "key_len", kU32, key_len)) {
    return base::Fail(kErrMalformedKDFParams);
  }
  // Each value was range-checked above, so these casts keep it exactly; parallelism was capped at
  // 255, so 256 fails rather than wrapping to 0.
  KDFParams p{static_cast<uint32_t>(time), static_cast<uint32_t>(memory), static_cast<uint8_t>(lanes),
              static_cast<uint32_t>(key_len)};
  // Params out of range are reported as malformed rather than as kErrBadKDFParams.
  if (!CheckKDFParams(p)) return base::Fail(kErrMalformedKDFParams);
  return p;
}

base::Result<SecretBytes> GenerateMasterKey(Random& rnd) {
  auto key = PARLOX_TRY(SecretBytes::Allocate(kMasterKeyLen));
  PARLOX_TRY_WRAP(rnd.Fill({key.data(), key.size()}), "crypto/rand failed");
  return key;
}

base::Result<std::string> RandomSalt(Random& rnd) { return PARLOX_TRY_WRAP(RandomString(rnd, kSaltLen), "e2ee: salt"); }

// Five groups of five symbols joined by '-'. Each symbol takes a random byte's low five bits, an
// index from 0 to 31, so the code holds 125 random bits.
base::Result<std::string> GenerateRecoveryCode(Random& rnd) {
  std::string code;
  for (int group = 0; group < 5; ++group) {
    std::array<unsigned char, 5> b{};
    PARLOX_TRY_WRAP(rnd.Fill(b), "e2ee: recovery code entropy");
    if (group > 0) code.push_back('-');
    for (unsigned char c : b) code.push_back(kRecoveryAlphabet[c & 31]);
    sodium_memzero(b.data(), b.size());
  }
  return code;
}

namespace detail {

// An empty key or ad is passed as null with length 0. Threads equal lanes, and memory is Argon2's
// m_cost in KiB.
base::Result<SecretBytes> Argon2id(std::string_view secret, std::string_view salt, std::string_view key,
                                   std::string_view ad, uint32_t time, uint32_t memory, uint32_t lanes,
                                   uint32_t out_len) {
  auto out = PARLOX_TRY(SecretBytes::Allocate(out_len));
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out_len;
  ctx.pwd = const_cast<uint8_t*>(Bytes(secret));
  ctx.pwdlen = static_cast<uint32_t>(secret.size());
  ctx.salt = const_cast<uint8_t*>(Bytes(salt));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = key.empty() ? nullptr : const_cast<uint8_t*>(Bytes(key));
  ctx.secretlen = static_cast<uint32_t>(key.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<uint8_t*>(Bytes(ad));
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = time;
  ctx.m_cost = memory;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return base::Fail(base::Errorf("e2ee: argon2id: {}", argon2_error_message(rc)));
  return out;
}

base::Result<SecretBytes> HKDF(std::string_view material, std::string_view salt, std::string_view info,
                               size_t out_len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return base::Fail(OpenSSLError("hkdf: fetch"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the fetched KDF, so the fetched handle can be freed at
  // once.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return base::Fail(OpenSSLError("hkdf: context"));
  const base::ScopeGuard free_context([kctx] { EVP_KDF_CTX_free(kctx); });
  // Room for digest, key, optional salt, optional info and the end marker; an empty salt or info
  // is left out rather than passed as zero-length.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  // A writable array, because the constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(material.data()), material.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  auto out = PARLOX_TRY(SecretBytes::Allocate(out_len));
  if (EVP_KDF_derive(kctx, out.data(), out_len, params) != 1) return base::Fail(OpenSSLError("hkdf: derive"));
  return out;
}

base::Result<std::string> Seal(std::string_view plaintext, std::string_view key, std::string_view nonce,
                               std::string_view ad) {
  PARLOX_TRY(Init());
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  if (nonce.size() != kNonceLen)
    return base::Fail(base::Errorf("e2ee: nonce is {} bytes, want {}", nonce.size(), kNonceLen));
  std::string out(nonce);
  // Output is nonce, ciphertext, tag: a 32-byte plaintext gives 24 + 32 + 16 = 72 bytes, with the
  // ciphertext written right after the copied nonce.
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()) + kNonceLen, &len,
                                             Bytes(plaintext), plaintext.size(), Bytes(ad), ad.size(), nullptr,
                                             Bytes(nonce), Bytes(key));
  return out;
}

}  // namespace detail

namespace {

// Opens wrapped into out (which holds wrapped.size() - 40 bytes).
base::Status OpenInto(std::string_view wrapped, const SecretBytes& key, unsigned char* out) {
  // The first kNonceLen bytes are the nonce. Opening passes no associated data, so only values
  // sealed with an empty ad open here.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  if (wrapped.size() < kNonceLen) {
    return base::Fail(base::Error::WithCause(
        fmt::format("e2ee: wrapped value too short ({} bytes, minimum {})", wrapped.size(), kNonceLen), kErrTooShort));
  }
  const std::string_view sealed = wrapped.substr(kNonceLen);
  unsigned long long len = 0;
  // A sealed part shorter than the tag fails as an authentication error, not as too short.
  if (sealed.size() < kTagLen ||
      crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, Bytes(sealed), sealed.size(), nullptr, 0,
                                                 Bytes(wrapped), key.data()) != 0) {
    return base::Fail(base::Error::WithCause("e2ee: unwrap failed: message authentication failed", kErrUnwrapFailed));
  }
  return {};
}

// Zero for input too short to hold nonce and tag, so the size never wraps below zero; e.g. 72
// bytes give 32.
size_t PlainLen(std::string_view wrapped) {
  return wrapped.size() >= kNonceLen + kTagLen ? wrapped.size() - kNonceLen - kTagLen : 0;
}

}  // namespace

base::Result<SecretBytes> DeriveAuthKey(std::string_view secret, std::string_view salt, const KDFParams& p) {
  // Params and salt length are checked before the costly Argon2id run.
  PARLOX_TRY(CheckKDFParams(p));
  if (salt.size() != kSaltLen) return base::Fail(kErrBadSalt);
  return detail::Argon2id(secret, salt, {}, {}, p.time, p.memory, p.parallelism, p.key_len);
}

base::Result<SecretBytes> DeriveSubKey(const SecretBytes& material, std::string_view label) {
  // HKDF with no salt, the label as info and 32 bytes out; distinct labels give unrelated keys
  // from one stretched key.
  return detail::HKDF(material.View(), {}, label, 32);
}

std::string MeetingLabel(std::string_view meeting_id) {
  return std::string(kLabelMeetingPrefix) + std::string(meeting_id);
}

base::Result<std::string> Wrap(std::string_view plaintext, const SecretBytes& key, Random& rnd) {
  PARLOX_TRY(Init());
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  // A fresh random nonce on each call, so wrapping the same value twice gives different output.
  const std::string nonce = PARLOX_TRY_WRAP(RandomString(rnd, kNonceLen), "e2ee: nonce");
  return detail::Seal(plaintext, key.View(), nonce, {});
}

base::Result<std::string> Unwrap(std::string_view wrapped, const SecretBytes& key) {
  PARLOX_TRY(Init());
  // Sized before opening, since decryption writes the plaintext straight into this buffer.
  std::string out(PlainLen(wrapped), '\0');
  PARLOX_TRY(OpenInto(wrapped, key, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

base::Result<SecretBytes> UnwrapKey(std::string_view wrapped, const SecretBytes& key) {
  // Same as Unwrap, but the plaintext lands in SecretBytes.
  auto out = PARLOX_TRY(SecretBytes::Allocate(PlainLen(wrapped)));
  PARLOX_TRY(OpenInto(wrapped, key, out.data()));
  return out;
}

base::Result<SecretBytes> AuthHash(std::string_view secret, std::string_view salt, const KDFParams& p,
                                   std::string_view label) {
  // Repeats the hash half of WrapFor, so with the stored salt and params it reproduces the stored
  // auth hash.
  const auto stretched = PARLOX_TRY(DeriveAuthKey(secret, salt, p));
  return DeriveSubKey(stretched, label);
}

namespace {

// Stretches secret under a fresh salt and the defaults and wraps the master
// key under one label's key; the other label gives the auth hash.
struct Wrapped {
  std::string salt;
  SecretBytes auth_hash;
  std::string wrapped;
};

base::Result<Wrapped> WrapFor(const SecretBytes& master_key, std::string_view secret, std::string_view wrap_label,
                              std::string_view hash_label, Random& rnd) {
  Wrapped w;
  w.salt = PARLOX_TRY(RandomSalt(rnd));
  // One Argon2id run feeds both labels; the wrapping key stays local and only the auth hash is
  // returned.
  const auto stretched = PARLOX_TRY(DeriveAuthKey(secret, w.salt, kDefaultKDFParams));
  const auto wrap_key = PARLOX_TRY(DeriveSubKey(stretched, wrap_label));
  w.wrapped = PARLOX_TRY(Wrap(master_key.View(), wrap_key, rnd));
  w.auth_hash = PARLOX_TRY(DeriveSubKey(stretched, hash_label));
  return w;
}

base::Result<SecretBytes> UnlockWith(std::string_view secret, std::string_view salt, const KDFParams& p,
                                     std::string_view wrapped, std::string_view wrap_label) {
  // A wrong secret gives a different wrap key, and opening then fails with kErrUnwrapFailed.
  const auto stretched = PARLOX_TRY(DeriveAuthKey(secret, salt, p));
  const auto wrap_key = PARLOX_TRY(DeriveSubKey(stretched, wrap_label));
  return UnwrapKey(wrapped, wrap_key);
}

}  // namespace

base::Result<PasswordWrap> RewrapForPassword(const SecretBytes& master_key, std::string_view password, Random& rnd) {
  auto w = PARLOX_TRY(WrapFor(master_key, password, kLabelKeyWrap, kLabelAuthHash, rnd));
  // The defaults used for stretching are stored with the result, so unlocking can repeat them.
  return PasswordWrap{std::move(w.salt), std::move(w.auth_hash), kDefaultKDFParams, std::move(w.wrapped)};
}

base::Result<RecoveryWrap> RewrapForRecovery(const SecretBytes& master_key, Random& rnd) {
  auto code = PARLOX_TRY(GenerateRecoveryCode(rnd));
  // The generated code is returned alongside its wrap.
  auto w = PARLOX_TRY(WrapFor(master_key, code, kLabelRecoveryWrap, kLabelRecoveryAuthHash, rnd));
  return RecoveryWrap{std::move(code), std::move(w.salt), std::move(w.auth_hash), std::move(w.wrapped),
                      kDefaultKDFParams};
}

base::Result<AccountSecrets> SetupAccount(std::string_view password, Random& rnd) {
  // Any failing step ends the setup with its error; the master key ends up wrapped under both the
  // password and the recovery code.
  auto master = PARLOX_TRY(GenerateMasterKey(rnd));
  auto pw = PARLOX_TRY(RewrapForPassword(master, password, rnd));
  auto rec = PARLOX_TRY(RewrapForRecovery(master, rnd));
  return AccountSecrets{std::move(master), std::move(pw), std::move(rec)};
}

base::Result<SecretBytes> UnlockWithPassword(std::string_view password, std::string_view auth_salt, const KDFParams& p,
                                             std::string_view wrapped_master_key) {
  // Uses kLabelKeyWrap, the label RewrapForPassword wrapped under.
  return UnlockWith(password, auth_salt, p, wrapped_master_key, kLabelKeyWrap);
}

base::Result<SecretBytes> RecoverMasterKey(std::string_view recovery_code, std::string_view recovery_salt,
                                           const KDFParams& p, std::string_view recovery_blob) {
  // Uses kLabelRecoveryWrap, matching RewrapForRecovery.
  return UnlockWith(recovery_code, recovery_salt, p, recovery_blob, kLabelRecoveryWrap);
}

}  // namespace parlox::e2ee
