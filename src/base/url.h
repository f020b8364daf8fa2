// URLs: the one reader of their parts (the HTTP client's address checks, the
// WebSocket dialler and the settings' base URL checks all take their parts
// from it) and the one percent-encoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::base {

inline const Error kErrBadURL = Error::Fixed("invalid URL");

// The parts of an absolute URL or a relative reference, as written.
struct URLParts {
  std::string scheme;          // lower case; empty for a relative reference
  bool has_authority = false;  // "//" follows the scheme
  bool has_userinfo = false;
  std::string host;        // as written; an IPv6 literal keeps its brackets
  std::string port;        // the digits after the host's ":", empty when none
  std::string path;        // as written; empty when none
  bool has_query = false;  // a "?", also with nothing after it
  std::string query;       // after the "?"
  bool has_fragment = false;

  // The host without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port, or the scheme's own when none is written: 443 for https and
  // wss, else 80.
  std::string PortOrDefault() const;
};

// A lenient reader of absolute URLs and relative references: it fails
// (kErrBadURL) only for text that cannot be a URL at all: a control
// character, a broken escape, a backslash anywhere (browsers read it as "/"),
// a character no host may hold (a blank, a quote, "<>{|}^`"), a port that is
// not digits, user information with a character it may not hold (a blank, a
// quote, "<>{|}^`"), a colon in the first segment of a text without a scheme
// ("1http://x", ":x"). A path or query may hold a blank and the other marks
// an address bar takes; RequestURL writes them as a request sends them.
Result<URLParts> ParseURL(std::string_view text);

// Whether a host names a machine the HTTP client can reach: an address
// literal in brackets, or a name of letters, digits, "-", ".", "_" and "~"
// (bytes beyond ASCII in an internationalised name). The other marks a
// URL's host may hold ("!$&'()*+,;=" and escapes) name none.
bool ReachableHost(std::string_view host);

// The URL as a request sends it: in its path and query every blank, quote,
// backslash, "<>^`{|}" and byte beyond ASCII written as "%" and two
// hexadecimal digits, as browsers send them; the scheme, the authority, the
// fragment, escapes and every other character as written.
std::string RequestURL(std::string_view url);

// What URLForDisplay writes in place of a password.
inline constexpr std::string_view kShownPassword = "***";

// The URL as the program shows it: a password in its user information is
// written "***" ("http://alice:***@host:8080"); everything else as written.
std::string URLForDisplay(std::string_view url);

// An address that a settings form sends back, as it is to be stored. A
// password written "***" stands for the password of `stored`, and takes it
// where the scheme, the user and the host are the stored address's (a new
// port or path keeps it): a password goes only to the server and user it was
// given for. Elsewhere, or when `stored` has no password, nullopt: the user
// has to type the password. An address without "***" as its password comes
// back as it is.
std::optional<std::string> WithStoredPassword(std::string_view given, std::string_view stored);

// s with every byte but ASCII letters, digits and the marks in `keep`
// written as "%" and two upper-case hexadecimal digits; a query value keeps
// "-._~" (http::QueryEscape).
std::string PercentEncode(std::string_view s, std::string_view keep);

}  // namespace parlox::base
