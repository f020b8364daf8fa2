// The shared HTTP client (libcurl).
//
// Every request runs under a base::Ctx: cancelling it wakes the transfer at
// once and the request fails with the context's error. TLS always verifies the
// peer and its host name against the trusted CAs of base/trust.h, read once
// and shared by every request (plus an extra CA file when a client is given
// one). Plain http:// reaches any host (a Whisper or
// Ollama server elsewhere on the network), unless a client is made
// secure_only (the cloud service, the update feed): then plain http goes only
// to loopback hosts. Redirects are not followed unless a client opts in (max_redirects):
// by default a 3xx answer comes back as it is, so a key or token is never sent
// on to another address. Answers are read with a
// size cap. Upload bodies go without "Expect: 100-continue", and multipart
// file parts and whole-file bodies are streamed from disk. A header value
// holding CR, LF or NUL is refused before connecting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parlox::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;      // the content, for a text field or an in-memory file part
  std::string filename;   // set for a file part
  std::string file_path;  // when set, the content is streamed from this file
  std::string content_type;

  static FormPart Field(std::string name, std::string value) {
    return FormPart{std::move(name), std::move(value), "", "", ""};
  }
  // A file part with in-memory content.
  static FormPart Bytes(std::string name, std::string filename, std::string data,
                        std::string content_type = "application/octet-stream") {
    return FormPart{std::move(name), std::move(data), std::move(filename), "", std::move(content_type)};
  }
  // A file part read from disk while the request is sent.
  static FormPart File(std::string name, std::string filename, std::string path,
                       std::string content_type = "application/octet-stream") {
    return FormPart{std::move(name), "", std::move(filename), std::move(path), std::move(content_type)};
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;            // sent when not empty (or when method is POST/PUT/PATCH)
  std::vector<FormPart> form;  // when not empty, a multipart/form-data body (body is ignored)
  // When set, the body is this file's content, read while the request is sent
  // and sent without a declared length (chunked); body and form are ignored.
  std::string body_file;
};

struct Response {
  int status = 0;
  Headers headers;  // names as sent
  std::string body;
  bool truncated = false;  // the body was longer than the cap

  // First value of a header (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // A PEM file of extra trusted CAs (tests); the system store is used too.
  std::string extra_ca_file;
  // Overall limit per request; zero means none (only the context bounds it).
  std::chrono::milliseconds timeout{0};
  // Open a new connection for every request and keep none alive.
  bool fresh_connections = false;
  // Connect limit; zero is libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Redirects a GET or HEAD follows; 0 follows none. Every hop is checked as
  // the first address is and by CheckRedirect; headers are dropped when a hop
  // changes host. One more redirect than this fails.
  int max_redirects = 0;
  // Every address and every redirect hop passes CheckSecureURL (https, or
  // plain http to loopback only), not just CheckURL.
  bool secure_only = false;
  // The transfer fails with kErrStalled once no byte has moved either way
  // (request or answer) for this long; zero means no such guard. Unlike
  // `timeout`, a slow transfer that keeps moving is never cut.
  std::chrono::milliseconds stall_timeout{0};
  // The wait between the request's last byte and the answer's first is the
  // service's work on the request (a recording transcribed in one request),
  // not a stall: the stall guard watches only the sending and the answer.
  bool answer_after_work = false;
  // With answer_after_work: that work may last this long, then the transfer
  // fails with kErrNoAnswer; zero bounds it by the context alone.
  std::chrono::milliseconds work_timeout{0};
};

// An answer whose body is read on demand (the transfer runs on the caller's
// thread while it reads).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual int Status() const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  // Next line without its "\n" (and a "\r" before it); nullopt at the end of
  // the body. A line longer than max_line fails with kErrLineTooLong.
  virtual Result<std::optional<std::string>> ReadLine(size_t max_line) = 0;
  // Up to max_bytes of what is left; `truncated` tells whether more was there.
  virtual Result<std::string> ReadAll(size_t max_bytes, bool* truncated = nullptr) = 0;
  // Up to max_bytes, as soon as any byte is there; empty at the end of the body.
  virtual Result<std::string> ReadSome(size_t max_bytes) = 0;
};

