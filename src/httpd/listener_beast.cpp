// The loopback listener on Boost.Beast. A few I/O threads run every socket
// asynchronously: heads are read under a deadline, the caller's head check
// runs on them, a body that is not too large is read whole there too, and
// resting keep-alive connections hold no thread. Once a request has arrived
// (or its body is too large to hold) the handler runs on a bounded pool of
// worker threads; it reads the rest of its body and writes its answer through
// blocking calls that hand each socket operation to the connection's strand
// and wait for it, so handlers need no callbacks.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "httpd/listener.h"

#include "base/unicode.h"

namespace parlox::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStreamThreshold = 256 * 1024;  // unflushed bytes held before switching to chunked
constexpr size_t kDrainLimit = 256 * 1024;       // unread body bytes skipped to keep a connection
constexpr size_t kWatchBytes = 1024;             // read while a handler runs, to notice a hang-up
constexpr size_t kBodyReadBytes = 64 * 1024;     // room for each read of a request body
// After a refusal sent at the head, what the client still sends is read and
// dropped before the connection closes: closing with unread bytes would reset
// it, and the client could lose the answer. Most clients send a whole body
// before they read the answer, so the rest of the body is waited for, within
// bounds: the client must go on sending (a pause of kLingerPause ends it),
// the whole may take at most kLingerTime, and at most kLingerMaxBytes are
// dropped. A body of a declared length ends once it has all come (or
// kLingerBytes, should the client send more). It runs on the connection's
// strand and holds no worker.
constexpr auto kLingerPause = std::chrono::seconds(2);
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kLingerMaxBytes = 64 << 20;
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(500);

// Header names and values must not carry line breaks into the answer.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// A whole answer that ends the connection (the body left out for HEAD).
std::string ClosingAnswer(const Response& r, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
  Headers hs = r.headers;
  hs.Del("Content-Length");
  hs.Del("Transfer-Encoding");
  hs.Del("Connection");
  if (!r.body.empty() && !hs.Has("Content-Type")) hs.Set("Content-Type", "text/plain; charset=utf-8");
  hs.Set("Connection", "close");
  hs.Set("Content-Length", std::to_string(r.body.size()));
  for (const auto& [k, v] : hs.All()) out += HeaderSafe(k) + ": " + HeaderSafe(v) + "\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

// A fixed answer of the listener's own that ends the connection.
std::string PlainAnswer(int status, std::string body = "") {
  Response r;
  r.status = status;
  r.body = body.empty() ? fmt::format("{} {}", status, StatusText(status)) : std::move(body);
  return ClosingAnswer(r, false);
}

// Errors that end a connection without an answer: the client left, or the
// connection was closed on our side (a deadline, shutting down).
bool Quiet(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor || ec == asio::error::shut_down ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

// Accept failures that pass once descriptors or memory are given back.
bool OutOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, boost::system::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Threads for handlers, made while requests wait and none is free, up to a
// cap; the pool owns them, and they stay until it stops. Tasks that read a
// body as it arrives run at most reading_cap at once (always fewer than the
// threads when there are two or more); further ones wait their turn here,
// holding no thread, so tasks whose request has arrived whole always find one.
class WorkerPool {
 public:
  WorkerPool(size_t cap, size_t reading_cap)
      : cap_(cap == 0 ? 1 : cap), reading_cap_(std::max<size_t>(1, std::min(reading_cap, cap_ > 1 ? cap_ - 1 : 1))) {
    threads_.reserve(cap_);
  }
  ~WorkerPool() { Stop(); }

  // False when the pool has stopped, or when it has no thread and cannot make one.
  bool Submit(std::function<void()> task, bool reading) {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    if (reading && reading_running_ >= reading_cap_) {
      reading_waiting_.push_back(std::move(task));
      return true;
    }
    if (!Enqueue(Task{std::move(task), reading})) return false;
    if (reading) ++reading_running_;
    return true;
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // No thread is added once stopping_ is set, so the list holds still here.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Task {
    std::function<void()> fn;
    bool reading = false;
  };

  // Queues a task, making a thread for it when none is idle (mu_ held).
  bool Enqueue(Task task) {
    if (idle_ <= queue_.size() && threads_.size() < cap_) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::exception&) {
        // Out of threads or memory: the task waits for a busy worker, if there is one.
        if (threads_.empty()) return false;
      }
    }
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }

  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      try {
        task.fn();
      } catch (const std::exception&) {
        // The task's own connection has ended; the worker goes on.
      }
      task.fn = nullptr;
      l.lock();
      if (task.reading) {
        // Its place goes to the next reading task that waits; this thread takes it up.
        if (reading_waiting_.empty()) {
          --reading_running_;
        } else {
          queue_.push_back(Task{std::move(reading_waiting_.front()), true});
          reading_waiting_.pop_front();
        }
      }
    }
  }

  const size_t cap_;
  const size_t reading_cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::deque<std::function<void()>> reading_waiting_;
  size_t reading_running_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before what Run uses goes
};

