// Small HTTPS requests to a loopback TLS stub, each on a connection of its
// own (as every request of the HTTP client is), by what the client trusts:
//   BM_HTTPSRequestSystemBundle: the system's whole CA bundle with the
//     stub's CA added to it, as a company's CA is (about 150 certificates).
//   BM_HTTPSRequestOneCertificate: a bundle of the stub's CA alone.
// What reading the trusted CAs adds to a request is the difference; goal:
// the system bundle's time per request within 1.5x of the one certificate's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/http.h"
#include "fakes/fake_server.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::base::http {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void RunRequests(benchmark::State& state, bool system_bundle) {
  test::Env env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"})
    env.Set(name, std::nullopt);
  fakes::FakeServer stub({.tls = true});
  stub.Route("GET", "/ping", fakes::Reply::Text("pong"));
  test::TempDir dir{"https-bench"};
  std::string bundle = test::ReadFile(stub.CaFile());
  if (system_bundle) {
    const std::string system = test::ReadFile(kSystemBundle);
    if (system.empty()) return state.SkipWithError("no system CA bundle");
    bundle = system + "\n" + bundle;
  }
  test::WriteFile(dir / "bundle.pem", bundle);
  env.Set("SSL_CERT_FILE", (dir / "bundle.pem").string());
  const Request req{"GET", stub.BaseURL() + "/ping"};
  for (auto _ : state) {
    auto got = DefaultClient().Do(Background(), req);
    if (!got || got->body != "pong") return state.SkipWithError(got ? "another answer" : got.error().Message().c_str());
  }
}

void BM_HTTPSRequestSystemBundle(benchmark::State& state) { RunRequests(state, true); }
void BM_HTTPSRequestOneCertificate(benchmark::State& state) { RunRequests(state, false); }

BENCHMARK(BM_HTTPSRequestSystemBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HTTPSRequestOneCertificate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace parlox::base::http

BENCHMARK_MAIN();
