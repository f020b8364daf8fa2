#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/unicode.h"

namespace parlox::base {
namespace {

// What a host may hold besides letters and digits: the unreserved and
// sub-delimiter marks, escapes and the brackets of an address literal. A
// blank, a backslash, a quote or "<>{|}^`" makes no host.
constexpr std::string_view kHostMarks = "-._~!$&'()*+,;=:[]%";
// What a name the HTTP client can look up holds besides letters and digits.
constexpr std::string_view kNameMarks = "-._~";
// What a path or query may not hold as it is sent (every byte beyond ASCII too).
constexpr std::string_view kUnsentMarks = " \"<>\\^`{|}";
// What user information may hold besides letters and digits: the unreserved
// and sub-delimiter marks, ":" and escapes ("@" too: it runs to the last one).
constexpr std::string_view kUserinfoMarks = "-._~!$&'()*+,;=:%@";

bool LetterDigitOrMark(char c, std::string_view marks) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x80 && std::isalnum(b)) || marks.find(c) != std::string_view::npos;
}

// Whether every ASCII character of text is a letter, a digit or one of marks.
bool OnlyMarks(std::string_view text, std::string_view marks) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80 && !LetterDigitOrMark(c, marks)) return false;
  }
  return true;
}

// Writes the byte b as "%" and two upper-case hexadecimal digits.
void AppendEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

}  // namespace

std::string URLParts::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string URLParts::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

Result<URLParts> ParseURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return Fail(kErrBadURL);
    if (c == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return Fail(kErrBadURL);
    if (c == '\\') return Fail(kErrBadURL);
  }
  URLParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool scheme = true;
    for (char c : s.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) {
      u.scheme = ASCIILower(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  if (!s.starts_with("//")) {
    // A relative reference cannot begin with a segment holding a colon
    // ("1http://x", ":x"): that colon would have to end a scheme.
    if (u.scheme.empty() && s.substr(0, s.find('/')).find(':') != std::string_view::npos) return Fail(kErrBadURL);
    u.path = std::string(s);
    return u;
  }
  u.has_authority = true;
  std::string_view authority = s.substr(2);
  const size_t slash = authority.find('/');
  if (slash != std::string_view::npos) u.path = std::string(authority.substr(slash));
  authority = authority.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    if (!OnlyMarks(authority.substr(0, at), kUserinfoMarks)) return Fail(kErrBadURL);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(kErrBadURL);
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return Fail(kErrBadURL);
  } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
    port = host.substr(pc);
    host = host.substr(0, pc);
  }
  if (!port.empty()) port = port.substr(1);
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(kErrBadURL);
  }
  if (!OnlyMarks(host, kHostMarks)) return Fail(kErrBadURL);
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

bool ReachableHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IPv6 literal, with a zone after "%25" when it has one.
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    const size_t zone = inner.find("%25");
    for (char c : inner.substr(0, zone)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    return zone == std::string_view::npos || (zone + 3 < inner.size() && OnlyMarks(inner.substr(zone + 3), kNameMarks));
  }
  return OnlyMarks(host, kNameMarks);
}

std::string RequestURL(std::string_view url) {
  // The path and query begin after the authority ("//" and what follows up
  // to the next "/", "?" or "#"), or after the scheme without one.
  size_t start = 0;
  if (const size_t colon = url.find(':'); colon != std::string_view::npos && url.substr(colon + 1).starts_with("//")) {
    start = url.find_first_of("/?#", colon + 3);
    if (start == std::string_view::npos) return std::string(url);
  }
  const size_t end = std::min(url.find('#', start), url.size());
  std::string out(url.substr(0, start));
  for (char c : url.substr(start, end - start)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && kUnsentMarks.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendEscape(out, b);
    }
  }
  out.append(url.substr(end));
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (LetterDigitOrMark(c, keep)) {
      out.push_back(c);
    } else {
      AppendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

namespace {

// Where the user and the password of a URL's user information lie, each as
// its start and length; a password only when it is not empty.
struct Credentials {
  size_t user_at = std::string_view::npos, user_size = 0;
  size_t password_at = std::string_view::npos, password_size = 0;
};

Credentials CredentialsOf(std::string_view url) {
  Credentials c;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return c;
  const size_t start = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return c;
  const size_t colon = authority.substr(0, at).find(':');
  c.user_at = start;
  c.user_size = std::min(colon, at);
  if (colon != std::string_view::npos && colon + 1 < at) {
    c.password_at = start + colon + 1;
    c.password_size = at - colon - 1;
  }
  return c;
}

}  // namespace

std::string URLForDisplay(std::string_view url) {
  const Credentials c = CredentialsOf(url);
  std::string out(url);
  if (c.password_at != std::string_view::npos) out.replace(c.password_at, c.password_size, kShownPassword);
  return out;
}

std::optional<std::string> WithStoredPassword(std::string_view given, std::string_view stored) {
  const Credentials g = CredentialsOf(given);
  if (g.password_at == std::string_view::npos || given.substr(g.password_at, g.password_size) != kShownPassword)
    return std::string(given);
  const Credentials s = CredentialsOf(stored);
  if (s.password_at == std::string_view::npos) return std::nullopt;
  const std::string_view password = stored.substr(s.password_at, s.password_size);
  // A stored "***" is no password anyone gave.
  if (password == kShownPassword) return std::nullopt;
  const auto given_parts = ParseURL(given);
  const auto stored_parts = ParseURL(stored);
  if (!given_parts || !stored_parts || given_parts->scheme != stored_parts->scheme ||
      !ASCIIEqualFold(given_parts->Hostname(), stored_parts->Hostname()) ||
      given.substr(g.user_at, g.user_size) != stored.substr(s.user_at, s.user_size))
    return std::nullopt;
  std::string out(given);
  out.replace(g.password_at, g.password_size, password);
  return out;
}

}  // namespace parlox::base
