// Launch links: "parlox://meeting/<id>" given on the command line (at the first
// start or handed over by a second one) opens that meeting in the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlox::shell {

inline constexpr std::string_view kMeetingLinkPrefix = "parlox://meeting/";

// The first text that begins with "parlox://", or "".
std::string MeetingArgFromArgs(const std::vector<std::string>& args);
// The meeting id of a launch link, or "" when the text is not one: Unicode
// white space around it and one trailing "/" are ignored, the prefix is compared exactly,
// the id (1 to 32 hexadecimal characters) is given in lower case, as the
// program names its meetings, whatever case the link wrote it in.
std::string ParseMeetingURI(std::string_view text);
// 1 to 32 characters, each a digit or a letter a-f in either case.
bool ValidMeetingID(std::string_view id);

}  // namespace parlox::shell
