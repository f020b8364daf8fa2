/*
 * Formats each log line with a local-time stamp and a final line feed, then hands it to a
 * process-wide sink, or to standard error when none is set.
 */
#include "shell/log.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace parlox::shell {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void LogLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (!line.ends_with('\n')) line.push_back('\n');
  // One mutex guards both replacing and calling the sink, so a line never reaches a sink that is
  // being swapped and lines written here do not interleave.
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace parlox::shell
