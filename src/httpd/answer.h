// What a handler answers, as a value: a handler written as
// `base::Result<Answer>(Request&)` gives its answer or an error, and one
// adapter writes either to the ResponseWriter. Errors carry their answer as a
// typed payload (Refusal), so `PARLOX_TRY` passes any error up through a
// handler and a refusal made deep in a step reaches the client as it is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpd/http.h"

namespace parlox::httpd {

struct Refusal;

class Answer {
 public:
  // The value as compact JSON and a line feed, Content-Type application/json.
  static Answer JSON(int status, const base::JSON& v);
  // The refusal's JSON object with its status.
  static Answer Of(const Refusal& r);
  // A status without a body (204).
  static Answer Empty(int status);
  // A body held whole.
  static Answer Bytes(int status, std::string body);
  // A body written piece by piece from bytes that `keep` holds alive: a
  // large piece goes out from those bytes, never from a copy.
  static Answer Pieces(int status, std::shared_ptr<const void> keep, std::vector<std::string_view> pieces);
  // A body the function writes itself after the head, flushing as it goes
  // (progress lines); it runs while the request is still being served.
  static Answer Stream(int status, std::function<void(ResponseWriter&)> body);

  // Sets a header field (replacing one of the same name), in this order.
  Answer& Set(std::string_view name, std::string_view value) &;
  Answer&& Set(std::string_view name, std::string_view value) &&;
  // Marks a body that already holds JSON text as JSON (Content-Type
  // application/json), as JSON() does.
  Answer& AsJSON() &;
  Answer&& AsJSON() &&;

  int Status() const { return status_; }
  const Headers& HeaderFields() const { return headers_; }

  // Sets the header fields, sends the status, then writes the body.
  void WriteTo(ResponseWriter& w) const;

 private:
  explicit Answer(int status) : status_(status) {}
  int status_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const void> keep_;
  std::vector<std::string_view> pieces_;
  std::function<void(ResponseWriter&)> stream_;
};

// An error answered as a JSON object: "error" the message, then "code" when
// set, then the extra members in their order (kind, retry_after, challenge,
// reason, count, meeting_id, ...).
struct Refusal {
  int status = 500;
  std::string message;
  std::string code;
  base::JSON extra;  // an object, or null for none

  base::JSON Body() const;
};

// An error carrying the refusal; its text is the message.
base::Error Refuse(Refusal r);
// {"error": message} with every local path in the message shortened.
base::Error Refuse(int status, std::string_view message);
// {"error": message, "code": code}, paths shortened.
base::Error Refuse(int status, std::string_view message, std::string_view code);
// The refusal an error carries (also when wrapped), or nullptr.
const Refusal* RefusalOf(const base::Error& err);

// The result with its error replaced by what `to` makes of it (the value,
// or nothing for a Status, kept): `PARLOX_TRY(MapError(store.Get(id), RefineError))`.
template <class T, class F>
std::expected<T, base::Error> MapError(std::expected<T, base::Error> r, F&& to) {
  if (!r) return base::Fail(to(r.error()));
  return r;
}

}  // namespace parlox::httpd
