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

namespace parlox::e2ee {
namespace {

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Error BadKey(size_t got) {
  return base::Error::WithCause(fmt::format("{}: key is {} bytes, want {}", kErrBadWrappingKey.Message(), got,
                                            crypto_aead_xchacha20poly1305_ietf_KEYBYTES),
                                kErrBadWrappingKey);
}

base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

// Reads one member as an unsigned integer no larger than max.
bool ReadUint(const base::Json& obj, const char* key, uint64_t max, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return out <= max;
}

}  // namespace

std::string KDFParamsJSON(const KDFParams& p) {
  return fmt::format(R"({{"time":{},"memory":{},"parallelism":{},"key_len":{}}})", p.time, p.memory,
                     static_cast<unsigned>(p.parallelism), p.key_len);
}

base::Status CheckKDFParams(const KDFParams& p) {
  if (p.time < kMinTime || p.time > kMaxTime || p.memory < kMinMemory || p.memory > kMaxMemory ||
      p.parallelism < kMinParallelism || p.parallelism > kMaxParallelism || p.key_len != kKeyLen) {
    return base::Fail(kErrBadKDFParams);
  }
  return {};
}

base::Result<KDFParams> ParseKDFParams(std::string_view text) {
  base::Json j = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::Fail(kErrMalformedKDFParams);
  uint64_t time = 0, memory = 0, lanes = 0, key_len = 0;
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  if (!ReadUint(j, "time", kU32, time) || !ReadUint(j, "memory", kU32, memory) ||
      !ReadUint(j, "parallelism", std::numeric_limits<uint8_t>::max(), lanes) ||
      !ReadUint(j, "key_len", kU32, key_len)) {
    return base::Fail(kErrMalformedKDFParams);
  }
  KDFParams p{static_cast<uint32_t>(time), static_cast<uint32_t>(memory), static_cast<uint8_t>(lanes),
              static_cast<uint32_t>(key_len)};
  if (!CheckKDFParams(p)) return base::Fail(kErrMalformedKDFParams);
  return p;
}

base::Result<SecretBytes> GenerateMasterKey(Random& rnd) {
  auto key = SecretBytes::Allocate(kMasterKeyLen);
  if (!key) return base::Fail(key.error());
  if (auto st = rnd.Fill({key->data(), key->size()}); !st) {
    return base::Fail(base::Wrapf(st.error(), "crypto/rand failed: {}", st.error().Message()));
  }
  return key;
}

base::Result<std::string> RandomSalt(Random& rnd) {
  auto salt = RandomString(rnd, kSaltLen);
  if (!salt) return base::Fail(base::Wrapf(salt.error(), "e2ee: salt: {}", salt.error().Message()));
  return salt;
}

base::Result<std::string> GenerateRecoveryCode(Random& rnd) {
  std::string code;
  for (int group = 0; group < 5; ++group) {
    std::array<unsigned char, 5> b{};
    if (auto st = rnd.Fill(b); !st) {
      return base::Fail(base::Wrapf(st.error(), "e2ee: recovery code entropy: {}", st.error().Message()));
    }
    if (group > 0) code.push_back('-');
    for (unsigned char c : b) code.push_back(kRecoveryAlphabet[c & 31]);
    sodium_memzero(b.data(), b.size());
  }
  return code;
}

namespace detail {

base::Result<SecretBytes> Argon2id(std::string_view secret, std::string_view salt, std::string_view key,
                                   std::string_view ad, uint32_t time, uint32_t memory, uint32_t lanes,
                                   uint32_t out_len) {
  auto out = SecretBytes::Allocate(out_len);
  if (!out) return base::Fail(out.error());
  argon2_context ctx{};
  ctx.out = out->data();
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
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return base::Fail(OpenSSLError("hkdf: context"));
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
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
  auto out = SecretBytes::Allocate(out_len);
  if (!out) {
    EVP_KDF_CTX_free(kctx);
    return base::Fail(out.error());
  }
  int ok = EVP_KDF_derive(kctx, out->data(), out_len, params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(OpenSSLError("hkdf: derive"));
  return out;
}

base::Result<std::string> Seal(std::string_view plaintext, std::string_view key, std::string_view nonce,
                               std::string_view ad) {
  if (auto st = Init(); !st) return base::Fail(st.error());
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  if (nonce.size() != kNonceLen)
    return base::Fail(base::Errorf("e2ee: nonce is {} bytes, want {}", nonce.size(), kNonceLen));
  std::string out(nonce);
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
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  if (wrapped.size() < kNonceLen) {
    return base::Fail(base::Error::WithCause(
        fmt::format("e2ee: wrapped value too short ({} bytes, minimum {})", wrapped.size(), kNonceLen), kErrTooShort));
  }
  const std::string_view sealed = wrapped.substr(kNonceLen);
  unsigned long long len = 0;
  if (sealed.size() < kTagLen ||
      crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, Bytes(sealed), sealed.size(), nullptr, 0,
                                                 Bytes(wrapped), key.data()) != 0) {
    return base::Fail(base::Error::WithCause("e2ee: unwrap failed: message authentication failed", kErrUnwrapFailed));
  }
  return {};
}

size_t PlainLen(std::string_view wrapped) {
  return wrapped.size() >= kNonceLen + kTagLen ? wrapped.size() - kNonceLen - kTagLen : 0;
}

}  // namespace

base::Result<SecretBytes> DeriveAuthKey(std::string_view secret, std::string_view salt, const KDFParams& p) {
  if (auto st = CheckKDFParams(p); !st) return base::Fail(st.error());
  if (salt.size() != kSaltLen) return base::Fail(kErrBadSalt);
  return detail::Argon2id(secret, salt, {}, {}, p.time, p.memory, p.parallelism, p.key_len);
}

base::Result<SecretBytes> DeriveSubKey(const SecretBytes& material, std::string_view label) {
  return detail::HKDF(material.View(), {}, label, 32);
}

std::string MeetingLabel(std::string_view meeting_id) {
  return std::string(kLabelMeetingPrefix) + std::string(meeting_id);
}

base::Result<std::string> Wrap(std::string_view plaintext, const SecretBytes& key, Random& rnd) {
  if (auto st = Init(); !st) return base::Fail(st.error());
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return base::Fail(BadKey(key.size()));
  auto nonce = RandomString(rnd, kNonceLen);
  if (!nonce) return base::Fail(base::Wrapf(nonce.error(), "e2ee: nonce: {}", nonce.error().Message()));
  return detail::Seal(plaintext, key.View(), *nonce, {});
}

base::Result<std::string> Unwrap(std::string_view wrapped, const SecretBytes& key) {
  if (auto st = Init(); !st) return base::Fail(st.error());
  std::string out(PlainLen(wrapped), '\0');
  if (auto st = OpenInto(wrapped, key, reinterpret_cast<unsigned char*>(out.data())); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<SecretBytes> UnwrapKey(std::string_view wrapped, const SecretBytes& key) {
  auto out = SecretBytes::Allocate(PlainLen(wrapped));
  if (!out) return base::Fail(out.error());
  if (auto st = OpenInto(wrapped, key, out->data()); !st) return base::Fail(st.error());
  return out;
}

base::Result<SecretBytes> AuthHash(std::string_view secret, std::string_view salt, const KDFParams& p,
                                   std::string_view label) {
  auto stretched = DeriveAuthKey(secret, salt, p);
  if (!stretched) return base::Fail(stretched.error());
  return DeriveSubKey(*stretched, label);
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
  auto salt = RandomSalt(rnd);
  if (!salt) return base::Fail(salt.error());
  w.salt = std::move(*salt);
  auto stretched = DeriveAuthKey(secret, w.salt, kDefaultKDFParams);
  if (!stretched) return base::Fail(stretched.error());
  auto wrap_key = DeriveSubKey(*stretched, wrap_label);
  if (!wrap_key) return base::Fail(wrap_key.error());
  auto wrapped = Wrap(master_key.View(), *wrap_key, rnd);
  if (!wrapped) return base::Fail(wrapped.error());
  w.wrapped = std::move(*wrapped);
  auto hash = DeriveSubKey(*stretched, hash_label);
  if (!hash) return base::Fail(hash.error());
  w.auth_hash = std::move(*hash);
  return w;
}

base::Result<SecretBytes> UnlockWith(std::string_view secret, std::string_view salt, const KDFParams& p,
                                     std::string_view wrapped, std::string_view wrap_label) {
  auto stretched = DeriveAuthKey(secret, salt, p);
  if (!stretched) return base::Fail(stretched.error());
  auto wrap_key = DeriveSubKey(*stretched, wrap_label);
  if (!wrap_key) return base::Fail(wrap_key.error());
  return UnwrapKey(wrapped, *wrap_key);
}

}  // namespace

base::Result<PasswordWrap> RewrapForPassword(const SecretBytes& master_key, std::string_view password, Random& rnd) {
  auto w = WrapFor(master_key, password, kLabelKeyWrap, kLabelAuthHash, rnd);
  if (!w) return base::Fail(w.error());
  return PasswordWrap{std::move(w->salt), std::move(w->auth_hash), kDefaultKDFParams, std::move(w->wrapped)};
}

base::Result<RecoveryWrap> RewrapForRecovery(const SecretBytes& master_key, Random& rnd) {
  auto code = GenerateRecoveryCode(rnd);
  if (!code) return base::Fail(code.error());
  auto w = WrapFor(master_key, *code, kLabelRecoveryWrap, kLabelRecoveryAuthHash, rnd);
  if (!w) return base::Fail(w.error());
  return RecoveryWrap{std::move(*code), std::move(w->salt), std::move(w->auth_hash), std::move(w->wrapped),
                      kDefaultKDFParams};
}

base::Result<AccountSecrets> SetupAccount(std::string_view password, Random& rnd) {
  auto master = GenerateMasterKey(rnd);
  if (!master) return base::Fail(master.error());
  auto pw = RewrapForPassword(*master, password, rnd);
  if (!pw) return base::Fail(pw.error());
  auto rec = RewrapForRecovery(*master, rnd);
  if (!rec) return base::Fail(rec.error());
  return AccountSecrets{std::move(*master), std::move(*pw), std::move(*rec)};
}

base::Result<SecretBytes> UnlockWithPassword(std::string_view password, std::string_view auth_salt, const KDFParams& p,
                                             std::string_view wrapped_master_key) {
  return UnlockWith(password, auth_salt, p, wrapped_master_key, kLabelKeyWrap);
}

base::Result<SecretBytes> RecoverMasterKey(std::string_view recovery_code, std::string_view recovery_salt,
                                           const KDFParams& p, std::string_view recovery_blob) {
  return UnlockWith(recovery_code, recovery_salt, p, recovery_blob, kLabelRecoveryWrap);
}

}  // namespace parlox::e2ee