struct Conn;

}  // namespace

struct Listener::Impl {
  Handler handler;
  HeadCheck check;
  Options opts;
  uint16_t port = 0;
  base::Ctx base_ctx = base::WithCancel(base::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;  // open connections
  // Connections that may be dropped, oldest first, when accepting runs out of
  // descriptors: those still waiting for their first request's head, and
  // those lingering after a refusal.
  std::list<Conn*> droppable;
  size_t active = 0;  // connections whose request is being handled
  bool shutting = false;
  bool stopped = false;

  std::unique_ptr<WorkerPool> workers;
  // Declared after what its handlers use: destroyed first, with the connections its handlers hold.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer accept_timer{acceptor.get_executor()};
  Clock::duration accept_backoff = kAcceptBackoffFirst;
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

namespace {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Listener::Impl& o, tcp::socket s) : owner(o), sock(std::move(s)), timer(sock.get_executor()) {}
  ~Conn() {
    bool shutting = false;
    {
      std::lock_guard l(owner.mu);
      owner.conns.erase(this);
      NotDroppableLocked();
      shutting = owner.shutting;
    }
    if (!shutting) owner.ResumeAccept();
  }

  // Whether the listener may drop this connection for a new one when out of
  // descriptors (see Impl::droppable). On the strand.
  void Droppable(bool may) {
    may_drop = may;
    std::lock_guard l(owner.mu);
    if (!may) return NotDroppableLocked();
    if (!droppable_at) droppable_at = owner.droppable.insert(owner.droppable.end(), this);
  }
  void NotDroppableLocked() {
    if (droppable_at) owner.droppable.erase(*droppable_at);
    droppable_at.reset();
  }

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

  void Start() {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    Droppable(true);
    Arm(Opts().head_timeout);
    ReadHead();
  }

  // Closes the connection when d passes before Disarm.
  void Arm(Clock::duration d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen = ++timer_gen](beast::error_code ec) {
      if (!ec && gen == self->timer_gen) self->Close();
    });
  }
  void Disarm() {
    ++timer_gen;
    timer.cancel();
  }

  void Close() {
    if (closed) return;
    closed = true;
    Disarm();
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void ReadHead() {
    early_body.clear();
    early_read = 0;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(Opts().max_header_bytes));
    parser->body_limit(boost::none);
    http::async_read_header(sock, buf, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  // Sends one of the listener's own answers, then closes; `to_come` is what
  // the client is still to send, nullopt when unknown (see kLingerPause).
  void Refuse(int status, std::string body = "", std::optional<size_t> to_come = 0) {
    SendClosing(std::make_shared<std::string>(PlainAnswer(status, body)), to_come);
  }

  // What the client of the current request, refused at its head, is still to
  // send: the body its head declared, none when it waits for "100 Continue",
  // nullopt when the length is not known (a chunked body).
  std::optional<size_t> BodyToCome(const Request& req) const {
    if (Expects(req)) return 0;
    if (auto declared = parser->content_length()) {
      return static_cast<size_t>(std::min<uint64_t>(*declared, kLingerMaxBytes));
    }
    if (parser->chunked()) return std::nullopt;
    return 0;
  }

  // Sends an answer that ends the connection: our side is shut once it is
  // sent, and what the client still sends (`to_come`, or what it brings when
  // that is unknown) is dropped until it closes too, within the bounds of
  // kLingerPause.
  void SendClosing(std::shared_ptr<std::string> answer, std::optional<size_t> to_come = 0) {
    Arm(Opts().send_stall);
    asio::async_write(sock, asio::buffer(*answer),
                      [self = shared_from_this(), answer, to_come](beast::error_code ec, size_t) {
                        self->Disarm();
                        if (ec || self->closed) return self->Close();
                        self->DropRest(to_come);
                      });
  }
  // Once the answer that ends the connection is sent: shuts our side and drops
  // what the client still sends (see SendClosing).
  void DropRest(std::optional<size_t> to_come) {
    beast::error_code sec;
    sock.shutdown(tcp::socket::shutdown_send, sec);
    // What came with the head counts as sent.
    lingered = buf.size();
    buf.consume(buf.size());
    linger_bytes = to_come ? std::clamp(*to_come, kLingerBytes, kLingerMaxBytes) : kLingerMaxBytes;
    linger_until = Clock::now() + kLingerTime;
    Droppable(true);
    Linger();
  }
  void Linger() {
    if (lingered >= linger_bytes) return Close();
    const auto left = linger_until - Clock::now();
    if (left <= Clock::duration::zero()) return Close();
    Arm(std::min<Clock::duration>(kLingerPause, left));
    const size_t room = std::min(kBodyReadBytes, linger_bytes - lingered);
    if (buf.capacity() < room) buf.reserve(room);
    sock.async_read_some(buf.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->Disarm();
      self->lingered += n;
      if (ec || self->closed) return self->Close();
      self->Linger();
    });
  }

  void OnHead(beast::error_code ec) {
    Disarm();
    Droppable(false);
    if (ec) {
      if (closed || Quiet(ec)) return Close();
      return Refuse(400);  // a request we cannot read
    }
    {
      std::lock_guard l(owner.mu);
      if (owner.shutting) return Close();
    }
    try {
      Admit(ReadRequestHead());
    } catch (const std::exception&) {
      Close();  // out of memory: this request is dropped, the listener goes on
    }
  }

  // The request as its head gives it: no body, no context yet.
  std::shared_ptr<Request> ReadRequestHead() {
    auto req = std::make_shared<Request>();
    auto& msg = parser->get();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    beast::error_code rec;
    auto ep = sock.remote_endpoint(rec);
    if (!rec) req->remote_addr = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    return req;
  }

  // The head check, then the body: read whole here when it is small enough,
  // else left to the handler. From here on the request counts as running: a
  // graceful shutdown lets its body arrive and its handler answer.
  void Admit(std::shared_ptr<Request> req) {
    const auto& o = Opts();
    if (owner.check) {
      Recorder verdict;
      owner.check(verdict, *req);
      if (verdict.WroteHeader()) {
        return SendClosing(std::make_shared<std::string>(ClosingAnswer(verdict.Take(), req->method == "HEAD")),
                           BodyToCome(*req));
      }
    }
    const auto declared = parser->content_length();
    if (o.max_body_bytes > 0 && declared && *declared > o.max_body_bytes) {
      return Refuse(413, std::string(kErrBodyTooLarge.Message()), BodyToCome(*req));
    }
    {
      std::lock_guard l(owner.mu);
      if (owner.shutting) return Close();
      active = true;
      ++owner.active;
    }
    if (parser->is_done()) return Begin(std::move(req), false);
    if (Expects(*req) || (declared && *declared > o.whole_body_bytes)) return Begin(std::move(req), true);
    head_at = Clock::now();
    ReadWholeBody(std::move(req));
  }

  bool Expects(const Request& req) const {
    return parser->get().version() >= 11 && base::EqualFold(req.headers.Get("Expect"), "100-continue");
  }

  // Reads the body on this strand until it is whole, or until a chunked one
  // grows too large to hold: then its handler reads the rest. It must keep
  // the minimum rate and arrive whole before its own deadline.
  void ReadWholeBody(std::shared_ptr<Request> req) {
    using std::chrono::duration_cast;
    const auto& o = Opts();
    const size_t have = early_body.size();
    size_t room = kBodyReadBytes;
    if (const auto declared = parser->content_length()) room = std::min<size_t>(room, *declared - have);
    room = std::max<size_t>(room, 1);
    early_body.resize(have + room);
    parser->get().body().data = early_body.data() + have;
    parser->get().body().size = room;
    const auto earned = duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(have) / static_cast<double>(std::max<size_t>(o.body_min_bytes_per_second, 1))));
    const auto due = head_at + std::min<Clock::duration>(o.whole_body_deadline, o.body_grace + earned);
    Arm(std::max(Clock::duration{}, due - Clock::now()));
    if (buf.capacity() - buf.size() < room) buf.reserve(buf.size() + room);
    http::async_read_some(sock, buf, *parser,
                          [self = shared_from_this(), req = std::move(req), have, room](beast::error_code ec, size_t) {
                            self->OnBodyRead(req, ec, have + room - self->parser->get().body().size);
                          });
  }

  void OnBodyRead(const std::shared_ptr<Request>& req, beast::error_code ec, size_t have) {
    Disarm();
    early_body.resize(have);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // Cut (a deadline, shutting down), gone, or a body we cannot read.
      EndRequest();
      if (closed || Quiet(ec)) return Close();
      return Refuse(400);
    }
    const auto& o = Opts();
    try {
      if (parser->is_done()) return Begin(req, false);
      if (o.max_body_bytes > 0 && early_body.size() > o.max_body_bytes) {
        EndRequest();
        return Refuse(413, std::string(kErrBodyTooLarge.Message()), std::nullopt);
      }
      if (early_body.size() > o.whole_body_bytes) return Begin(req, true);
      ReadWholeBody(req);
    } catch (const std::exception&) {
      // Out of memory: this request is dropped, the listener goes on.
      EndRequest();
      Close();
    }
  }

  // Hands the request, which counts as running, to a worker.
  void Begin(std::shared_ptr<Request> req, bool reading) {
    try {
      Dispatch(std::move(req), reading);
    } catch (const std::exception&) {
      // Out of memory: this request is dropped, the listener goes on.
      EndRequest();
      Close();
    }
  }

  // Hands the request to a worker; `reading` when its handler reads the body as it arrives.
  void Dispatch(std::shared_ptr<Request> req, bool reading) {
    req->ctx = base::WithCancel(owner.base_ctx);
    {
      std::lock_guard l(owner.mu);
      ctx = req->ctx;
    }
    body_bytes = 0;
    body_waited = {};
    auto& msg = parser->get();
    const bool keep = msg.keep_alive();
    const bool http10 = msg.version() < 11;
    const bool expect = Expects(*req);
    if (parser->is_done()) StartWatch();
    if (!owner.workers->Submit(
            [self = shared_from_this(), req, keep, http10, expect] { self->Handle(*req, keep, http10, expect); },
            reading)) {
      // No worker can be had: say so rather than hold the client.
      EndRequest();
      StopWatch([this] { Refuse(503); });
    }
  }

  // The request is no longer handled (under owner.mu).
  void EndRequest() {
    std::lock_guard l(owner.mu);
    if (!active) return;
    active = false;
    ctx = nullptr;
    --owner.active;
    owner.cv.notify_all();
  }

  // Reads while a handler runs whose body is complete: the end of the stream
  // means the client hung up, and its request's context is cancelled. Bytes
  // that come instead belong to the next request and stay in the buffer.
  void StartWatch() {
    if (closed || watching || buf.size() > 0) return;
    watching = true;
    sock.async_read_some(buf.prepare(kWatchBytes), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->watching = false;
      if (ec) {
        if (ec != asio::error::operation_aborted || !self->after_watch) {
          std::lock_guard l(self->owner.mu);
          if (self->ctx) self->ctx->Cancel();
        }
      } else {
        self->buf.commit(n);
      }
      if (auto then = std::exchange(self->after_watch, nullptr)) {
        if (ec && ec != asio::error::operation_aborted) self->Close();
        if (!self->closed) then();
      }
    });
  }
  void StopWatch(std::function<void()> then) {
    if (!watching) return then();
    after_watch = std::move(then);
    beast::error_code ec;
    sock.cancel(ec);
  }

  // Waits for the next request of a kept connection.
  void NextRequest() {
    if (closed) return;
    {
      std::lock_guard l(owner.mu);
      if (owner.shutting) return Close();
    }
    parser.reset();
    if (buf.size() > 0) {  // a pipelined request has begun
      Arm(Opts().head_timeout);
      return ReadHead();
    }
    buf.shrink_to_fit();
    Arm(Opts().idle_timeout);
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->Disarm();
      if (ec || self->closed) return self->Close();
      self->Arm(self->Opts().head_timeout);
      self->ReadHead();
    });
  }

  // Runs start(done) on the strand and waits until it calls done(ec, n).
  template <class Start>
  std::pair<beast::error_code, size_t> Await(Start&& start) {
    std::promise<std::pair<beast::error_code, size_t>> result;
    auto fut = result.get_future();
    asio::post(sock.get_executor(), [self = shared_from_this(), &start, &result] {
      if (self->closed) return result.set_value({asio::error::bad_descriptor, 0});
      start([&result](beast::error_code ec, size_t n) { result.set_value({ec, n}); });
    });
    return fut.get();
  }

  // Blocking calls of the worker.
  beast::error_code Send(std::string_view data) {
    return Await([&](auto done) {
             Arm(Opts().send_stall);
             asio::async_write(sock, asio::buffer(data), [this, done](beast::error_code ec, size_t n) {
               Disarm();
               done(ec, n);
             });
           })
        .first;
  }

  // Reads body bytes into out; the wait may last as long as the body keeps its minimum rate.
  std::pair<beast::error_code, size_t> ReadBody(char* out, size_t n) {
    return Await([&](auto done) {
      using std::chrono::duration_cast;
      const auto& o = Opts();
      auto earned = duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(body_bytes) / static_cast<double>(std::max<size_t>(o.body_min_bytes_per_second, 1))));
      Arm(std::max(Clock::duration{}, o.body_grace + earned - body_waited));
      parser->get().body().data = out;
      parser->get().body().size = n;
      // A read takes at most what the buffer has room for (the header left it
      // small): room for 64 KiB lets a large upload arrive in few reads, each
      // a hand-over between the worker and the connection's strand.
      if (buf.capacity() - buf.size() < kBodyReadBytes) buf.reserve(buf.size() + kBodyReadBytes);
      http::async_read_some(sock, buf, *parser, [this, done, n, t0 = Clock::now()](beast::error_code ec, size_t) {
        Disarm();
        body_waited += Clock::now() - t0;
        if (ec == http::error::need_buffer) ec = {};
        const size_t got = n - parser->get().body().size;
        body_bytes += got;
        done(ec, got);
      });
    });
  }

  void Handle(Request& req, bool keep, bool http10, bool expect);
  bool Serve(Request& req, bool keep, bool http10, bool expect);
};

