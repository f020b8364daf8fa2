// What the parts of the loopback listener share: the listener's state, each
// connection's state, and the body and answer writer its handler is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "httpd/listener.h"
#include "httpd/worker_pool.h"

namespace parlox::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

constexpr size_t kBodyReadBytes = 64 * 1024;  // room for each read of a request body
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(500);

// Header names and values must not carry line breaks into the answer.
std::string HeaderSafe(std::string_view s);
// A whole answer that ends the connection (the body left out for HEAD).
std::string ClosingAnswer(const Response& r, bool head);

struct Conn;

}  // namespace detail

struct Listener::Impl {
  Handler handler;
  HeadCheck check;
  Options opts;
  uint16_t port = 0;
  base::Ctx base_ctx = base::WithCancel(base::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<detail::Conn*> conns;  // open connections
  // Connections that may be dropped, oldest first, when accepting runs out of
  // descriptors: those still waiting for their first request's head, and
  // those lingering after a refusal.
  std::list<detail::Conn*> droppable;
  size_t active = 0;  // connections whose request is being handled
  bool shutting = false;
  bool stopped = false;

  std::unique_ptr<detail::WorkerPool> workers;
  // Declared after what its handlers use: destroyed first, with the connections its handlers hold.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer accept_timer{acceptor.get_executor()};
  Clock::duration accept_backoff = detail::kAcceptBackoffFirst;
  std::atomic<bool> accept_stalled{false};  // not even a retry could be scheduled
  std::vector<std::thread> io_threads;

  void Accept();
  void RetryAccept();
  void ResumeAccept() noexcept;
  bool DropOldest();
  void Admit(tcp::socket sock);
  void RunIo();
  void CloseConns(bool idle_only);
};

namespace detail {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Listener::Impl& o, tcp::socket s) : owner(o), sock(std::move(s)), timer(sock.get_executor()) {}
  ~Conn();

  Listener::Impl& owner;
  const Listener::Options& Opts() const { return owner.opts; }

  // Used on the strand only (or by the worker while it waits for the strand).
  tcp::socket sock;  // its executor is the connection's strand
  asio::steady_timer timer;
  uint64_t timer_gen = 0;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  bool closed = false;
  bool watching = false;              // a read runs to notice the client hanging up
  std::function<void()> after_watch;  // what follows once that read is stopped
  size_t body_bytes = 0;              // the current body's bytes so far
  Clock::duration body_waited{};      // time its handler has waited for them
  // The part of the body read before the handler ran (all of it, unless it
  // grew too large to hold), and how much of it the handler has read.
  std::string early_body;
  size_t early_read = 0;
  Clock::time_point head_at;       // when the head was read
  bool may_drop = false;           // waiting for its first head, or lingering (Droppable)
  size_t lingered = 0;             // bytes dropped after a refusal ...
  size_t linger_bytes = 0;         // ... up to this many ...
  Clock::time_point linger_until;  // ... until then at the latest
  // Set by Serve: the handler answered and left more of the body than is
  // skipped to keep the connection, which ends; what the client is still to
  // send (nullopt when unknown) is dropped as after a refusal.
  std::optional<std::optional<size_t>> drop_rest;

  // Guarded by owner.mu.
  bool active = false;
  base::Ctx ctx;
  std::optional<std::list<Conn*>::iterator> droppable_at;  // its place in owner.droppable

  void Start();
  void Arm(Clock::duration d);
  void Disarm();
  void Close();
  void ReadHead();
  void OnHead(beast::error_code ec);
  std::shared_ptr<Request> ReadRequestHead();
  void Admit(std::shared_ptr<Request> req);
  bool Expects(const Request& req) const;
  void ReadWholeBody(std::shared_ptr<Request> req);
  void OnBodyRead(const std::shared_ptr<Request>& req, beast::error_code ec, size_t have);
  void Begin(std::shared_ptr<Request> req, bool reading);
  void Dispatch(std::shared_ptr<Request> req, bool reading);
  void EndRequest();
  void StartWatch();
  void StopWatch(std::function<void()> then);
  void NextRequest();
  template <class StartFn>
  std::pair<beast::error_code, size_t> Await(StartFn&& start);
  beast::error_code Send(std::string_view data);
  std::pair<beast::error_code, size_t> ReadBody(char* out, size_t n);
  void Handle(Request& req, bool keep, bool http10, bool expect);
  bool Serve(Request& req, bool keep, bool http10, bool expect);

  // An answer that ends the connection, and the linger after it.
  void Refuse(int status, std::string body = "", std::optional<size_t> to_come = 0);
  std::optional<size_t> BodyToCome(const Request& req) const;
  void SendClosing(std::shared_ptr<std::string> answer, std::optional<size_t> to_come = 0);
  void DropRest(std::optional<size_t> to_come);
  void Linger();

  // Its place among the connections that may be dropped for a new one.
  void Droppable(bool may);
  void NotDroppableLocked();
};

// The body of the request being handled, read from the socket on demand.
class SocketBody : public BodyReader {
 public:
  SocketBody(Conn& c, bool expect) : c_(c), expect_(expect) {}

  base::Result<size_t> Read(char* out, size_t n) override;

  bool SentContinue() const { return sent_continue_; }

 private:
  base::Result<size_t> Failed(const beast::error_code& ec);

  Conn& c_;
  bool expect_;
  bool sent_continue_ = false;
  std::optional<base::Error> failed_;
};

class SocketWriter : public ResponseWriter {
 public:
  // close_after tells, when the head is sent, whether the connection ends after this answer.
  SocketWriter(Conn& c, bool head, bool http10, std::function<bool()> close_after, base::Ctx ctx)
      : c_(c), head_(head), http10_(http10), close_after_(std::move(close_after)), ctx_(std::move(ctx)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool Finish();

  bool Failed() const { return failed_; }
  bool Closing() const { return close_; }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  bool SendHead(std::optional<size_t> length);
  bool SendBody(std::string_view data);
  bool SendPending();
  bool Send(std::string_view data);

  Conn& c_;
  bool head_;
  bool http10_;
  bool until_close_ = false;
  std::optional<size_t> declared_;
  size_t body_sent_ = 0;
  std::function<bool()> close_after_;
  bool close_ = false;
  base::Ctx ctx_;
  Headers header_, sent_headers_;
  bool wrote_ = false, head_sent_ = false, chunked_ = false, fixed_length_ = false, failed_ = false;
  int status_ = 200;
  size_t written_ = 0;
  std::string pending_;
};

}  // namespace detail

}  // namespace parlox::httpd
