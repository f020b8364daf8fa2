/*
 * Builds HTTP answers and the errors that become them. An Answer holds a status, headers and one
 * of three bodies: an owned string, string views kept alive by a shared owner, or a callback that
 * writes the body itself; WriteTo sends headers, then the status, then that body. A Refusal is an
 * error payload with status, message, optional code and extra JSON fields, carried inside a typed
 * base::Error by Refuse, found again by RefusalOf and rendered as a JSON answer by Answer::Of.
 */
#include "httpd/answer.h"

#include "base/fs.h"

namespace parlox::httpd {

Answer Answer::JSON(int status, const base::JSON& v) {
  std::string out = base::DumpJSON(v);
  out.push_back('\n');
  // The rvalue overloads of Set and AsJSON let a temporary be configured and returned in one
  // expression.
  return Bytes(status, std::move(out)).AsJSON();
}

Answer Answer::Of(const Refusal& r) { return JSON(r.status, r.Body()); }

Answer Answer::Empty(int status) { return Answer(status); }

Answer Answer::Bytes(int status, std::string body) {
  Answer a(status);
  a.body_ = std::move(body);
  return a;
}

// The views in pieces must point into memory that keep owns, so they stay valid until WriteTo runs
// after this call returns.
Answer Answer::Pieces(int status, std::shared_ptr<const void> keep, std::vector<std::string_view> pieces) {
  Answer a(status);
  a.keep_ = std::move(keep);
  a.pieces_ = std::move(pieces);
  return a;
}

Answer Answer::Stream(int status, std::function<void(ResponseWriter&)> body) {
  Answer a(status);
  a.stream_ = std::move(body);
  return a;
}

Answer& Answer::Set(std::string_view name, std::string_view value) & {
  headers_.Set(name, value);
  return *this;
}

Answer&& Answer::Set(std::string_view name, std::string_view value) && {
  headers_.Set(name, value);
  return std::move(*this);
}

Answer& Answer::AsJSON() & { return Set("Content-Type", "application/json"); }

Answer&& Answer::AsJSON() && {
  AsJSON();
  return std::move(*this);
}

void Answer::WriteTo(ResponseWriter& w) const {
  for (const auto& [name, value] : headers_.All()) w.Header().Set(name, value);
  w.WriteHeader(status_);
  // A stream body takes over writing and skips body_ and pieces_; headers and status are already
  // sent by then.
  if (stream_) return stream_(w);
  if (!body_.empty()) w.Write(body_);
  for (std::string_view piece : pieces_) w.Write(piece);
}

base::JSON Refusal::Body() const {
  base::JSON j = base::JSON::object();
  j["error"] = message;
  if (!code.empty()) j["code"] = code;
  if (extra.is_object()) {
    // Extra fields are copied last, so a key named "error" or "code" in extra overwrites the
    // fields set above.
    for (const auto& [k, v] : extra.items()) j[k] = v;
  }
  return j;
}

base::Error Refuse(Refusal r) {
  // The message is copied before r is moved into the error, which takes it as its text.
  std::string text = r.message;
  return base::Error::Typed(std::move(r), std::move(text));
}

// Error texts often name a file (an operating-system error carries its path);
// an answer names only the file, never where this machine keeps it.
base::Error Refuse(int status, std::string_view message) {
  return Refuse(Refusal{status, base::fs::HideLocalPaths(message), "", nullptr});
}

base::Error Refuse(int status, std::string_view message, std::string_view code) {
  return Refuse(Refusal{status, base::fs::HideLocalPaths(message), std::string(code), nullptr});
}

const Refusal* RefusalOf(const base::Error& err) { return base::AsError<Refusal>(err); }

}  // namespace parlox::httpd