// The body of the request being handled, read from the socket on demand.
class SocketBody : public BodyReader {
 public:
  SocketBody(Conn& c, bool expect) : c_(c), expect_(expect) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    if (n == 0) return size_t{0};
    if (c_.early_read < c_.early_body.size()) {
      const size_t got = std::min(n, c_.early_body.size() - c_.early_read);
      std::memcpy(out, c_.early_body.data() + c_.early_read, got);
      c_.early_read += got;
      return got;
    }
    if (c_.parser->is_done()) return size_t{0};
    if (expect_ && !sent_continue_) {
      sent_continue_ = true;
      if (auto ec = c_.Send("HTTP/1.1 100 Continue\r\n\r\n")) return Failed(ec);
    }
    for (;;) {
      auto [ec, got] = c_.ReadBody(out, n);
      if (ec) return Failed(ec);
      if (c_.parser->is_done())
        asio::post(c_.sock.get_executor(), [self = c_.shared_from_this()] { self->StartWatch(); });
      if (got > 0 || c_.parser->is_done()) return got;
    }
  }

  bool SentContinue() const { return sent_continue_; }

 private:
  base::Result<size_t> Failed(const beast::error_code& ec) {
    failed_ = base::Errorf("read request body: {}", ec.message());
    return base::Fail(*failed_);
  }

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

  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_ = true;
    status_ = status;
    sent_headers_ = header_;
  }

  bool Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (failed_) return false;
    written_ += data.size();
    if (head_ || !BodyAllowed()) return true;
    if (data.size() > kStreamThreshold) {
      // A large piece (a whole list or transcript, often a buffer the
      // service keeps) goes out from the caller's bytes, not from a copy.
      return Flush() && SendBody(data);
    }
    pending_.append(data);
    if (!head_sent_ && pending_.size() > kStreamThreshold) return Flush();
    if (head_sent_ && pending_.size() > kStreamThreshold) return SendPending();
    return true;
  }

  bool Flush() override {
    if (!wrote_) WriteHeader(200);
    if (failed_) return false;
    if (!head_sent_) {
      std::string length = sent_headers_.Get("Content-Length");
      fixed_length_ = !length.empty() || head_ || !BodyAllowed();
      if (!length.empty() && !head_ && BodyAllowed()) {
        size_t n = 0;
        auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        if (ec == std::errc() && p == length.data() + length.size())
          declared_ = n;
        else
          until_close_ = true;  // a length we cannot honour: the connection ends the body
      }
      // An HTTP/1.0 client cannot read chunks: the answer ends with the connection.
      chunked_ = !fixed_length_ && !http10_;
      if (!fixed_length_ && http10_) until_close_ = true;
      if (!SendHead(std::nullopt)) return false;
    }
    return SendPending();
  }

  // Completes the answer; false when the connection cannot be reused.
  bool Finish() {
    if (!wrote_) WriteHeader(200);
    if (failed_) return false;
    if (!head_sent_) {
      fixed_length_ = true;
      if (!SendHead(head_ ? written_ : pending_.size())) return false;
      return SendPending();
    }
    if (!SendPending()) return false;
    if (chunked_) return Send("0\r\n\r\n");
    // A body shorter or longer than its declared length leaves the framing
    // broken: the connection cannot carry another answer.
    if (declared_ && *declared_ != body_sent_) return false;
    return !until_close_;
  }

  bool Failed() const { return failed_; }
  bool Closing() const { return close_; }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  bool SendHead(std::optional<size_t> length) {
    head_sent_ = true;
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    Headers hs = sent_headers_;
    hs.Del("Transfer-Encoding");
    hs.Del("Connection");
    if (!BodyAllowed()) {
      hs.Del("Content-Length");
    } else if (length) {
      if (!hs.Has("Content-Length") || !head_) hs.Set("Content-Length", std::to_string(*length));
    } else if (chunked_) {
      hs.Del("Content-Length");
      hs.Set("Transfer-Encoding", "chunked");
    }
    if (BodyAllowed() && !hs.Has("Content-Type") && written_ > 0) hs.Set("Content-Type", "text/plain; charset=utf-8");
    close_ = close_after_() || until_close_;
    if (close_) hs.Set("Connection", "close");
    for (const auto& [k, v] : hs.All()) h += HeaderSafe(k) + ": " + HeaderSafe(v) + "\r\n";
    h += "\r\n";
    return Send(h);
  }

  // Sends body bytes in the answer's framing (the head is sent).
  bool SendBody(std::string_view data) {
    if (data.empty()) return true;
    if (!chunked_) {
      body_sent_ += data.size();
      return Send(data);
    }
    return Send(fmt::format("{:x}\r\n", data.size())) && Send(data) && Send("\r\n");
  }

  bool SendPending() {
    if (pending_.empty()) return true;
    std::string data;
    if (chunked_) {
      data = fmt::format("{:x}\r\n", pending_.size());
      data += pending_;
      data += "\r\n";
    } else {
      data = std::move(pending_);
      body_sent_ += data.size();
    }
    pending_.clear();
    return Send(data);
  }

  bool Send(std::string_view data) {
    if (c_.Send(data)) {
      failed_ = true;
      if (ctx_) ctx_->Cancel();
      return false;
    }
    return true;
  }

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

