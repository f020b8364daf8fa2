#include "base/url.h"

#include <gtest/gtest.h>

namespace parlox::base {
namespace {

TEST(ParseURL, PartsAsWritten) {
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, path, query;
    bool authority, userinfo, has_query, fragment;
  } cases[] = {
      {"HTTPS://Api.Example.com:8443/v1/chat?x=1#top", "https", "Api.Example.com", "Api.Example.com", "8443",
       "/v1/chat", "x=1", true, false, true, true},
      {"ws://[::1]:9000/ws", "ws", "[::1]", "::1", "9000", "/ws", "", true, false, false, false},
      {"wss://user:pw@stt.example.com", "wss", "stt.example.com", "stt.example.com", "", "", "", true, true, false,
       false},
      {"https://a%20b:p@ss@stt.example.com", "https", "stt.example.com", "stt.example.com", "", "", "", true, true,
       false, false},
      {"http://192.168.1.20:8080?", "http", "192.168.1.20", "192.168.1.20", "8080", "", "", true, false, true, false},
      {"https:///v1", "https", "", "", "", "/v1", "", true, false, false, false},
      {"/v1", "", "", "", "", "/v1", "", false, false, false, false},
      {"not a url", "", "", "", "", "not a url", "", false, false, false, false},
      {"http://máy.vn/đường", "http", "máy.vn", "máy.vn", "", "/đường", "", true, false, false, false},
      // A path as an address bar takes it; RequestURL escapes it when it is sent.
      {"https://cloud.example.com/a b/{x}", "https", "cloud.example.com", "cloud.example.com", "", "/a b/{x}", "", true,
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->has_authority, c.authority);
    EXPECT_EQ(u->has_userinfo, c.userinfo);
    EXPECT_EQ(u->has_query, c.has_query);
    EXPECT_EQ(u->has_fragment, c.fragment);
  }
}

TEST(ParseURL, TextThatCannotBeAURL) {
  for (const std::string text : {"https://host/%zz", "https://host/%4", "https://llm host.example/v1",
                                 "https://llm.example\\evil/v1", "https://{llm}.example", "https://llm.example:80x/v1",
                                 "http://[::1/", "http://[::1]x/", "http://host/\x01", "http://a\tb/",
                                 // A colon that cannot end a scheme.
                                 "1http://host", "ht_tp://host", ":host", "://host", "a b:c",
                                 // User information with a character it may not hold.
                                 "https://us er@host", "https://u\"x@host", "https://<u>@host", "https://u{x}@host",
                                 // A host with a quote or angle brackets; a backslash anywhere.
                                 "https://cloud\"example.com", "https://<cloud>.example.com",
                                 "https://cloud.example.com/a\\b", "https://cloud.example.com/a?b=\\"}) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_TRUE(IsError(u.error(), kErrBadURL)) << text;
  }
}

TEST(ParseURL, PortOrDefault) {
  const struct {
    std::string url, port;
  } cases[] = {{"https://host/x", "443"}, {"wss://host/live", "443"},     {"http://host", "80"},
               {"ws://host/live", "80"},  {"https://host:8443/", "8443"}, {"http://[::1]:9/", "9"},
               {"/relative/path", "80"}};
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->PortOrDefault(), c.port) << c.url;
  }
}

TEST(ReachableHost, NamesAndAddressLiterals) {
  struct Case {
    std::string host;
    bool reachable;
  } cases[] = {
      {"cloud.example.com", true},
      {"my_llm", true},
      {"a~b.lan", true},
      {"127.0.0.1", true},
      {"máy.vn", true},
      {"[::1]", true},
      {"[fd00::5]", true},
      {"[fe80::1%25eth0]", true},
      {"", false},
      {"[]", false},
      {"[fe80::1%25]", false},
      {"[::1x]", false},
      {"a!b.example.com", false},
      {"a,b", false},
      {"cloud%2Eexample.com", false},
      {"a=b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReachableHost(c.host), c.reachable) << c.host;
}

TEST(RequestURL, EscapesWhatAPathOrQueryMayNotSend) {
  struct Case {
    std::string url, sent;
  } cases[] = {
      {"https://cloud.example.com/a b/{x}/login", "https://cloud.example.com/a%20b/%7Bx%7D/login"},
      {"http://[::1]:8080/v 1?q=a b#a b", "http://[::1]:8080/v%201?q=a%20b#a b"},
      {"http://máy.vn/đường", "http://máy.vn/%C4%91%C6%B0%E1%BB%9Dng"},
      {"https://host/a\"b<c>\\d^e`f|g", "https://host/a%22b%3Cc%3E%5Cd%5Ee%60f%7Cg"},
      {"https://host/%20already-escaped%7B", "https://host/%20already-escaped%7B"},
      {"https://host", "https://host"},
      {"https://host?x=[1]", "https://host?x=[1]"},
      {"/relative path", "/relative%20path"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestURL(c.url), c.sent) << c.url;
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenMarks) {
  struct Case {
    std::string text, keep, want;
  } cases[] = {
      {"a b&c=d/é~", "-._~", "a%20b%26c%3Dd%2F%C3%A9~"},                        // a query value
      {"dir/a b:c@d;é.txt", "-._~/:@!$&'()*+,;=", "dir/a%20b:c@d;%C3%A9.txt"},  // a served path
      {"acc/../x?y#z_1-2", "-_", "acc%2F%2E%2E%2Fx%3Fy%23z_1-2"},               // an account id
      {std::string("\x00\x7f\xff", 3), "", "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

}  // namespace
TEST(URLForDisplay, HidesOnlyThePassword) {
  struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://alice:secret@host:8080", "http://alice:***@host:8080"},
      {"https://alice:s3cr%40t@host/v1?x=1", "https://alice:***@host/v1?x=1"},
      {"wss://a:b:c@host/ws", "wss://a:***@host/ws"},  // everything after the user's colon
      {"http://alice@host", "http://alice@host"},      // a user alone is no secret
      {"http://alice:@host", "http://alice:@host"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},  // an "@" in the path is not user information
      {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
      {"host:11434", "host:11434"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLForDisplay(c.url), c.shown) << c.url;
}

}  // namespace parlox::base
