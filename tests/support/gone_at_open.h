// Makes a file look gone at the moment a program opens it, while it is
// there: the program runs under strace, which fails the first two opens of
// the file in each of its processes with ENOENT, as if another program had
// just removed it (and made it again by the time anyone looks).
#pragma once

#include <iterator>
#include <string>
#include <vector>

namespace parlox::test {

// `command` run so that its first two opens of `path`, in each process, find nothing.
inline std::vector<std::string> GoneAtOpen(const std::string& path, std::vector<std::string> command) {
  std::vector<std::string> traced = {"strace", "-f",           "-q", "--seccomp-bpf",
                                     "-o",     "/dev/null",    "-P", path,
                                     "-e",     "trace=openat", "-e", "inject=openat:error=ENOENT:when=1..2"};
  traced.insert(traced.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
  return traced;
}

}  // namespace parlox::test