// Runs on a worker: the request, then the connection goes on to the next one or closes.
void Conn::Handle(Request& req, bool keep, bool http10, bool expect) {
  bool reuse = false;
  try {
    reuse = Serve(req, keep, http10, expect);
  } catch (const std::exception&) {
    // Out of memory while answering: the connection ends.
  }
  req.ctx->Cancel();
  EndRequest();
  // Should this fail too, the connection closes with its last reference.
  asio::post(sock.get_executor(), [self = shared_from_this(), reuse] {
    self->StopWatch([s = self.get(), reuse] {
      if (reuse) return s->NextRequest();
      // A body the handler refused (too large) is dropped before the
      // connection closes, so that a client sending it reads the answer.
      if (s->drop_rest && !s->closed) return s->DropRest(*s->drop_rest);
      s->Close();
    });
  });
}

// The handler, the end of its answer, and what it left of the body; true when
// the connection can carry another request.
bool Conn::Serve(Request& req, bool keep, bool http10, bool expect) {
  drop_rest.reset();
  auto body = std::make_shared<SocketBody>(*this, expect);
  req.body = body;
  auto close_after = [&] {
    if (!keep) return true;
    if (expect && !body->SentContinue() && !parser->is_done()) return true;
    std::lock_guard l(owner.mu);
    return owner.shutting;
  };
  SocketWriter w(*this, req.method == "HEAD", http10, close_after, req.ctx);
  try {
    owner.handler(w, req);
  } catch (const std::exception&) {
    if (!w.Failed()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("internal error\n");
    }
    keep = false;
  }
  bool reuse = w.Finish() && keep && !w.Closing();
  if (reuse) {
    std::lock_guard l(owner.mu);
    reuse = !owner.shutting;
  }
  // Skip what the handler left of the body, so the next request can be read.
  if (reuse && !parser->is_done()) {
    if (expect && !body->SentContinue()) {
      reuse = false;  // the client still waits for our go-ahead
    } else {
      size_t skipped = 0;
      char scratch[16384];
      bool cut = false;
      while (!parser->is_done() && skipped < kDrainLimit) {
        auto n = body->Read(scratch, sizeof scratch);
        if (!n || *n == 0) {
          cut = true;
          break;
        }
        skipped += *n;
      }
      reuse = parser->is_done();
      if (!reuse && !cut && !w.Failed()) {
        if (parser->chunked()) {
          drop_rest.emplace(std::nullopt);
        } else {
          drop_rest.emplace(static_cast<size_t>(parser->content_length().value_or(0)));
        }
      }
    }
  }
  return reuse;
}

}  // namespace

