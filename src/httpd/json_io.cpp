/*
 * Reads one JSON object from a request body and gives typed access to its members. ReadJSONObject
 * pulls the body in chunks, feeding each into ValueScanner, which follows bracket depth to find
 * where the first object or array ends, so reading stops there and only that prefix is parsed.
 * BodyFields then reads members by type, and any wrong type clears ok_ for good.
 */
#include "httpd/json_io.h"

#include "httpd/answer.h"

namespace parlox::httpd {

// The same answer as a handler's Answer gives.
void WriteJSON(ResponseWriter& w, int status, const base::JSON& v) { Answer::JSON(status, v).WriteTo(w); }

namespace {

// Follows a JSON text chunk by chunk far enough to know where its first value ends.
struct ValueScanner {
  bool started = false, scalar = false, done = false;
  base::JSONScanner json;
  size_t end = 0;  // bytes of the value, once done

  // Feeds bytes starting at absolute offset `base`.
  void Feed(std::string_view s, size_t base) {
    for (size_t i = 0; i < s.size() && !done; ++i) {
      char c = s[i];
      if (!started) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        started = true;
        // A first byte other than '{' or '[' stops scanning; ReadJSONObject then reads to the end
        // of the body or the limit, and the parser decides.
        if (c != '{' && c != '[') {
          scalar = true;  // read to the end (or the limit) and let the parser judge
          return;
        }
      }
      if (scalar) return;
      json.Feed(c);
      // Depth back at 0 closes the value; end is absolute, so for the body `{"a":1} x` the '}' at
      // i=6 gives end=7.
      if (json.Depth() == 0) {
        done = true;
        end = base + i + 1;
      }
    }
  }
};

}  // namespace

base::Result<base::JSON> ReadJSONObject(Request& r, size_t limit) {
  BodyReader* body = r.Body();
  std::string buf;
  ValueScanner sc;
  char chunk[16384];
  bool eof = false;
  while (!sc.done) {
    size_t want = sizeof chunk;
    if (buf.size() >= limit) break;  // the value did not end within the limit
    // Capping each read keeps buf at most `limit` bytes, so reaching the limit is detected by
    // size.
    want = std::min(want, limit - buf.size());
    auto n = body->Read(chunk, want);
    if (!n) return base::Fail(kErrBadJSON);
    if (*n == 0) {
      eof = true;
      break;
    }
    size_t base = buf.size();
    buf.append(chunk, *n);
    sc.Feed(std::string_view(chunk, *n), base);
  }
  // Only an unfinished value that filled the limit is "too large"; an unfinished one cut short by
  // the end of the body is bad JSON.
  if (!sc.done && !eof && buf.size() >= limit) return base::Fail(kErrJSONTooLarge);
  // A scalar is only parsed once the whole body has been read.
  if (!sc.done && !(eof && sc.scalar)) return base::Fail(kErrBadJSON);
  std::string_view text = buf;
  if (sc.done) text = text.substr(0, sc.end);
  auto v = base::ParseJSONPrefix(text);
  if (!v) return base::Fail(kErrBadJSON);
  if (v->is_null()) return base::JSON::object();
  if (!v->is_object()) return base::Fail(kErrBadJSON);
  return std::move(*v);
}

const base::JSON* BodyFields::Raw(std::string_view key) const {
  const base::JSON* m = base::JSONMember(obj_, key);
  if (!m || m->is_null()) return nullptr;
  return m;
}

std::optional<std::string> BodyFields::Str(std::string_view key) {
  const base::JSON* m = Raw(key);
  if (!m) return std::nullopt;
  if (!m->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::optional<bool> BodyFields::Bool(std::string_view key) {
  const base::JSON* m = Raw(key);
  if (!m) return std::nullopt;
  if (!m->is_boolean()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->get<bool>();
}

std::optional<std::vector<std::string>> BodyFields::StrList(std::string_view key) {
  const base::JSON* m = Raw(key);
  if (!m) return std::nullopt;
  if (!m->is_array()) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *m) {
    // Null elements become empty strings, as null map values do below.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      ok_ = false;
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> BodyFields::StrMap(std::string_view key) {
  const base::JSON* m = Raw(key);
  if (!m) return std::nullopt;
  if (!m->is_object()) {
    ok_ = false;
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m->items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      ok_ = false;
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace parlox::httpd
