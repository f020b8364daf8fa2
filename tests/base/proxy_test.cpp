#include "base/proxy.h"

#include <gtest/gtest.h>

namespace parlox::base::http {
namespace {

// Which proxy a connection takes: the one reading that the HTTP client and
// the WebSocket dialler share.
TEST(ProxyTest, WhichConnectionsGoThroughTheProxy) {
  const std::string corp = "http://proxy.corp:3128";
  struct Case {
    std::string name;
    ProxySettings env;
    bool tls;
    std::string host, port;
    std::string want;  // the proxy's address, empty for none, or "error: " and the failure
  } cases[] = {
      {"https through HTTPS_PROXY", {corp, "", ""}, true, "api.deepgram.com", "443", corp},
      {"http through HTTP_PROXY", {"", corp, ""}, false, "whisper.lan", "80", corp},
      {"http ignores HTTPS_PROXY", {corp, "", ""}, false, "whisper.lan", "80", ""},
      {"no scheme is http", {"proxy.corp:3128", "", ""}, true, "api.x.com", "443", corp},
      {"no scheme and no port", {"proxy.corp", "", ""}, true, "api.x.com", "443", "http://proxy.corp:80"},
      {"credentials kept out of the address",
       {"http://u:p%40ss@proxy.corp:3128", "", ""},
       true,
       "api.x.com",
       "443",
       corp},
      {"an IPv6 proxy", {"[fd00::1]:3128", "", ""}, true, "api.x.com", "443", "http://[fd00::1]:3128"},
      {"https proxy", {"https://proxy.corp", "", ""}, true, "api.x.com", "443", "https://proxy.corp:443"},
      {"socks proxy", {"socks5://proxy.corp", "", ""}, true, "api.x.com", "443", "socks5://proxy.corp:1080"},
      {"loopback never", {corp, corp, ""}, true, "127.0.0.1", "8080", ""},
      {"localhost never", {corp, corp, ""}, false, "localhost", "8080", ""},
      {"::1 never", {corp, corp, ""}, false, "[::1]", "8080", ""},
      {"* covers all", {corp, corp, "*"}, true, "api.x.com", "443", ""},
      {"* among others", {corp, corp, "intranet, *"}, true, "api.x.com", "443", ""},
      {"exact host", {corp, corp, "whisper.lan"}, false, "whisper.lan", "80", ""},
      {"exact host, other case", {corp, corp, "Whisper.LAN"}, false, "whisper.lan", "80", ""},
      {"domain covers its hosts", {corp, corp, "corp.example"}, false, "a.b.corp.example", "80", ""},
      {"dotted domain covers its hosts", {corp, corp, ".corp.example"}, false, "a.corp.example", "80", ""},
      {"dotted domain covers itself", {corp, corp, ".corp.example"}, false, "corp.example", "80", ""},
      {"no partial label", {corp, corp, "corp.example"}, false, "xcorp.example", "80", corp},
      {"IPv4 address", {corp, corp, "192.0.2.7"}, false, "192.0.2.7", "80", ""},
      {"other IPv4 address", {corp, corp, "192.0.2.7"}, false, "192.0.2.8", "80", corp},
      {"IPv4 range", {corp, corp, "10.0.0.1, 192.0.2.0/24"}, false, "192.0.2.200", "80", ""},
      {"outside the IPv4 range", {corp, corp, "192.0.2.0/24"}, false, "192.0.3.1", "80", corp},
      {"odd prefix", {corp, corp, "192.0.2.128/25"}, false, "192.0.2.129", "80", ""},
      {"outside the odd prefix", {corp, corp, "192.0.2.128/25"}, false, "192.0.2.127", "80", corp},
      {"IPv6 range", {corp, corp, "fd00::/8"}, false, "[fd12::5]", "80", ""},
      {"IPv6 address", {corp, corp, "fd00::1"}, false, "[fd00::1]", "80", ""},
      {"a range covers no name", {corp, corp, "192.0.2.0/24"}, false, "whisper.lan", "80", corp},
      {"host:port on its port", {corp, corp, "whisper.lan:9000"}, false, "whisper.lan", "9000", ""},
      {"host:port not on another", {corp, corp, "whisper.lan:9000"}, false, "whisper.lan", "80", corp},
      {"IPv4:port", {corp, corp, "192.0.2.7:9000"}, false, "192.0.2.7", "9000", ""},
      {"[IPv6]:port", {corp, corp, "[fd00::1]:9000"}, false, "[fd00::1]", "9000", ""},
      {"[IPv6]:port not on another", {corp, corp, "[fd00::1]:9000"}, false, "[fd00::1]", "80", corp},
      {"blanks and empty entries", {corp, corp, " , whisper.lan ,,"}, false, "whisper.lan", "80", ""},
      {"an unreadable proxy", {"http://proxy corp", "", ""}, true, "api.x.com", "443", "error: invalid proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyFor(c.env, c.tls, c.host, c.port);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(7))) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got ? (*got)->Address() : "", c.want);
  }
  auto with_user = ParseProxy("u:p%40ss@proxy.corp:3128");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->user, "u");
  EXPECT_EQ(with_user->password, "p@ss");
}

}  // namespace
}  // namespace parlox::base::http
