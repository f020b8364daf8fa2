// A company's HTTP proxy on loopback. It answers `CONNECT host:port` with
// "HTTP/1.1 200 Connection established" and a tunnel to 127.0.0.1:port: every
// name stands for this machine, so a client reaches a stand-in (a FakeServer
// whose certificate holds the real service's name) under the service's own
// name, through the proxy, as a company user reaches the real one. A request
// in absolute form ("GET http://host/...") is answered by the proxy itself.
// It can refuse tunnels with a status, answer nothing, or drop them.
//
// CompanyNetwork runs code where the test CAs of such stand-ins are in the
// system's trust bundle, as a company's inspecting CA is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlox::fakes {

class ConnectProxy {
 public:
  enum class Mode {
    kTunnel,  // 200 and a tunnel
    kRefuse,  // the refusal status, no tunnel
    kSilent,  // reads the request, never answers (until the proxy stops)
    kDrop,    // closes the connection after reading the request
  };

  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // How CONNECT requests are answered from now on.
  void SetMode(Mode mode, int refuse_status = 403);
  // The answer to requests in absolute form (a plain http:// address sent
  // through the proxy): status and body; 502 "Bad Gateway" by default.
  void SetPlainAnswer(int status, std::string body);
  // Every tunnel from now on goes to 127.0.0.1:port, whatever port its
  // CONNECT names (0: the port it names): an inspecting proxy whose own
  // server answers for every service, under each service's name.
  void SetTunnelPort(int port);

  // The target of every CONNECT ("host:port") and of every plain request
  // (its absolute address), in arrival order.
  std::vector<std::string> Targets() const;

  // Ends every tunnel and joins every thread.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs fn on a thread whose system trust bundle (the file that libcurl and
// OpenSSL read by default) also holds the CAs in `ca_files`, in a mount
// namespace of that thread's own: threads fn starts see it too; the rest of
// the process keeps the machine's bundle. Gives an empty text, or why it
// could not be made (not root, or the system refuses); fn has not run then.
std::string CompanyNetwork(const std::vector<std::string>& ca_files, const std::function<void()>& fn);

// The name server a lookup waits for here: 30 s, one try.
inline constexpr int kUnansweredLookupSeconds = 30;

// Runs fn on a thread whose resolv.conf names a name server that never
// answers (a UDP socket on a loopback address that takes every query and
// answers none), in a mount namespace of that thread's own: every lookup of
// a name that /etc/hosts does not hold waits kUnansweredLookupSeconds, on fn's
// threads and those they start. Gives an empty text, or why it could not be
// made (not root, or the system refuses); fn has not run then. fn gets a
// test of whether a query has reached the name server yet.
std::string WithUnansweredNameServer(const std::function<void(const std::function<bool()>& asked)>& fn);

}  // namespace parlox::fakes
