// URLs: the one reader of their parts (the HTTP client's address checks, the
// WebSocket dialler and the settings' base URL checks all take their parts
// from it) and the one percent-encoder.
#pragma once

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
};

// A lenient reader of absolute URLs and relative references: it fails
// (kErrBadURL) only for text that cannot be a URL at all: a control
// character, a broken escape, a character no host may hold (a blank, a
// backslash, "{|}^`"), a port that is not digits, user information with a
// character it may not hold (a blank, a quote, "<>{|}^`"), a colon in the
// first segment of a text without a scheme ("1http://x", ":x").
Result<URLParts> ParseURL(std::string_view text);

// s with every byte but ASCII letters, digits and the marks in `keep`
// written as "%" and two upper-case hexadecimal digits; a query value keeps
// "-._~" (http::QueryEscape).
std::string PercentEncode(std::string_view s, std::string_view keep);

}  // namespace parlox::base