// Payload of a request's error when the request ended (its limit, its
// context) before the name it looks up first, the service's or the proxy's,
// was resolved: a name server that does not answer.
struct Unresolved {
  std::string host;
};

// Payload of a request's error when the request never left this computer
// (its name did not resolve, no connection opened, the TLS handshake or the
// proxy's tunnel failed): the service cannot have acted on it.
struct NotSent {};

inline const Error kErrLineTooLong = Error::Fixed("line too long");
inline const Error kErrInsecureURL = Error::Fixed("plain http is allowed only to loopback hosts");
inline const Error kErrStalled = Error::Fixed("http: no data moved within the stall limit");
inline const Error kErrNoAnswer = Error::Fixed("http: no answer within the work limit");
inline const Error kErrBadHeaderValue = Error::Fixed("header value holds a line break or NUL");

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  const ClientOptions& Options() const { return opts_; }

  // Sends the request and reads at most max_body bytes of the answer.
  Result<Response> Do(const Ctx& ctx, const Request& req, size_t max_body = kDefaultMaxBody) const;
  // Sends the request and gives the answer once its headers have arrived.
  Result<std::unique_ptr<BodyReader>> Open(const Ctx& ctx, const Request& req) const;

  static constexpr size_t kDefaultMaxBody = 64u << 20;

 private:
  ClientOptions opts_;
};

// The process-wide client: no overall time limit.
const Client& DefaultClient();

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);
// Checks that the address parses with a scheme of http, https, ws or wss and a host.
Status CheckURL(std::string_view url);
// CheckURL, and plain http or ws only to loopback hosts (kErrInsecureURL):
// for addresses whose answers must not be changed on the way (the cloud
// service, the update feed and its downloads).
Status CheckSecureURL(std::string_view url);
// Whether a redirect from `from` to `to` (an absolute address) may be
// followed: `to` passes CheckURL with an http or https scheme, never goes from
// https to http, and never from a host that is not loopback to one that is.
Status CheckRedirect(std::string_view from, std::string_view to);
// Refuses a header whose value holds CR, LF or NUL (a pasted key with a line
// break would otherwise add headers of its own). The error names the header,
// never its value.
Status CheckHeaders(const Headers& headers);
// A web page given in place of a service's answer: a guest network's or a
// web filter's sign-in page, a gateway's error page. It is HTML by its
// Content-Type, or by how its body begins: "<!DOCTYPE html", "<html", "<head",
// "<body" or "<title" in any letter case, after blanks, comments and an XML
// prolog. A body that begins as JSON ("{" or "[") is never a page, whatever
// its Content-Type says.
struct WebPage {
  // Without markup: tags inside it dropped, character references decoded,
  // white space collapsed, at most 100 characters; empty when it has none.
  std::string title;
  // The title asks to sign in or log in.
  bool sign_in = false;
};
std::optional<WebPage> AsWebPage(std::string_view content_type, std::string_view body);
std::optional<WebPage> AsWebPage(const Response& resp);

// Payload of the error of a web page that answered in place of a service.
struct PageAnswered {
  std::string service;
  std::string title;
};
// Names the page that answered in place of `service` (its name as the user
// knows it: "Deepgram", "Parlox Cloud"): "a sign-in page answered instead of
// Deepgram: \"Acme Guest Wi-Fi - Sign in\"", "a web page answered instead of
// Deepgram: \"<title>\"" for another page, "a web page answered instead of
// Deepgram" for a page without a title. Nothing else of the page is kept.
Error PageInstead(const WebPage& page, std::string_view service);
// Fails with PageInstead when the answer is a web page: a service whose API
// answers in JSON never gives one as its answer.
Status NotAPage(const Response& resp, std::string_view service);

// What an answer that is not the service's own said, in a few words for a
// message: a redirect names where it sends ("sending to \"…\""), a web page
// (AsWebPage) its title ("an HTML page titled \"…\""), never its markup;
// other text is trimmed and cut at max_bytes.
std::string AnswerText(const Response& resp, size_t max_bytes = 300);
// The same for a body and its Content-Type alone (no redirect is told).
std::string AnswerText(std::string_view content_type, std::string_view body, size_t max_bytes = 300);
// Escapes a query value (RFC 3986 unreserved kept, space as %20).
std::string QueryEscape(std::string_view s);

}  // namespace parlox::base::http
