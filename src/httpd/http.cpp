/*
 * Implements the request and response values used both by the server and by in-process calls.
 * These are a case-insensitive header list, body readers over a string or capped at a byte count,
 * percent decoding and query parsing, and path and query extraction from the target. Recorder is a
 * ResponseWriter that keeps the answer in memory. Call runs a handler against a Recorder and
 * returns the recorded Response, so a handler can be invoked without a socket.
 */
#include "httpd/http.h"

#include <algorithm>
#include <cstring>

#include "base/unicode.h"
#include "base/url.h"

namespace parlox::httpd {

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // Returns the first matching field; a missing header and an empty value both give "", so Has
  // tells them apart.
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Removes every field of that name in any case, then appends, so the field moves to the end of the
// list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Duplicates are kept, and Values returns them in insertion order.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

// ---- Bodies ----

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // Each read is capped by chunk_ as well as by n; at the end k is 0, which readers take as end of
  // body.
  size_t k = std::min({n, data_.size() - pos_, chunk_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<size_t> LimitedBody::Read(char* buf, size_t n) {
  // Once the cap is spent it returns 0 without touching the inner reader, so bytes past the limit
  // stay unread; a failed read leaves left_ unchanged.
  if (left_ == 0) return size_t{0};
  auto r = inner_->Read(buf, std::min(n, left_));
  if (r) left_ -= *r;
  return r;
}

base::Result<std::string> ReadAll(BodyReader* body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = PARLOX_TRY(body->Read(buf, sizeof buf));
    if (r == 0) return out;
    // Checked before appending: with limit 10, reads of 8 then 4 fail, while a total of exactly 10
    // is accepted.
    if (out.size() + r > limit) return base::Fail(kErrBodyTooLarge);
    out.append(buf, r);
  }
}

// ---- Query and escapes ----

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two following characters: "a%4" fails, and "%41" decodes to 4*16+1 = 65.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// '/' is left unencoded so path separators survive.
std::string PercentEncodePath(std::string_view s) { return base::PercentEncode(s, "-._~/:@!$&'()*+,;="); }

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pairs from "a=1&&b=2" and any pair containing ';' are dropped whole.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true);
    // A key without '=' gets an empty value: "flag" gives ("flag", "").
    auto val = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(part.substr(eq + 1), true);
    if (!key || !val) continue;  // a malformed pair is skipped
    q.pairs_.emplace_back(std::move(*key), std::move(*val));
  }
  return q;
}

std::optional<std::string> Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // Keys compare case-sensitively, and the first of duplicate keys wins.
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Request ----

std::string Request::RawPath() const {
  std::string_view t = target;
  // An absolute-form target ("http://host/path") keeps only its path.
  if (!t.starts_with("/")) {
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view{"/"} : t.substr(slash);
    }
  }
  t = t.substr(0, t.find('?'));
  t = t.substr(0, t.find('#'));
  // A target such as "?a=1" yields "/".
  if (t.empty()) return "/";
  return std::string(t);
}

std::string Request::Path() const {
  std::string raw = RawPath();
  // A malformed escape such as "/a%zz" falls back to the raw path.
  return PercentDecode(raw).value_or(raw);
}

std::string Request::RawQuery() const {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

BodyReader* Request::Body() {
  // Created on first use, so a handler never gets a null body.
  if (!body) body = std::make_shared<StringBody>("");
  return body.get();
}

// ---- Recorder and in-process calls ----

void Recorder::WriteHeader(int status) {
  // Only the first call counts, and the header fields are copied here, so later changes to
  // Header() are not recorded.
  if (wrote_) return;
  wrote_ = true;
  resp_.status = status;
  resp_.headers = header_;
}

bool Recorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  resp_.body.append(data);
  return true;
}

bool Recorder::Flush() {
  if (!wrote_) WriteHeader(200);
  ++resp_.flushes;
  // on_flush_ receives only the bytes written since the last flush.
  if (on_flush_ && flushed_ < resp_.body.size()) on_flush_(std::string_view(resp_.body).substr(flushed_));
  flushed_ = resp_.body.size();
  return true;
}

Response Recorder::Take() {
  if (!wrote_) WriteHeader(200);
  // Delivers any unflushed tail before the response is moved out.
  if (on_flush_ && flushed_ < resp_.body.size()) on_flush_(std::string_view(resp_.body).substr(flushed_));
  flushed_ = resp_.body.size();
  return std::move(resp_);
}

Response Call(const Handler& handler, Request req) {
  Recorder rec;
  handler(rec, req);
  Response r = rec.Take();
  // The handler may write a body for HEAD; it is cleared here, as a HEAD answer carries none.
  if (req.method == "HEAD") r.body.clear();
  return r;
}

Response Call(const Handler& handler, std::string method, std::string target, std::string body, Headers headers,
              base::Ctx ctx) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::make_shared<StringBody>(std::move(body));
  req.ctx = std::move(ctx);
  return Call(handler, std::move(req));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed yield an empty reason phrase.
    default: return "";
  }
}

}  // namespace parlox::httpd
