// JSON answers and JSON request bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpd/http.h"

namespace parlox::httpd {

// JSON request bodies whose value does not end within this many bytes are
// refused as too large.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// Sets Content-Type "application/json", writes the status, then the value as
// compact JSON and a line feed. A write failure is ignored.
void WriteJSON(ResponseWriter& w, int status, const base::JSON& v);

// Reads one JSON value from the body and stops reading where it ends (what
// follows is not read). The value must end within `limit` bytes and be an
// object (a bare null counts as an empty object). A value that has not ended
// once `limit` bytes are read: kErrJSONTooLarge (also kErrBodyTooLarge); any
// other failure: the fixed error kErrBadJSON ("bad json").
inline const base::Error kErrBadJSON = base::Error::Fixed("bad json");
inline const base::Error kErrJSONTooLarge =
    base::Error::WithCause("bad json: the body is larger than the limit", kErrBodyTooLarge);
base::Result<base::JSON> ReadJSONObject(Request& r, size_t limit = kMaxJSONBody);

// Typed members of a decoded body. A missing or null member gives nullopt; a
// member of the wrong type marks the body as bad (Ok() false).
class BodyFields {
 public:
  explicit BodyFields(const base::JSON& obj) : obj_(obj) {}
  std::optional<std::string> Str(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  std::optional<std::vector<std::string>> StrList(std::string_view key);
  std::optional<std::map<std::string, std::string>> StrMap(std::string_view key);
  // The raw member (nullptr when missing or null).
  const base::JSON* Raw(std::string_view key) const;
  bool Ok() const { return ok_; }
  void Fail() { ok_ = false; }

 private:
  const base::JSON& obj_;
  bool ok_ = true;
};

}  // namespace parlox::httpd
