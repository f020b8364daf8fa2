// The cloud account's costs: sealing and opening meeting bundles beside raw
// libsodium on the same bytes, one password stretching at the defaults (both
// libraries) and at the accepted ceiling, and a sync pass with nothing changed
// over 5,000 meetings against the fake service on loopback TLS.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>

#include "cloudsync/bundle.h"
#include "cloudsync/sync.h"
#include "e2ee/e2ee.h"
#include "fakes/fake_cloud.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox {
namespace {

// Every call returns the same fixed 32-byte key, so a blob sealed with one call opens with
// another; `.value()` assumes the copy succeeds.
e2ee::SecretBytes Key() { return e2ee::SecretBytes::Copy(std::string(32, '\x42')).value(); }

cloudsync::Files BundleOf(size_t bytes) {
  // A bundle of two files: a short front-matter document and an utterances file of `bytes` filler
  // bytes, so the benchmark argument sets the payload size.
  return {{"meeting.md", "---\ntitle: Bench\n---\n"}, {"utterances.jsonl", std::string(bytes, 'x')}};
}

void BM_SealBundle(benchmark::State& state) {
  const auto key = Key();
  const auto files = BundleOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cloudsync::EncryptMeetingBundle(key, "0123456789abcdef", files));
  // Throughput counts only the utterances payload, not the marshalled bundle, so all four
  // seal/open benchmarks report on the same base.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Runs at 1 MiB (1 << 20) and 64 MiB (64 << 20).
BENCHMARK(BM_SealBundle)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_OpenBundle(benchmark::State& state) {
  const auto key = Key();
  // Sealed once, outside the timed loop, so the loop measures only decryption and its checks.
  const auto blob = cloudsync::EncryptMeetingBundle(key, "0123456789abcdef", BundleOf(state.range(0))).value().blob;
  for (auto _ : state) benchmark::DoNotOptimize(cloudsync::DecryptMeetingBundle(key, "0123456789abcdef", blob));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenBundle)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Raw libsodium on the same bytes: the floor the bundle code is measured against.
void BM_RawSeal(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  // The marshalled bundle is the same plaintext the bundle code encrypts, so the gap between the
  // two benchmarks is the bundle code's own overhead.
  const std::string plain = cloudsync::MarshalBundle(BundleOf(state.range(0)));
  unsigned char key[32] = {0x42}, nonce[24] = {1};
  // Ciphertext is the plaintext length plus the 16-byte Poly1305 tag.
  std::string out(plain.size() + 16, '\0');
  for (auto _ : state) {
    unsigned long long len = 0;
    // No additional data, and the same nonce every iteration: only speed is measured, and nothing
    // sealed here is kept.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               nullptr, 0, nullptr, nonce, key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawSeal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_RawOpen(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  const std::string plain = cloudsync::MarshalBundle(BundleOf(state.range(0)));
  unsigned char key[32] = {0x42}, nonce[24] = {1};
  // `sealed` holds ciphertext plus tag; `out` receives the plaintext back.
  std::string sealed(plain.size() + 16, '\0'), out(plain.size(), '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &len,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             nullptr, 0, nullptr, nonce, key);
  for (auto _ : state) {
    // Each call checks the tag before writing plaintext, so the time includes authentication.
    benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
        reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0, nonce, key));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawOpen)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_StretchDefaults(benchmark::State& state) {
  const std::string salt(16, 's');
  for (auto _ : state) benchmark::DoNotOptimize(e2ee::DeriveAuthKey("correct horse", salt, e2ee::kDefaultKDFParams));
}
BENCHMARK(BM_StretchDefaults)->Unit(benchmark::kMillisecond);

void BM_StretchDefaultsLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  const std::string salt(16, 's');
  unsigned char out[32];
  for (auto _ : state) {
    // The 13 is the byte length of "correct horse". The memory parameter is multiplied by 1024 to
    // give libsodium a byte count, which treats it as KiB. It is widened to size_t first, so the
    // product is computed in size_t.
    benchmark::DoNotOptimize(crypto_pwhash(
        out, sizeof out, "correct horse", 13, reinterpret_cast<const unsigned char*>(salt.data()),
        e2ee::kDefaultKDFParams.time, size_t{e2ee::kDefaultKDFParams.memory} * 1024, crypto_pwhash_ALG_ARGON2ID13));
  }
}
BENCHMARK(BM_StretchDefaultsLibsodium)->Unit(benchmark::kMillisecond);

// The most the program accepts from a service: 10 passes over 1 GiB in 8 lanes.
void BM_StretchCeiling(benchmark::State& state) {
  const std::string salt(16, 's');
  // Fields in order: passes, memory, lanes and output key length, each at the largest value the
  // program accepts.
  const e2ee::KDFParams ceiling{e2ee::kMaxTime, e2ee::kMaxMemory, e2ee::kMaxParallelism, e2ee::kKeyLen};
  for (auto _ : state) benchmark::DoNotOptimize(e2ee::DeriveAuthKey("correct horse", salt, ceiling));
}
// A single iteration, since one stretch at the ceiling is already long.
BENCHMARK(BM_StretchCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

// A pass over 5,000 synchronised meetings of which none changed: every file is
// read and summed, one listing is fetched, nothing is sent.
void BM_PassNothingChanged(benchmark::State& state) {
  fakes::FakeCloud cloud;
  // The fake service answers listings in pages of at most 1000 entries.
  cloud.Configure([](fakes::FakeCloud::Knobs& k) { k.page_size = 1000; });
  test::TempDir dir("cloud-bench");
  auto store = meeting::NewStore((dir.Path() / "meetings").string()).value();
  for (int i = 0; i < 5000; ++i) {
    meeting::Meeting m;
    m.schema_version = 1;
    // Sixteen-digit hex ids from 0x1000 upward, so i = 0 gives "0000000000001000" and ids stay
    // unique and sortable.
    m.id = fmt::format("{:016x}", 0x1000 + i);
    m.title = fmt::format("Meeting {}", i);
    // Meetings start one hour apart and each lasts 30 minutes.
    m.started_at = base::Time::FromUnix(1'760'000'000 + i * 3600);
    m.ended_at = m.started_at.Add(std::chrono::minutes(30));
    test::WriteFile(dir.Path() / "meetings" / m.id / "meeting.md", meeting::EncodeDoc(m).value());
    std::string lines;
    for (int l = 1; l <= 40; ++l) lines += fmt::format("{{\"seq\":{},\"text\":\"line {} of meeting {}\"}}\n", l, l, i);
    test::WriteFile(dir.Path() / "meetings" / m.id / "utterances.jsonl", lines);
  }
  // The client trusts the fake service's CA file so TLS on loopback succeeds.
  auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud.CaFile()});
  cloudsync::Client client(cloud.BaseURL(), http);
  auto token = client.Signup(
      base::Background(),
      cloudsync::SignupRequest{{"d", "D"}, "bench@example.com", "aA==", "", "", "aA==", "{}", "", "", "", ""});
  if (!token) return state.SkipWithError(token.error().Message().c_str());
  const auto key = Key();
  cloudsync::SyncOptions opts;
  opts.home = (dir.Path() / "home").string();
  // The untimed first pass uploads everything, so the timed passes start from a library already in
  // step with the service.
  auto first = cloudsync::Sync(base::Background(), *store, client, *token, key, opts);
  // Without all 5,000 pushed, later passes would upload the remainder instead of measuring a pass
  // with nothing to do.
  if (!first || first->pushed.size() != 5000) return state.SkipWithError("the first pass did not push every meeting");
  for (auto _ : state) {
    auto r = cloudsync::Sync(base::Background(), *store, client, *token, key, opts);
    // Any push or pull means the state was not settled; the measurement would be wrong, so the run
    // stops.
    if (!r || !r->pushed.empty() || !r->pulled.empty()) return state.SkipWithError("the pass changed something");
  }
}
BENCHMARK(BM_PassNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace parlox

BENCHMARK_MAIN();
