// What a start that fails before its window opens shows the user. Started
// from a launcher, nobody reads standard error: the reason is shown in a
// dialog before the program exits.
#pragma once

#include <string_view>

namespace parlox::desktop {

// The dialog's own texts.
inline constexpr std::string_view kStartFailureTitle = "Parlox";
inline constexpr std::string_view kStartFailureHeading = "Parlox could not start";

// What the dialog's line of details starts with; the line's widget is named
// kStartFailureDetailName.
inline constexpr std::string_view kStartFailureDetailLead = "Details: ";
inline constexpr std::string_view kStartFailureDetailName = "start-failure-detail";

// Shows `reason` under the heading in a dialog on the X display, with
// `detail` (the system's words behind it, when not empty) on a line of its
// own below, which can be selected and copied; returns once the user has
// closed it. False, at once, when no display can be opened. Runs on the main
// thread.
bool ShowStartFailure(std::string_view reason, std::string_view detail = {});

}  // namespace parlox::desktop
