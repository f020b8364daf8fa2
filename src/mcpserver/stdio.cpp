/*
 * Reads newline-delimited JSON-RPC messages from one descriptor and writes each reply as one line
 * to another. Input is polled in short rounds so that a done ctx ends the loop. Bytes collect in a
 * buffer until a line feed completes a message, and each trimmed non-empty line goes to
 * Protocol::HandleText.
 */
#include "mcpserver/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"

namespace parlox::mcpserver {
namespace {

// Loops because write may take only part of the buffer. An interrupted call is retried, and any
// other error is returned.
base::Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::fs::Errno("write", "", errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Status ServeLines(const base::Ctx& ctx, Protocol& protocol, int in_fd, int out_fd) {
  // A line is one message; refuse absurd lines rather than growing without bound.
  constexpr size_t kMaxLine = 64u << 20;
  std::string buf;
  char chunk[65536];
  bool eof = false;
  while (!eof) {
    if (ctx && ctx->Done()) return {};
    pollfd p{in_fd, POLLIN, 0};
    // The 200 ms timeout bounds how long a done ctx goes unnoticed while no input arrives.
    int pr = ::poll(&p, 1, 200);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::fs::Errno("poll", "", errno));
    }
    if (pr == 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::fs::Errno("read", "", errno));
    }
    if (n == 0) {
      eof = true;
      if (buf.empty()) break;
      buf.push_back('\n');  // a last message without a line feed still counts
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    // Handles every complete line in the buffer. start ends just past the last line feed, so the
    // erase below keeps only an unfinished line.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty()) continue;
      if (auto reply = protocol.HandleText(ctx, line)) {
        std::string out = base::DumpJSON(*reply);
        out.push_back('\n');
        PARLOX_TRY(WriteAll(out_fd, out));
      }
    }
    buf.erase(0, start);
    // Only an unfinished line can remain here. Past 64 MiB (64 << 20) it is dropped and a parse
    // error with a null id is sent in its place.
    if (buf.size() > kMaxLine) {
      buf.clear();
      std::string out = base::DumpJSON(JSON{
          {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", kParseError}, {"message", "message too large"}}}});
      out.push_back('\n');
      PARLOX_TRY(WriteAll(out_fd, out));
    }
  }
  return {};
}

}  // namespace parlox::mcpserver