void Listener::Impl::RunIo() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // A completion handler failed (out of memory): its connection has
      // ended, the others are still served.
    }
  }
}

// Asio accepts without close-on-exec: a process the program starts meanwhile
// (the web view's helpers) would keep the connection open past our close. The
// connection is taken with accept4 once the listening socket is readable.
void Listener::Impl::Accept() {
  try {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      tcp::socket sock(asio::make_strand(io));
      if (!ec) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
          return Accept();
        if (fd < 0) {
          ec = beast::error_code(errno, boost::system::system_category());
        } else {
          sock.assign(tcp::v4(), fd, ec);
          if (ec) ::close(fd);
        }
      }
      // Out of descriptors while idle connections hold them (clients that
      // opened one and send nothing): the oldest gives its descriptor to the
      // one waiting, else the wait would last until their heads' deadlines.
      if (ec == asio::error::no_descriptors && DropOldest()) return;
      if (ec && OutOfResources(ec)) return RetryAccept();
      accept_backoff = kAcceptBackoffFirst;
      if (!ec) Admit(std::move(sock));
      Accept();
    });
  } catch (const std::exception&) {
    RetryAccept();
  }
}

// Accepting again at once would spin while descriptors or memory are short
// and the open connections give nothing back: wait, longer each time, and
// serve those connections meanwhile.
void Listener::Impl::RetryAccept() {
  try {
    accept_timer.expires_after(accept_backoff);
    accept_backoff = std::min<Clock::duration>(accept_backoff * 2, kAcceptBackoffMax);
    accept_timer.async_wait([this](beast::error_code ec) {
      if (!ec) Accept();
    });
  } catch (const std::exception&) {
    accept_stalled = true;  // the next connection to end gives memory back and resumes accepting
  }
}

