// A loopback release feed over TLS with the test CA, and a client that trusts it.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "fakes/fake_server.h"
#include "update/release.h"

namespace parlox::update {

struct FakeFeed {
  fakes::FakeServer server{fakes::FakeServer::Options{.tls = true}};

  ReleaseClient Client(std::string base_path = "/update") const {
    ReleaseClient c = NewReleaseClient(server.BaseURL() + base_path);
    c.client = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.extra_ca_file = server.CaFile(), .max_redirects = kMaxRedirects});
    // Long enough for a busy machine under a sanitizer: the tests about the
    // limits set their own.
    c.request_timeout = std::chrono::minutes(1);
    c.stall_timeout = std::chrono::minutes(1);
    return c;
  }
  std::string URL(std::string_view path) const { return server.BaseURL() + std::string(path); }
};

// The SHA-256 of `data` in lower-case hexadecimal digits.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The feed's answer for a release `tag` listing the given assets (name → path on the feed).
inline std::string ReleaseJSON(const FakeFeed& feed, std::string_view tag,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> assets) {
  std::string list;
  for (const auto& [name, path] : assets) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"name":"{}","browser_download_url":"{}","size":1}})", name, feed.URL(path));
  }
  return fmt::format(
      R"({{"tag_name":"{}","name":"Parlox {}","body":"Notes","html_url":"https://example.com/r/{}",)"
      R"("published_at":"2026-12-01T10:00:00Z","draft":false,"prerelease":false,"extra":{{"x":1}},"assets":[{}]}})",
      tag, tag, tag, list);
}

}  // namespace parlox::update
