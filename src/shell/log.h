// The shell's log lines: standard error, each prefixed with the local date and
// time ("2006/01/02 15:04:05 ").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace parlox::shell {

void LogLine(std::string_view text);

// Sends the lines (with their time stamp and line feed) to `sink` instead of
// standard error; null restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace parlox::shell
