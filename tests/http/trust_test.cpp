// The trusted CAs: read once and shared by every TLS connection, the HTTP
// client's and the WebSocket dialler's, and read again as soon as the trust
// settings change (SSL_CERT_FILE, SSL_CERT_DIR, the files they name), while
// requests run from several threads.
#include "base/trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "fakes/fake_server.h"
#include "stt/websocket.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::base::http {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

constexpr int kThreads = 4;

// The name under which OpenSSL looks a CA up in a certificate directory:
// the hash of its subject and ".0".
std::string HashedName(const std::string& ca_file) {
  FILE* f = std::fopen(ca_file.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  char name[16] = {};
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

class TrustTest : public ::testing::Test {
 protected:
  FakeServer service_{FakeServer::Options{.tls = true}};
  // Another test CA: a bundle of it alone does not trust the service.
  FakeServer stranger_{FakeServer::Options{.tls = true}};
  test::Env env_;
  test::TempDir dir_{"trust"};

  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.Set(name, std::nullopt);
    service_.Route("GET", "/", Reply::Text("hello"));
    service_.WebSocket("/live", [](fakes::WsSession& s) { s.SendText("live"); });
  }

  std::string ServiceCA() const { return test::ReadFile(service_.CaFile()); }
  std::string StrangerCA() const { return test::ReadFile(stranger_.CaFile()); }

  // One request from each of several threads at once, and one dial: the
  // failures among them ("" for a success), the dial's last.
  std::vector<std::string> Reach() {
    std::vector<std::string> got(kThreads + 1);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          auto r = DefaultClient().Do(Background(), Request{"GET", service_.BaseURL() + "/"});
          got[size_t(i)] = !r ? r.error().Message() : r->body == "hello" ? "" : "answered " + r->body;
        });
      }
    }
    auto conn = stt::ws::Dial(Background(), service_.WsBaseURL() + "/live", {.handshake_timeout = 5s});
    got[kThreads] = conn ? "" : conn.error().Message();
    return got;
  }
};

// Each step changes what is trusted, then every request of several threads
// and a dial see the change at once: a bundle named anew, a bundle rewritten
// in place or replaced under its name, a certificate directory named or no
// longer named.
TEST_F(TrustTest, AChangedTrustSettingIsReadAgain) {
  const auto stranger_file = (dir_ / "stranger.pem").string();
  const auto service_file = (dir_ / "service.pem").string();
  const auto bundle = (dir_ / "bundle.pem").string();
  const auto certs = dir_ / "certs";
  test::WriteFile(stranger_file, StrangerCA());
  test::WriteFile(service_file, ServiceCA());
  const std::string hashed = HashedName(service_.CaFile());
  ASSERT_FALSE(hashed.empty());
  struct Step {
    std::string name;
    std::function<void()> change;
    bool trusted;
  } steps[] = {
      {"SSL_CERT_FILE names a bundle of another CA", [&] { env_.Set("SSL_CERT_FILE", stranger_file); }, false},
      {"SSL_CERT_FILE names the service's CA", [&] { env_.Set("SSL_CERT_FILE", service_file); }, true},
      {"SSL_CERT_FILE names a bundle of another CA again",
       [&] {
         test::WriteFile(bundle, StrangerCA());
         env_.Set("SSL_CERT_FILE", bundle);
       },
       false},
      {"the bundle rewritten in place with the service's CA",
       [&] {
         // The same file (its inode kept), emptied and written again.
         std::FILE* f = std::fopen(bundle.c_str(), "w");
         ASSERT_NE(f, nullptr);
         const std::string pem = ServiceCA() + "\n";
         std::fwrite(pem.data(), 1, pem.size(), f);
         std::fclose(f);
       },
       true},
      {"the bundle replaced under its name by another CA's",
       [&] {
         test::WriteFile(dir_ / "next.pem", StrangerCA());
         std::filesystem::rename(dir_ / "next.pem", bundle);
       },
       false},
      // The system's bundle, which holds no CA of the same name as the
      // service's (that would be found first).
      {"SSL_CERT_FILE no longer set", [&] { env_.Set("SSL_CERT_FILE", std::nullopt); }, false},
      {"SSL_CERT_DIR names a directory holding the service's CA",
       [&] {
         test::WriteFile(certs / hashed, ServiceCA());
         env_.Set("SSL_CERT_DIR", certs.string());
       },
       true},
      {"SSL_CERT_DIR no longer set", [&] { env_.Set("SSL_CERT_DIR", std::nullopt); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto got = Reach();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i == kThreads ? "the dial" : "request " + std::to_string(i));
      if (step.trusted) {
        EXPECT_EQ(got[i], "");
      } else {
        EXPECT_NE(got[i].find("certificate"), std::string::npos) << got[i];
      }
    }
  }
}

// While nothing changes, every caller gets the one store read first; a
// client's extra CA file has a store of its own.
TEST_F(TrustTest, TheStoreIsReadOnceWhileNothingChanges) {
  env_.Set("SSL_CERT_FILE", service_.CaFile());
  auto first = SharedTrustStore("");
  ASSERT_TRUE(first) << first.error().Message();
  std::vector<X509_STORE*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto s = SharedTrustStore("");
        seen[size_t(i)] = s ? s->get() : nullptr;
      });
    }
  }
  for (X509_STORE* s : seen) EXPECT_EQ(s, first->get());
  auto with_extra = SharedTrustStore(stranger_.CaFile());
  ASSERT_TRUE(with_extra) << with_extra.error().Message();
  EXPECT_NE(with_extra->get(), first->get());
  auto again = SharedTrustStore("");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
}

// A bundle that cannot be read fails the request at once, naming the file.
TEST_F(TrustTest, AnUnreadableBundleIsNamed) {
  const auto missing = (dir_ / "missing.pem").string();
  const auto empty = (dir_ / "empty.pem").string();
  test::WriteFile(empty, "");
  for (const auto& file : {missing, empty}) {
    SCOPED_TRACE(file);
    env_.Set("SSL_CERT_FILE", file);
    const std::string want = "trusted CAs: cannot read \"" + file + "\": ";
    auto got = DefaultClient().Do(Background(), Request{"GET", service_.BaseURL() + "/"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind(want, 0), 0u) << got.error().Message();
    auto conn = stt::ws::Dial(Background(), service_.WsBaseURL() + "/live", {.handshake_timeout = 5s});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message().rfind(want, 0), 0u) << conn.error().Message();
  }
}

}  // namespace
}  // namespace parlox::base::http
