// Quoting of texts inside notes and prompts: double quotes around the text,
// a backslash before every double quote and backslash, control and other
// non-printable characters as backslash escapes (\n, \t, \x1b, \u2028),
// invalid UTF-8 bytes as \xNN, printable non-ASCII characters as they are.
#pragma once

#include <string>
#include <string_view>

namespace parlox::summarize {

std::string Quote(std::string_view s);

}  // namespace parlox::summarize