// Closes the oldest droppable connection and accepts again once it is
// closed; false when there is none.
bool Listener::Impl::DropOldest() {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard l(mu);
    while (!oldest && !droppable.empty()) {
      Conn* c = droppable.front();
      c->NotDroppableLocked();
      oldest = c->weak_from_this().lock();  // none while it is being destroyed
    }
  }
  if (!oldest) return false;
  try {
    asio::post(oldest->sock.get_executor(), [this, oldest] {
      // Its head may have come meanwhile: then it stays, and the next one is tried.
      if (oldest->may_drop) oldest->Close();
      asio::post(acceptor.get_executor(), [this] { Accept(); });
    });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void Listener::Impl::ResumeAccept() noexcept {
  if (!accept_stalled.exchange(false)) return;
  try {
    asio::post(acceptor.get_executor(), [this] { Accept(); });
  } catch (const std::exception&) {
    accept_stalled = true;
  }
}

void Listener::Impl::Admit(tcp::socket sock) {
  {
    std::lock_guard l(mu);
    // Beyond the cap the socket is closed at once, as it goes out of scope.
    if (shutting || conns.size() >= opts.max_connections) return;
  }
  try {
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard l(mu);
      conns.insert(c.get());
    }
    asio::post(c->sock.get_executor(), [c] { c->Start(); });
  } catch (const std::exception&) {
    // Out of memory: this connection is closed, accepting goes on.
  }
}

