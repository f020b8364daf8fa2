/*
 * Checks the e2ee key functions against fixed byte vectors, against libsodium's Argon2id, and
 * against a golden file of everything SetupAccount derives from a scripted random stream. Further
 * tests cover several rules: fresh wraps of one master key differ yet open to the same key,
 * recovery codes have a fixed shape and are matched exactly as typed, and wrong keys, damaged
 * values and out-of-range KDF parameters are refused with their own error kinds. The remaining
 * tests show that a failing random source is reported at whichever draw it hits, and that Base64
 * decoding is strict.
 */
#include "e2ee/e2ee.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <string>

#include "base/random.h"
#include "e2ee/codec.h"
#include "e2ee/scripted_random.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/golden.h"

namespace parlox::e2ee {
namespace {

// Directory of the golden files, taken from the build configuration.
const std::filesystem::path kTestData = test::build::kE2eeTestdata;
// Ends in non-ASCII bytes, so every test using it also feeds multi-byte input to the stretching.
const std::string kPassword = "correct horse battery staple \xc3\xa9";

// Turns each pair of hex digits into one byte; the loop bound drops an odd trailing digit, so
// "abc" yields a single byte.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Outputs are compared as hex text so a mismatch prints readable values.
std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

// Wraps plain bytes as SecretBytes for the calls below that take a key.
SecretBytes Secret(std::string_view bytes) { return SecretBytes::Copy(bytes).value(); }

// Each primitive is fed fixed inputs through the project's own bindings, and its output must match
// the expected bytes exactly.
TEST(E2EEVectors, PublishedVectorsThroughOurBindings) {
  // RFC 9106 section 5.3: Argon2id, version 0x13, with secret and associated data.
  auto argon = detail::Argon2id(std::string(32, '\x01'), std::string(16, '\x02'), std::string(8, '\x03'),
                                std::string(12, '\x04'), 3, 32, 4, 32);
  // ASSERT ends the test here, so the dereference that follows never touches a failed result.
  ASSERT_TRUE(argon) << argon.error().Message();
  EXPECT_EQ(Hex(argon->View()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // RFC 5869 test case 3: SHA-256, empty salt and info (our output is the first 32 of its 42 bytes).
  auto okm = detail::HKDF(std::string(22, '\x0b'), "", "", 32);
  ASSERT_TRUE(okm) << okm.error().Message();
  EXPECT_EQ(Hex(okm->View()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // The empty salt and empty info of DeriveSubKey are that same computation.
  auto sub = DeriveSubKey(Secret(std::string(22, '\x0b')), "");
  ASSERT_TRUE(sub);
  EXPECT_EQ(Hex(sub->View()), Hex(okm->View()));

  // XChaCha20-Poly1305, draft-irtf-cfrg-xchacha section A.3.1.
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The 32-byte key runs from 0x80 through 0x9f.
  std::string key;
  for (int i = 0x80; i <= 0x9f; ++i) key.push_back(static_cast<char>(i));
  auto sealed = detail::Seal(plaintext, key, Unhex("404142434445464748494a4b4c4d4e4f5051525354555657"),
                             Unhex("50515253c0c1c2c3c4c5c6c7"));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // Seal puts the nonce in front of its output, hence the skip of kNonceLen bytes; the 114-byte
  // plaintext gives 228 hex digits of ciphertext across the first three pieces, and the last
  // piece, 32 digits, is the 16-byte tag.
  EXPECT_EQ(Hex(sealed->substr(kNonceLen)),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c670"
            "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9"
            "768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
}

TEST(E2EEVectors, LibargonAndLibsodiumAgreeAtTheDefaults) {
  // sodium_init must succeed before crypto_pwhash is called; a negative return means libsodium
  // cannot be used.
  ASSERT_GE(sodium_init(), 0);
  const std::string salt = "0123456789abcdef";
  // The empty secret is included: both implementations must agree on it too.
  for (const std::string& secret : {kPassword, std::string(""), std::string("V27CH-NTY5A-FLRW3-8DJPU-Z6BGM")}) {
    auto ours = DeriveAuthKey(secret, salt, kDefaultKDFParams);
    ASSERT_TRUE(ours) << ours.error().Message();
    unsigned char oracle[32];
    // crypto_pwhash takes memory in bytes while KDFParams counts KiB, so the default 19456 becomes
    // 19922944 bytes; widening to size_t first keeps the multiplication in size_t.
    ASSERT_EQ(crypto_pwhash(oracle, sizeof oracle, secret.data(), secret.size(),
                            reinterpret_cast<const unsigned char*>(salt.data()), kDefaultKDFParams.time,
                            size_t{kDefaultKDFParams.memory} * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(Hex(ours->View()), Hex({reinterpret_cast<const char*>(oracle), sizeof oracle})) << secret;
  }
}

// Everything SetupAccount makes from a fixed password and random stream,
// cross-checked with an independent implementation (make_golden.py).
TEST(E2EEAccount, GoldenSecretsFromAFixedStream) {
  // Every draw takes the next bytes of the scripted stream, so the derived secrets are the same on
  // each run and can be compared with the golden file.
  test::ScriptedRandom rnd;
  auto acct = SetupAccount(kPassword, rnd);
  ASSERT_TRUE(acct) << acct.error().Message();
  std::string got;
  // Each row is a name and its value, one per line, in the golden file's order.
  auto row = [&](std::string_view k, std::string_view v) { got += fmt::format("{} {}\n", k, v); };
  row("master_key", Hex(acct->master_key.View()));
  row("auth_salt", Hex(acct->password.auth_salt));
  row("auth_hash", Hex(acct->password.auth_hash.View()));
  row("wrapped_master_key", Hex(acct->password.wrapped_master_key));
  row("recovery_code", acct->recovery.recovery_code);
  row("recovery_salt", Hex(acct->recovery.recovery_salt));
  row("recovery_auth_hash", Hex(acct->recovery.recovery_auth_hash.View()));
  row("recovery_blob", Hex(acct->recovery.recovery_blob));
  // The bundle rows are cloudsync's (cloudsync_test checks them); copied here unchanged.
  std::string golden = test::ReadFile(kTestData / "account.golden");
  // Everything from the first "bundle " row onward comes from the golden file itself; if that row
  // were absent, find would return npos and substr would throw.
  got += golden.substr(golden.find("bundle "));
  EXPECT_TRUE(test::MatchesGolden(kTestData / "account.golden", got));
  EXPECT_EQ(acct->password.wrapped_master_key.size(), kWrappedKeyLen);
  EXPECT_EQ(acct->recovery.recovery_blob.size(), kWrappedKeyLen);
  EXPECT_EQ(acct->password.kdf_params, kDefaultKDFParams);
  EXPECT_EQ(KDFParamsJSON(acct->password.kdf_params), R"({"time":2,"memory":19456,"parallelism":1,"key_len":32})");

  // Both wraps open to the same master key; the auth hashes are what a later sign-in computes.
  auto by_password =
      UnlockWithPassword(kPassword, acct->password.auth_salt, kDefaultKDFParams, acct->password.wrapped_master_key);
  ASSERT_TRUE(by_password) << by_password.error().Message();
  EXPECT_TRUE(by_password->Equals(acct->master_key));
  auto by_code = RecoverMasterKey(acct->recovery.recovery_code, acct->recovery.recovery_salt, kDefaultKDFParams,
                                  acct->recovery.recovery_blob);
  ASSERT_TRUE(by_code) << by_code.error().Message();
  EXPECT_TRUE(by_code->Equals(acct->master_key));
  auto hash = AuthHash(kPassword, acct->password.auth_salt, kDefaultKDFParams, kLabelAuthHash);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->Equals(acct->password.auth_hash));
}

TEST(E2EEAccount, FreshWrapsDifferAndOpenToTheSameKey) {
  // Both wraps are made from one key and one password, so every difference checked below has to
  // come from fresh salt and nonce draws.
  auto master = GenerateMasterKey();
  ASSERT_TRUE(master);
  auto a = RewrapForPassword(*master, kPassword);
  auto b = RewrapForPassword(*master, kPassword);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->auth_salt, b->auth_salt);
  // The first kNonceLen bytes of a wrapped key are its nonce.
  EXPECT_NE(a->wrapped_master_key.substr(0, kNonceLen), b->wrapped_master_key.substr(0, kNonceLen));
  EXPECT_NE(a->wrapped_master_key, b->wrapped_master_key);
  // A new salt changes the stretched key, so the auth hashes differ even for the same password.
  EXPECT_FALSE(a->auth_hash.Equals(b->auth_hash));
  for (const PasswordWrap* w : {&*a, &*b}) {
    auto key = UnlockWithPassword(kPassword, w->auth_salt, w->kdf_params, w->wrapped_master_key);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE(key->Equals(*master));
  }
}

TEST(E2EEAccount, RecoveryCodeShapeAndExactness) {
  for (int i = 0; i < 50; ++i) {
    auto code = GenerateRecoveryCode();
    ASSERT_TRUE(code);
    // Five groups of five characters with dashes at 5, 11, 17 and 23 give 25 + 4 = 29 characters.
    ASSERT_EQ(code->size(), 29u);
    for (size_t pos : {5, 11, 17, 23}) EXPECT_EQ((*code)[pos], '-') << *code;
    for (char c : *code) {
      if (c != '-') {
        EXPECT_NE(kRecoveryAlphabet.find(c), std::string_view::npos) << *code;
      }
    }
    EXPECT_EQ(code->find_first_of("IO01"), std::string::npos);
  }
  auto master = GenerateMasterKey();
  ASSERT_TRUE(master);
  auto rec = RewrapForRecovery(*master);
  ASSERT_TRUE(rec);
  // Three near-misses of the real code: lowercased, with the dashes removed, and with a trailing
  // space.
  std::string lower = rec->recovery_code, no_dashes, spaced = rec->recovery_code + " ";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : rec->recovery_code) {
    if (c != '-') no_dashes.push_back(c);
  }
  // RecoverMasterKey takes the code exactly as typed, so each variant stretches to another key and
  // the wrap fails to open.
  for (const std::string& typed : {lower, no_dashes, spaced}) {
    auto key = RecoverMasterKey(typed, rec->recovery_salt, rec->recovery_kdf_params, rec->recovery_blob);
    ASSERT_FALSE(key) << typed;
    EXPECT_TRUE(base::IsError(key.error(), kErrUnwrapFailed)) << typed << ": " << key.error().Message();
  }
}

// Every way of opening a wrapped key with the wrong thing fails with the
// unwrap error (or, below the nonce, the length error), never with output.
TEST(E2EERefusals, WrongKeysAndDamagedValues) {
  // Builds one wrap by hand: the password stretched with a 16-byte salt, a wrap key derived under
  // kLabelKeyWrap, and a fresh master key wrapped with it.
  const std::string salt(16, 'S'), other_salt(16, 'T');
  auto stretched = DeriveAuthKey(kPassword, salt, kDefaultKDFParams);
  ASSERT_TRUE(stretched);
  auto wrap_key = DeriveSubKey(*stretched, kLabelKeyWrap);
  auto master = GenerateMasterKey();
  ASSERT_TRUE(wrap_key && master);
  auto wrapped = Wrap(master->View(), *wrap_key);
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), kWrappedKeyLen);

  KDFParams other_params = kDefaultKDFParams;
  // Only time differs from the defaults, so this refusal shows the parameters themselves feed the
  // key.
  other_params.time = 3;
  // Each case opens the wrap in some wrong way and names the error kind it must fail with; the
  // message is checked only when it is non-empty.
  struct Case {
    std::string name;
    std::function<base::Result<SecretBytes>()> open;
    const base::Error* want;
    std::string message;
  };
  // Captures label by value and everything else by reference; wrapped and stretched outlive the
  // cases, which all run before the test returns.
  auto by_label = [&](std::string_view label) {
    return [&, label] { return UnwrapKey(*wrapped, DeriveSubKey(*stretched, label).value()); };
  };
  std::vector<Case> cases = {
      {"auth-hash label", by_label(kLabelAuthHash), &kErrUnwrapFailed, ""},
      {"recovery-wrap label", by_label(kLabelRecoveryWrap), &kErrUnwrapFailed, ""},
      {"other salt", [&] { return UnlockWithPassword(kPassword, other_salt, kDefaultKDFParams, *wrapped); },
       &kErrUnwrapFailed, ""},
      {"other parameters", [&] { return UnlockWithPassword(kPassword, salt, other_params, *wrapped); },
       &kErrUnwrapFailed, ""},
      {"23 bytes", [&] { return UnwrapKey(wrapped->substr(0, 23), *wrap_key); }, &kErrTooShort,
       "e2ee: wrapped value too short (23 bytes, minimum 24)"},
      {"24 bytes", [&] { return UnwrapKey(wrapped->substr(0, 24), *wrap_key); }, &kErrUnwrapFailed,
       "e2ee: unwrap failed: message authentication failed"},
      {"39 bytes", [&] { return UnwrapKey(wrapped->substr(0, 39), *wrap_key); }, &kErrUnwrapFailed, ""},
      {"71 bytes", [&] { return UnwrapKey(wrapped->substr(0, 71), *wrap_key); }, &kErrUnwrapFailed, ""},
      {"16-byte key", [&] { return UnwrapKey(*wrapped, Secret(std::string(16, 'k'))); }, &kErrBadWrappingKey,
       "e2ee: bad wrapping key: key is 16 bytes, want 32"},
  };
  // Adds one case per bit of the wrapped value, nonce bits included; for bit 13 the byte index is
  // 13 / 8 = 1 and the mask is 1 << 5 = 0x20.
  for (size_t bit = 0; bit < wrapped->size() * 8; ++bit) {
    cases.push_back({fmt::format("bit {} flipped", bit),
                     [&, bit] {
                       std::string damaged = *wrapped;
                       damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
                       return UnwrapKey(damaged, *wrap_key);
                     },
                     &kErrUnwrapFailed, ""});
  }
  for (const Case& c : cases) {
    auto got = c.open();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::IsError(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  // The untouched wrap and the right key still open after all the refusals, so the refusals do not
  // come from a broken wrap.
  auto good = UnwrapKey(*wrapped, *wrap_key);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->Equals(*master));
}

// Parameters from the service are taken only within bounds, before anything is stretched.
TEST(E2EERefusals, KDFParameterBounds) {
  // The table brackets each bound by accepting its edge and refusing one step past it: time 1 to
  // 10, memory 19456 to 1048576, parallelism 1 to 8, and key_len exactly 32. All four keys are
  // required, extra keys and any key order are accepted, and only plain non-negative integers
  // count: 2.0, "2", 1e300 and -1 are refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"time":2,"memory":19456,"parallelism":1,"key_len":32})", true},
      {R"({"key_len":32,"parallelism":8,"memory":1048576,"time":10,"extra":"x"})", true},
      {R"({"time":1,"memory":19456,"parallelism":1,"key_len":32})", true},
      {"", false},
      {"null", false},
      {"{}", false},
      {"[2,19456,1,32]", false},
      {R"({"time":0,"memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":0,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":19456,"parallelism":0,"key_len":32})", false},
      {R"({"time":2,"memory":19456,"parallelism":1,"key_len":0})", false},
      {R"({"time":2,"memory":19455,"parallelism":1,"key_len":32})", false},
      {R"({"time":11,"memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":1048577,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":19456,"parallelism":9,"key_len":32})", false},
      {R"({"time":2,"memory":19456,"parallelism":257,"key_len":32})", false},
      {R"({"time":4294967296,"memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":1e300,"parallelism":1,"key_len":32})", false},
      {R"({"time":-1,"memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":2.0,"memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":"2","memory":19456,"parallelism":1,"key_len":32})", false},
      {R"({"time":2,"memory":19456,"parallelism":1,"key_len":64})", false},
      {R"({"time":2,"memory":19456,"parallelism":1})", false},
  };
  // Every refusal, whatever its cause, carries the single kind kErrMalformedKDFParams.
  for (const Case& c : cases) {
    auto p = ParseKDFParams(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) {
      EXPECT_TRUE(base::IsError(p.error(), kErrMalformedKDFParams)) << c.text;
    }
  }
  // The stretching itself refuses what the parser would.
  auto weak = DeriveAuthKey(kPassword, std::string(16, 's'), KDFParams{1, 8, 1, 32});
  ASSERT_FALSE(weak);
  EXPECT_TRUE(base::IsError(weak.error(), kErrBadKDFParams));
  auto short_salt = DeriveAuthKey(kPassword, std::string(8, 's'), kDefaultKDFParams);
  ASSERT_FALSE(short_salt);
  EXPECT_TRUE(base::IsError(short_salt.error(), kErrBadSalt));
}

// A failing random source is an error at every draw, never a crash.
TEST(E2EERefusals, RandomSourceFailures) {
  // The cases mark where each draw of SetupAccount begins: a first 32 bytes, a 16-byte salt at 32,
  // a 24-byte nonce at 48, 25 bytes of recovery-code entropy at 72, then a second salt and nonce
  // at 97 and 113. At 31 the first draw still fails as a whole, because ScriptedRandom checks
  // drawn + requested > fail_after before filling anything.
  struct Case {
    size_t fail_after;
    std::string prefix;
  } cases[] = {
      {0, "crypto/rand failed: "}, {31, "crypto/rand failed: "},          {32, "e2ee: salt: "},
      {48, "e2ee: nonce: "},       {72, "e2ee: recovery code entropy: "}, {97, "e2ee: salt: "},
      {113, "e2ee: nonce: "},
  };
  for (const Case& c : cases) {
    // Start 0 gives the same stream as the golden test; only the failure point changes.
    test::ScriptedRandom rnd(0, c.fail_after);
    auto acct = SetupAccount(kPassword, rnd);
    ASSERT_FALSE(acct) << c.fail_after;
    // Each stage puts its own prefix on the source's error, so the prefix names the draw that
    // failed.
    EXPECT_TRUE(acct.error().Message().starts_with(c.prefix)) << c.fail_after << ": " << acct.error().Message();
  }
}

// Decoding takes only standard-alphabet, padded, canonical input: missing or extra padding,
// padding inside the text, URL-safe characters, whitespace and nonzero unused bits (Zh==, Zm9=)
// are all refused.
TEST(E2EECodec, StrictBase64) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"", ""},          {"Zg==", "f"},       {"Zm8=", "fo"},     {"Zm9v", "foo"},   {"+/+/", "\xfb\xff\xbf"},
      {"Zg", nullptr},   {"Zg=", nullptr},    {"Zh==", nullptr},  {"Zm9=", nullptr}, {"Zg==Zg==", nullptr},
      {"-_-_", nullptr}, {"Zm9v\n", nullptr}, {" Zm9v", nullptr}, {"Zm=v", nullptr}, {"Zg===", nullptr},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.text);
    if (c.bytes == nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(base::IsError(got.error(), kErrBadBase64));
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.bytes);
      // Each accepted input must re-encode to exactly the same text, so decoding and encoding
      // round-trip.
      EXPECT_EQ(Base64Encode(*got), c.text);
    }
  }
}

}  // namespace
}  // namespace parlox::e2ee
