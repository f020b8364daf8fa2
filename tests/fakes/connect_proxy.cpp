// Each connection runs on a thread of its own with blocking reads; a tunnel
// adds one thread for the way back. Stop shuts every socket down, which ends
// each blocked read, and joins every thread.
#include "fakes/connect_proxy.h"

#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "support/confined.h"
#include "support/temp_dir.h"

namespace parlox::fakes {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Held through shared_ptr by ConnectProxy, by the accept thread and by each connection thread,
// which captures shared_from_this(). mu guards the settings, targets, sockets, threads and
// stopped. ioc only constructs sockets and is never run, so all I/O here blocks.
struct ConnectProxy::Impl : std::enable_shared_from_this<ConnectProxy::Impl> {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Set once in the constructor before the accept thread starts, and read afterwards without the
  // lock.
  int port = 0;
  mutable std::mutex mu;
  Mode mode = Mode::kTunnel;
  int refuse_status = 403;
  int plain_status = 502;
  int tunnel_port = 0;
  std::string plain_body = "Bad Gateway";
  std::vector<std::string> targets;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // shut down on Stop
  std::vector<std::thread> threads;
  std::thread accept_thread;
  bool stopped = false;

  // Checking stopped under the same lock as Stop's shutdown loop means every socket is shut
  // exactly once: by Stop if it was registered first, here if it arrives after.
  void Track(const std::shared_ptr<tcp::socket>& s) {
    std::lock_guard l(mu);
    if (stopped) {
      ::shutdown(s->native_handle(), SHUT_RDWR);
      return;
    }
    sockets.push_back(s);
  }

  // After Stop no thread is added, so the list Stop swaps out and joins is complete; a refused fn
  // is simply discarded.
  void Spawn(std::function<void()> fn) {
    std::lock_guard l(mu);
    if (stopped) return;
    threads.emplace_back(std::move(fn));
  }

  // Stop shuts the listening socket, which makes the blocking accept fail and the loop return.
  // Each socket is tracked before its serving thread exists.
  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      if (ec) return;
      Track(sock);
      auto self = shared_from_this();
      Spawn([self, sock] { self->Serve(sock); });
    }
  }

  // net::write keeps writing until the whole buffer is sent or an error occurs.
  static bool WriteAll(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    net::write(s, net::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Copies what `from` sends to `to` until either ends.
  static void Pipe(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = from.read_some(net::buffer(buf), ec);
      // A zero-byte read is the peer's end of stream. Afterwards `to` gets a write shutdown so its
      // peer sees the end, while the other direction keeps flowing until its own Pipe ends.
      if (ec || n == 0) break;
      if (!WriteAll(to, std::string_view(buf, n))) break;
    }
    ::shutdown(to.native_handle(), SHUT_WR);
    ::shutdown(from.native_handle(), SHUT_RD);
  }

  // The head is read one byte at a time so nothing after the blank line is consumed: in a tunnel
  // the client's first bytes can follow at once and must reach the service. A head over 65536
  // bytes is abandoned.
  void Serve(const std::shared_ptr<tcp::socket>& client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      if (client->read_some(net::buffer(&c, 1), ec) != 1 || ec) return;
      head.push_back(c);
      if (head.size() > 65536) return;
    }
    // The request line is split on whitespace into method and target; the version is left unread.
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    Mode m;
    int refuse;
    int plain_status_now;
    std::string plain_body_now;
    int tunnel_port_now;
    {
      std::lock_guard l(mu);
      targets.push_back(target);
      m = mode;
      refuse = refuse_status;
      plain_status_now = plain_status;
      plain_body_now = plain_body;
      tunnel_port_now = tunnel_port;
    }
    // Any other method gets the configured plain status and body, and the connection ends after
    // it.
    if (method != "CONNECT") {
      WriteAll(*client, "HTTP/1.1 " + std::to_string(plain_status_now) +
                            " Proxy Answer\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(plain_body_now.size()) + "\r\n\r\n" + plain_body_now);
      return;
    }
    switch (m) {
      // Reads until an error, which comes when the client closes or Stop shuts the socket.
      case Mode::kSilent: {
        boost::system::error_code ec;
        while (!ec) client->read_some(net::buffer(&c, 1), ec);  // until the client or Stop ends it
        return;
      }
      // Both directions are shut without any reply.
      case Mode::kDrop: ::shutdown(client->native_handle(), SHUT_RDWR); return;
      case Mode::kRefuse:
        WriteAll(*client, "HTTP/1.1 " + std::to_string(refuse) +
                              " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nrefused");
        return;
      case Mode::kTunnel: break;
    }
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) return;
    auto service = std::make_shared<tcp::socket>(ioc);
    boost::system::error_code ec;
    const int to = tunnel_port_now ? tunnel_port_now : std::stoi(target.substr(colon + 1));
    service->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(to)), ec);
    if (ec) {
      WriteAll(*client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // Tracked so that Stop can end the reads blocked on it.
    Track(service);
    if (!WriteAll(*client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // This thread carries client-to-service bytes and `back` carries the reverse. The lambda's
    // shared_ptrs keep both sockets alive until the join.
    std::thread back([client, service] { Pipe(*service, *client); });
    Pipe(*client, *service);
    back.join();
  }
};

// Port 0 lets the system pick a free loopback port, which is then read back.
ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_] { impl->AcceptLoop(); });
}

