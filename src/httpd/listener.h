// A loopback HTTP/1.1 listener that serves one Handler.
//
// It binds 127.0.0.1 only, reads each request body in chunks as the handler
// asks for it (answering "Expect: 100-continue" on the first read), sends an
// answer that the handler flushes as chunked transfer encoding piece by piece,
// cancels a request's context when its client goes away, and shuts down
// gracefully: no new connections, idle ones closed, running requests given a
// grace period before their contexts are cancelled and their sockets closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/http.h"

namespace parlox::httpd {

class Listener {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port
    size_t max_header_bytes = 1 << 16;
  };

  // Binds 127.0.0.1:port and starts serving.
  static base::Result<std::unique_ptr<Listener>> Start(Handler handler, Options opts);
  static base::Result<std::unique_ptr<Listener>> Start(Handler handler) { return Start(std::move(handler), Options{}); }
  // Binds without serving yet (the handler may need the port); Serve starts it.
  static base::Result<std::unique_ptr<Listener>> Bind(Options opts);
  void Serve(Handler handler);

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