void Listener::Impl::CloseConns(bool idle_only) {
  std::vector<std::shared_ptr<Conn>> close;
  {
    std::lock_guard l(mu);
    for (Conn* c : conns) {
      if (idle_only && c->active) continue;
      if (auto sp = c->weak_from_this().lock()) close.push_back(std::move(sp));
    }
  }
  for (auto& c : close) {
    Conn* raw = c.get();
    asio::post(raw->sock.get_executor(), [c = std::move(c)] { c->Close(); });
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<Listener>> Listener::Start(Handler handler, Options opts) {
  auto l = Bind(opts);
  if (l) (*l)->Serve(std::move(handler));
  return l;
}

void Listener::Serve(Handler handler, HeadCheck check) {
  Impl* raw = impl_.get();
  {
    std::lock_guard l(raw->mu);
    if (!raw->io_threads.empty() || raw->stopped) return;
  }
  raw->handler = std::move(handler);
  raw->check = std::move(check);
  asio::post(raw->acceptor.get_executor(), [raw] { raw->Accept(); });
  for (size_t i = 0; i < std::max<size_t>(raw->opts.io_threads, 1); ++i) {
    try {
      raw->io_threads.emplace_back([raw] { raw->RunIo(); });
    } catch (const std::exception&) {
      break;  // serve with the threads there are
    }
  }
}

base::Result<std::unique_ptr<Listener>> Listener::Bind(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->workers = std::make_unique<WorkerPool>(opts.max_workers, opts.max_reading_workers);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts.port);
  // Opened close-on-exec (Asio's own open is not): a process started while
  // the socket is open must not hold the port after the listener has closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) {
    impl->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen 127.0.0.1:{}: {}", opts.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::Port() const { return impl_->port; }

std::string Listener::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Listener::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard l(m.mu);
    if (m.stopped) return;
    m.stopped = true;
    m.shutting = true;
  }
  asio::post(m.acceptor.get_executor(), [&m] {
    beast::error_code ec;
    m.accept_timer.cancel();
    m.acceptor.close(ec);
  });
  m.CloseConns(true);
  {
    std::unique_lock l(m.mu);
    m.cv.wait_for(l, grace, [&] { return m.active == 0; });
  }
  m.base_ctx->Cancel();
  m.CloseConns(false);
  {
    std::unique_lock l(m.mu);
    m.cv.wait(l, [&] { return m.active == 0; });
  }
  m.workers->Stop();
  m.work.reset();
  m.io.stop();
  for (auto& t : m.io_threads) t.join();
  beast::error_code ec;
  m.acceptor.close(ec);
}

}  // namespace parlox::httpd