// Stop returns at once if it already ran.
ConnectProxy::~ConnectProxy() { Stop(); }

int ConnectProxy::Port() const { return impl_->port; }
std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ConnectProxy::SetMode(Mode mode, int refuse_status) {
  std::lock_guard l(impl_->mu);
  impl_->mode = mode;
  impl_->refuse_status = refuse_status;
}

void ConnectProxy::SetPlainAnswer(int status, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->plain_status = status;
  impl_->plain_body = std::move(body);
}

void ConnectProxy::SetTunnelPort(int port) {
  std::lock_guard l(impl_->mu);
  impl_->tunnel_port = port;
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard l(impl_->mu);
  return impl_->targets;
}

// The accept thread is joined outside the lock because Track and Spawn take it. The serving
// threads are swapped out and joined outside the lock too, since Serve locks mu.
void ConnectProxy::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard l(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  // Closed only after every thread that could use it has finished.
  impl_->acceptor.close(ec);
}

// The temporary bundle holds the system bundle and then each CA file, each followed by a newline.
// Inside test::WithMountsOfItsOwn it is bind-mounted over the system path. The result is that
// helper's own error text if it gave one, otherwise the mount's reason, empty when fn ran.
std::string CompanyNetwork(const std::vector<std::string>& ca_files, const std::function<void()>& fn) {
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
  test::TempDir dir;
  const auto bundle = dir.Path() / "bundle.crt";
  {
    std::ofstream out(bundle, std::ios::binary);
    std::ifstream system(kSystemBundle, std::ios::binary);
    out << system.rdbuf() << "\n";
    for (const auto& f : ca_files) {
      std::ifstream in(f, std::ios::binary);
      out << in.rdbuf() << "\n";
    }
  }
  std::string why;
  const std::string made = test::WithMountsOfItsOwn([&] {
    if (::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind the trust bundle: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  return made.empty() ? why : made;
}

// Tries up to 50 random addresses, then writes a resolv.conf that waits kUnansweredLookupSeconds
// and makes one attempt. Binding port 53 needs privileges, so without them every try fails and the
// text explains why.
std::string WithUnansweredNameServer(const std::function<void(const std::function<bool()>& asked)>& fn) {
  // A loopback address of its own, so that tests running at once each have theirs.
  net::io_context ioc;
  net::ip::udp::socket server(ioc);
  std::string address;
  std::random_device random;
  for (int tries = 0; tries < 50 && address.empty(); ++tries) {
    // Each of the last two parts is in 1..250.
    const std::string a = "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
    boost::system::error_code ec;
    // A fresh socket is opened on each try, closing one left open by a failed bind.
    if (server.is_open()) server.close(ec);
    server.open(net::ip::udp::v4(), ec);
    if (!ec) server.bind(net::ip::udp::endpoint(net::ip::make_address(a), 53), ec);
    if (!ec) address = a;
  }
  if (address.empty()) return "bind a name server on a loopback address";
  test::TempDir dir;
  const auto conf = dir.Path() / "resolv.conf";
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:" << kUnansweredLookupSeconds
                      << " attempts:1\n";
  std::string why;
  const std::string made = test::WithMountsOfItsOwn([&] {
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind resolv.conf: ") + std::strerror(errno);
      return;
    }
    // Nothing reads the queries: the first one waits in the socket's queue.
    fn([&server] {
      boost::system::error_code ec;
      return server.available(ec) > 0;
    });
  });
  return made.empty() ? why : made;
}

}  // namespace parlox::fakes
