// The cloud account's key hierarchy.
//
// A password or a recovery code is stretched with Argon2id (RFC 9106, version
// 0x13) under a 16-byte salt; purpose keys come from the stretched material,
// or from the master key, through HKDF-SHA256 (RFC 5869, empty salt, 32 bytes)
// with a fixed label as info; values are sealed with XChaCha20-Poly1305 under
// a 32-byte key with empty associated data. A sealed ("wrapped") value is the
// 24-byte nonce, the ciphertext and the 16-byte tag.
//
// The service only ever sees salts, parameters, authentication hashes and
// wrapped values. Keys and stretched material live in SecretBytes. Every
// operation is a pure function of its inputs and the random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/secret.h"

namespace parlox::e2ee {

struct KDFParams {
  uint32_t time = 0;        // passes
  uint32_t memory = 0;      // KiB
  uint8_t parallelism = 0;  // lanes
  uint32_t key_len = 0;     // output bytes
  bool operator==(const KDFParams&) const = default;
};

// The parameters of every new wrap: 2 passes, 19 MiB, one lane, 32 bytes.
inline constexpr KDFParams kDefaultKDFParams{2, 19456, 1, 32};

// What the program accepts from the service: stretching weaker than the
// defaults would let a changed answer downgrade the auth hash, and much
// stronger would let it exhaust the machine.
inline constexpr uint32_t kMinTime = 1, kMaxTime = 10;
inline constexpr uint32_t kMinMemory = 19456, kMaxMemory = 1048576;
inline constexpr uint8_t kMinParallelism = 1, kMaxParallelism = 8;
inline constexpr uint32_t kKeyLen = 32;
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMasterKeyLen = 32;
// A wrapped 32-byte key.
inline constexpr size_t kWrappedKeyLen = kNonceLen + kMasterKeyLen + kTagLen;

// Purpose labels (HKDF info).
inline constexpr std::string_view kLabelKeyWrap = "parlox-cloud/key-wrap";
inline constexpr std::string_view kLabelAuthHash = "parlox-cloud/auth-hash";
inline constexpr std::string_view kLabelRecoveryWrap = "parlox-cloud/recovery-wrap";
inline constexpr std::string_view kLabelRecoveryAuthHash = "parlox-cloud/recovery-auth-hash";
inline constexpr std::string_view kLabelMeetingPrefix = "parlox-cloud/meeting/";
// Seals, on this computer only, the recovery code of a sign-up whose outcome
// is not known yet (cloudsync/unconfirmed.h).
inline constexpr std::string_view kLabelUnconfirmedRecoveryCode = "parlox-cloud/unconfirmed-recovery-code";

inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

inline const base::Error kErrBadKDFParams = base::Error::Fixed("e2ee: kdf parameters out of range");
inline const base::Error kErrMalformedKDFParams = base::Error::Fixed("e2ee: malformed kdf params");
inline const base::Error kErrBadSalt = base::Error::Fixed("e2ee: salt must be 16 bytes");
inline const base::Error kErrBadWrappingKey = base::Error::Fixed("e2ee: bad wrapping key");
inline const base::Error kErrTooShort = base::Error::Fixed("e2ee: wrapped value too short");
inline const base::Error kErrUnwrapFailed = base::Error::Fixed("e2ee: unwrap failed");

// The compact JSON text {"time":…,"memory":…,"parallelism":…,"key_len":…}.
std::string KDFParamsJSON(const KDFParams& p);
// Parses that text (unknown keys ignored); anything else, also values out of
// the accepted range, fails with kErrMalformedKDFParams.
base::Result<KDFParams> ParseKDFParams(std::string_view text);
// kErrBadKDFParams unless every value lies in the accepted range.
base::Status CheckKDFParams(const KDFParams& p);

// 32 random bytes. A failing random source is an error ("crypto/rand failed: …").
base::Result<SecretBytes> GenerateMasterKey(Random& rnd = SystemRandom());
// 16 random bytes ("e2ee: salt: …").
base::Result<std::string> RandomSalt(Random& rnd = SystemRandom());
// Five groups of five symbols of kRecoveryAlphabet joined by "-".
base::Result<std::string> GenerateRecoveryCode(Random& rnd = SystemRandom());

// Argon2id of the secret's UTF-8 bytes, exactly as given. The parameters must
// pass CheckKDFParams and the salt be 16 bytes.
base::Result<SecretBytes> DeriveAuthKey(std::string_view secret, std::string_view salt, const KDFParams& p);
// HKDF-SHA256 of the key material with an empty salt and the label as info: 32 bytes.
base::Result<SecretBytes> DeriveSubKey(const SecretBytes& material, std::string_view label);
// The label of a meeting's bundle key.
std::string MeetingLabel(std::string_view meeting_id);

// nonce ‖ ciphertext ‖ tag of plaintext under a 32-byte key.
base::Result<std::string> Wrap(std::string_view plaintext, const SecretBytes& key, Random& rnd = SystemRandom());
// The plaintext of a wrapped value (kErrTooShort, kErrUnwrapFailed).
base::Result<std::string> Unwrap(std::string_view wrapped, const SecretBytes& key);
// As Unwrap, for a wrapped key: the plaintext goes straight to locked memory.
base::Result<SecretBytes> UnwrapKey(std::string_view wrapped, const SecretBytes& key);

struct PasswordWrap {
  std::string auth_salt;
  SecretBytes auth_hash;
  KDFParams kdf_params;
  std::string wrapped_master_key;  // 72 bytes
};

struct RecoveryWrap {
  std::string recovery_code;  // shown to the user once
  std::string recovery_salt;
  SecretBytes recovery_auth_hash;
  std::string recovery_blob;  // 72 bytes
  KDFParams recovery_kdf_params;
};

struct AccountSecrets {
  SecretBytes master_key;
  PasswordWrap password;
  RecoveryWrap recovery;
};

// The authentication hash of a secret stretched with salt and parameters
// (label kLabelAuthHash for a password, kLabelRecoveryAuthHash for a code).
base::Result<SecretBytes> AuthHash(std::string_view secret, std::string_view salt, const KDFParams& p,
                                   std::string_view label);

base::Result<PasswordWrap> RewrapForPassword(const SecretBytes& master_key, std::string_view password,
                                             Random& rnd = SystemRandom());
base::Result<RecoveryWrap> RewrapForRecovery(const SecretBytes& master_key, Random& rnd = SystemRandom());
base::Result<AccountSecrets> SetupAccount(std::string_view password, Random& rnd = SystemRandom());
// A wrong password shows only as kErrUnwrapFailed.
base::Result<SecretBytes> UnlockWithPassword(std::string_view password, std::string_view auth_salt, const KDFParams& p,
                                             std::string_view wrapped_master_key);
base::Result<SecretBytes> RecoverMasterKey(std::string_view recovery_code, std::string_view recovery_salt,
                                           const KDFParams& p, std::string_view recovery_blob);

namespace detail {
// The primitives behind the operations above, with the inputs the operations
// fix left open (so that published vectors can be checked through them).
base::Result<SecretBytes> Argon2id(std::string_view secret, std::string_view salt, std::string_view key,
                                   std::string_view ad, uint32_t time, uint32_t memory, uint32_t lanes,
                                   uint32_t out_len);
base::Result<SecretBytes> HKDF(std::string_view material, std::string_view salt, std::string_view info, size_t out_len);
base::Result<std::string> Seal(std::string_view plaintext, std::string_view key, std::string_view nonce,
                               std::string_view ad);
}  // namespace detail

}  // namespace parlox::e2ee
