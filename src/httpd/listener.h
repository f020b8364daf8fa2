// A loopback HTTP/1.1 listener that serves one Handler.
//
// It binds 127.0.0.1 only, reads each request body in chunks as the handler
// asks for it (answering "Expect: 100-continue" on the first read), sends an
// answer that the handler flushes as chunked transfer encoding piece by piece,
// and cancels a request's context when its client goes away.
//
// Sockets are served by a few I/O threads; handlers, which may block, run on a
// bounded pool of worker threads. A small body is read whole on the I/O
// threads before a worker takes its request, so a client that sends slowly
// holds a connection and never a worker. When accepting runs out of
// descriptors, the oldest connection that has not sent a request yet is
// closed for the one waiting. An answer being sent has no deadline as long as
// the client keeps taking it. After a refusal the body the client still sends
// is read and dropped, within bounds and on the I/O threads, before the
// connection closes: a client that sends its whole body before it reads the
// answer reads the refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/http.h"

namespace parlox::httpd {

// Looks at a request's head (method, target, header fields, remote address;
// no body) before any byte of its body is read or "100 Continue" is sent. It
// runs on an I/O thread, so it must not block. An answer it writes (a status,
// header fields and a short body) refuses the request: the listener sends it
// and ends the connection. Writing nothing lets the request through.
using HeadCheck = std::function<void(ResponseWriter&, const Request&)>;

class Listener {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port
    size_t max_header_bytes = 1 << 16;
    // Connections held open at once; one beyond is closed as soon as it is accepted.
    size_t max_connections = 8192;
    size_t io_threads = 2;
    // Handlers running at once; further requests wait for a worker.
    size_t max_workers = 64;
    // From the connection's start, or from the first byte after a rest, to the end of the head.
    std::chrono::milliseconds head_timeout{10'000};
    // Rest between two requests of a keep-alive connection.
    std::chrono::milliseconds idle_timeout{60'000};
    // While the handler waits for body bytes, they must come at least this fast
    // (averaged over the waiting time, after a grace period).
    size_t body_min_bytes_per_second = 1024;
    std::chrono::milliseconds body_grace{10'000};
    // A body of at most this many bytes (its declared length, or a chunked
    // body so far) is read whole before a worker takes its request.
    size_t whole_body_bytes = 1 << 20;
    // ... and must have arrived this long after its head, however steadily it comes.
    std::chrono::milliseconds whole_body_deadline{60'000};
    // A body above this is refused (413) at its head, or once a chunked one
    // grows past it; 0: no limit.
    size_t max_body_bytes = 0;
    // Handlers that read their body as it arrives (one above whole_body_bytes,
    // or one whose client waits for "100 Continue") running at once; further
    // ones wait. At least one worker is always left to requests that have
    // arrived whole.
    size_t max_reading_workers = 16;
    // A client that takes none of the answer for this long is gone.
    std::chrono::milliseconds send_stall{60'000};
  };

  // Binds 127.0.0.1:port and starts serving.
  static base::Result<std::unique_ptr<Listener>> Start(Handler handler, Options opts);
  static base::Result<std::unique_ptr<Listener>> Start(Handler handler) { return Start(std::move(handler), Options{}); }
  // Binds without serving yet (the handler or the check may need the port); Serve starts it.
  static base::Result<std::unique_ptr<Listener>> Bind(Options opts);
  void Serve(Handler handler, HeadCheck check = nullptr);

  ~Listener();  // Shutdown with no grace period when still running
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Stops accepting, closes idle connections and waits for running requests
  // for at most `grace`; then cancels their contexts, closes their
  // connections and waits for their handlers to return. Safe to call twice.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::httpd
