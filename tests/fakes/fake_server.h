// An in-process loopback server (port 0) that stands in for outside services
// in tests: it speaks HTTP/1.1 and WebSocket, records every request, answers
// from per-route scripts and can misbehave on purpose (refused openings,
// close codes, dropped connections, stalls). Optionally TLS with a test CA
// made at start-up; a client that does not trust that CA must refuse it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlox::fakes {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Part {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // raw (undecoded) path
  std::string raw_query;  // after "?", undecoded
  KeyValues query;        // decoded
  KeyValues headers;      // names lower-cased
  std::string body;
  std::vector<Part> parts;  // a multipart/form-data body, split
  bool websocket = false;   // a WebSocket opening request

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  const Part* FindPart(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  KeyValues headers;
  // When not empty the answer is chunked and each line (plus "\n") is one chunk.
  std::vector<std::string> lines;
  Millis delay{0};       // before the answer
  Millis line_delay{0};  // before each streamed line
  // Called before each streamed line is sent, with its index (a test holds a
  // line back until the client has seen the ones before it).
  std::function<void(size_t)> before_line;
  bool drop = false;   // close the connection without answering
  bool stall = false;  // never answer (until the server stops)
  // Announce the whole body's Content-Length but send this many bytes fewer,
  // then end as cut_end says.
  size_t cut_body = 0;
  enum class CutEnd {
    kClose,  // close the connection
    kReset,  // reset it (RST) instead of closing it
    kStall,  // send nothing more until the server stops
  };
  CutEnd cut_end = CutEnd::kClose;

  static Reply JSON(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Text(std::string body, int status = 200) {
    Reply r = JSON(std::move(body), status);
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  static Reply Lines(std::vector<std::string> lines, int status = 200) {
    Reply r;
    r.status = status;
    r.lines = std::move(lines);
    r.content_type = "application/x-ndjson";
    return r;
  }
  static Reply Drop() {
    Reply r;
    r.drop = true;
    return r;
  }
  static Reply Stall() {
    Reply r;
    r.stall = true;
    return r;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct WsFrame {
  bool binary = false;
  std::string data;
};

// One WebSocket connection as the handler sees it. The opening is accepted
// on the first Read or Send unless Refuse came first.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const RecordedRequest& Request() const = 0;
  // Answers the opening request with a plain HTTP answer instead.
  virtual void Refuse(int status, std::string body, std::string content_type = "application/json") = 0;
  virtual void Accept() = 0;
  // Never answers the opening request; returns when the server stops.
  virtual void StallOpening() = 0;
  // Next frame from the client; nullopt once the client closed or the
  // connection ended, or after `timeout`.
  virtual std::optional<WsFrame> Read(Millis timeout = 5000ms) = 0;
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendBinary(std::string_view data) = 0;
  // Sends a close frame with this code and reason.
  virtual void Close(uint16_t code, std::string reason = "") = 0;
  // Ends the TCP connection without a close frame.
  virtual void Drop() = 0;
  // Reads no further frame (after one already being read), so that the
  // client's writes back up once the socket buffers are full.
  virtual void StopReading() = 0;
  // Never answers the client's close frame: the session records its code,
  // then holds the connection open, sending nothing more, until the client
  // cuts it (WaitEnd then returns true) or the handler returns.
  virtual void IgnoreClose() = 0;
  // Frames() keeps no frame that arrives from now on: for long streams whose
  // frames the handler reads and drops.
  virtual void ForgetFrames() = 0;
  // Waits until the client's side has ended (or the server stops); false on timeout.
  virtual bool WaitEnd(Millis timeout = 10000ms) = 0;
  // Every frame received so far, in order.
  virtual std::vector<WsFrame> Frames() const = 0;
  // The close code the client sent, if any.
  virtual std::optional<uint16_t> ClientCloseCode() const = 0;
};

using WsHandler = std::function<void(WsSession&)>;

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    // The address it listens on (the certificate names it too).
    std::string address = "127.0.0.1";
    // Host names the certificate holds besides "localhost": the names of
    // the real service it stands in for, reached through a ConnectProxy.
    std::vector<std::string> names;
    // SO_RCVBUF and SO_SNDBUF of every connection, in bytes (0: the
    // system's): small buffers let a client's writes back up within a few
    // of them once a session stops reading.
    int socket_buffer = 0;
  };
  FakeServer();
  explicit FakeServer(Options opts);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const;
  // "http://<address>:<port>" (or https), no trailing slash.
  std::string BaseURL() const;
  // "ws://<address>:<port>" (or wss).
  std::string WsBaseURL() const;
  // PEM file of the test CA (TLS only, removed with the server).
  std::string CaFile() const;

  // A path ending in "*" matches every path with that prefix. Later routes win.
  void Route(std::string method, std::string path, Handler handler);
  void Route(std::string method, std::string path, Reply reply);
  // One reply per request in order; the last one repeats.
  void RouteSequence(std::string method, std::string path, std::vector<Reply> replies);
  void WebSocket(std::string path, WsHandler handler);

  // Requests (and WebSocket openings) in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  size_t Count(std::string_view method, std::string_view path) const;
  bool WaitForRequests(size_t n, Millis timeout = 5000ms) const;
  void ClearRequests();

  // A slow link from now on for the paths that begin with path_prefix (zero:
  // none): request bodies are read and answer bodies written one piece of at
  // most 32 KiB per `every`, through socket buffers of 32 KiB.
  void PaceBodies(Millis every, std::string path_prefix = "/");

  // Stops accepting, ends every connection and joins every thread.
  void Stop();

  struct Impl;

 private:
  std::string HostPort() const;
  std::shared_ptr<Impl> impl_;
};

// Decodes %XX and "+" of a query component.
std::string QueryUnescape(std::string_view s);

}  // namespace parlox::fakes
