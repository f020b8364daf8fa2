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

// The descriptors of this process connected to a loopback IPv4 port (the
// client's side of connections to a server on that port).
inline std::vector<int> ConnectionsTo(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      out.push_back(fd);
  }
  return out;
}

// The descriptors of this process whose own address is the loopback IPv4
// port: the listening socket of a server on that port, and the server's side
// of the connections it accepted.
inline std::vector<int> SocketsOn(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.sin_family == AF_INET &&
        ntohs(own.sin_port) == port)
      out.push_back(fd);
  }
  return out;
}

// Whether the socket listens for connections (rather than being one).
inline bool Listening(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

// Whether a process started now would not inherit the descriptor.
inline bool ClosedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace parlox::test
