// Transport-independent HTTP request and response types of the program's HTTP
// services (the local API and the loopback MCP endpoint).
//
// A Handler takes a Request (method, raw target, headers, a body read in
// chunks, a cancellation context) and answers through a ResponseWriter
// (status, headers, a body written at once or streamed with Flush). The same
// handler is served in process (Call), over the loopback listener and by the
// desktop window's scheme handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parlox::httpd {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body read in chunks as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body held in memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Reads at most `limit` bytes of `inner`; what lies beyond reads as the end.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(BodyReader* inner, size_t limit) : inner_(inner), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  bool Exhausted() const { return left_ == 0; }

 private:
  BodyReader* inner_;
  size_t left_;
};

// Reads the whole body (at most `limit` bytes; more is an error "request body too large").
base::Result<std::string> ReadAll(BodyReader* body, size_t limit);
inline const base::Error kErrBodyTooLarge = base::Error::Fixed("request body too large");

// Decoded query: keys in order of first appearance, each with its values.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // First value of the key, or nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  // First value of the key, or "" when absent.
  std::string Value(std::string_view key) const { return Get(key).value_or(""); }
  bool Has(std::string_view key) const { return Get(key).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // raw request target: escaped path and query
  Headers headers;
  std::shared_ptr<BodyReader> body;  // null: empty body
  base::Ctx ctx;                     // null: never cancelled
  std::string remote_addr;           // "ip:port" when served over a socket

  // Set by the router for the matched route.
  std::map<std::string, std::string, std::less<>> path_values;

  // The escaped path part of the target ("/" when empty).
  std::string RawPath() const;
  // The path part of the target, percent-decoded.
  std::string Path() const;
  std::string RawQuery() const;
  Query URLQuery() const { return Query::Parse(RawQuery()); }
  // A named path value of the matched pattern (percent-decoded), or "".
  std::string PathValue(std::string_view name) const;
  // The body reader, never null.
  BodyReader* Body();
  base::Ctx Context() const { return ctx ? ctx : base::Background(); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the answer; changes after the status was written are ignored.
  virtual Headers& Header() = 0;
  // Sends the status (only the first call counts; Write sends 200 when none was sent).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; false once the peer is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends what was written so far (a streamed answer); false once the peer is gone.
  virtual bool Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The whole answer of an in-process call.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  int flushes = 0;  // how many times the handler flushed
};

// Collects an answer in memory; optionally reports each flushed piece.
class Recorder : public ResponseWriter {
 public:
  Recorder() = default;
  // on_flush receives the bytes written since the previous flush.
  explicit Recorder(std::function<void(std::string_view)> on_flush) : on_flush_(std::move(on_flush)) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool WroteHeader() const { return wrote_; }
  Response Take();

 private:
  Headers header_;
  Response resp_;
  bool wrote_ = false;
  size_t flushed_ = 0;
  std::function<void(std::string_view)> on_flush_;
};

// Runs handler on a request built from the arguments and gives the whole answer
// (the in-process call used by tests, the tray and the shortcuts).
Response Call(const Handler& handler, std::string method, std::string target, std::string body = "",
              Headers headers = {}, base::Ctx ctx = nullptr);
Response Call(const Handler& handler, Request req);

// "%2F" → "/", "+" kept; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
std::string PercentEncodePath(std::string_view s);
std::string_view StatusText(int status);

}  // namespace parlox::httpd
