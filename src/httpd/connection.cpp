// One connection's HTTP session. Heads, and bodies small enough to hold, are
// read on the connection's strand; the handler then runs on a worker, reading
// the rest of its body and writing its answer through blocking calls that hand
// each socket operation to the strand and wait for it, so handlers need no
// callbacks.
#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "httpd/listener_internal.h"

#include "base/unicode.h"

namespace parlox::httpd::detail {

namespace {

constexpr size_t kDrainLimit = 256 * 1024;  // unread body bytes skipped to keep a connection
constexpr size_t kWatchBytes = 1024;        // read while a handler runs, to notice a hang-up

// Errors that end a connection without an answer: the client left, or the
// connection was closed on our side (a deadline, shutting down).
bool Quiet(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor || ec == asio::error::shut_down ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

}  // namespace

Conn::~Conn() {
  bool shutting = false;
  {
    std::lock_guard l(owner.mu);
    owner.conns.erase(this);
    NotDroppableLocked();
    shutting = owner.shutting;
  }
  if (!shutting) owner.ResumeAccept();
}

void Conn::Start() {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  Droppable(true);
  Arm(Opts().head_timeout);
  ReadHead();
}

// Closes the connection when d passes before Disarm.
void Conn::Arm(Clock::duration d) {
  timer.expires_after(d);
  timer.async_wait([self = shared_from_this(), gen = ++timer_gen](beast::error_code ec) {
    if (!ec && gen == self->timer_gen) self->Close();
  });
}
void Conn::Disarm() {
  ++timer_gen;
  timer.cancel();
}

void Conn::Close() {
  if (closed) return;
  closed = true;
  Disarm();
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Conn::ReadHead() {
  early_body.clear();
  early_read = 0;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(Opts().max_header_bytes));
  parser->body_limit(boost::none);
  http::async_read_header(sock, buf, *parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void Conn::OnHead(beast::error_code ec) {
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
std::shared_ptr<Request> Conn::ReadRequestHead() {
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
void Conn::Admit(std::shared_ptr<Request> req) {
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

bool Conn::Expects(const Request& req) const {
  return parser->get().version() >= 11 && base::EqualFold(req.headers.Get("Expect"), "100-continue");
}

// Reads the body on this strand until it is whole, or until a chunked one
// grows too large to hold: then its handler reads the rest. It must keep
// the minimum rate and arrive whole before its own deadline.
void Conn::ReadWholeBody(std::shared_ptr<Request> req) {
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

void Conn::OnBodyRead(const std::shared_ptr<Request>& req, beast::error_code ec, size_t have) {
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

void Conn::Begin(std::shared_ptr<Request> req, bool reading) {
  try {
    Dispatch(std::move(req), reading);
  } catch (const std::exception&) {
    // Out of memory: this request is dropped, the listener goes on.
    EndRequest();
    Close();
  }
}

// Hands the request to a worker; `reading` when its handler reads the body as it arrives.
void Conn::Dispatch(std::shared_ptr<Request> req, bool reading) {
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
void Conn::EndRequest() {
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
void Conn::StartWatch() {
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
void Conn::StopWatch(std::function<void()> then) {
  if (!watching) return then();
  after_watch = std::move(then);
  beast::error_code ec;
  sock.cancel(ec);
}

// Waits for the next request of a kept connection.
void Conn::NextRequest() {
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
template <class StartFn>
std::pair<beast::error_code, size_t> Conn::Await(StartFn&& start) {
  std::promise<std::pair<beast::error_code, size_t>> result;
  auto fut = result.get_future();
  asio::post(sock.get_executor(), [self = shared_from_this(), &start, &result] {
    if (self->closed) return result.set_value({asio::error::bad_descriptor, 0});
    start([&result](beast::error_code ec, size_t n) { result.set_value({ec, n}); });
  });
  return fut.get();
}

// Blocking calls of the worker.
beast::error_code Conn::Send(std::string_view data) {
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
std::pair<beast::error_code, size_t> Conn::ReadBody(char* out, size_t n) {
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

}  // namespace parlox::httpd::detail
