// This process's own descriptors as a process it starts would inherit them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

namespace parlox::test {

// The descriptors of this process whose address on one side (`name`: getsockname
// for its own, getpeername for the peer's) is the loopback IPv4 port.
inline std::vector<int> SocketsWhere(int port, int (*name)(int, sockaddr*, socklen_t*)) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (name(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      out.push_back(fd);
  }
  return out;
}

// The client's side of connections to a server on that port.
inline std::vector<int> ConnectionsTo(int port) { return SocketsWhere(port, ::getpeername); }

// The listening socket of a server on that port, and the server's side of the
// connections it accepted.
inline std::vector<int> SocketsOn(int port) { return SocketsWhere(port, ::getsockname); }

// Whether the socket listens for connections (rather than being one).
inline bool Listening(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

// Whether a process started now would not inherit the descriptor.
inline bool ClosedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace parlox::test
