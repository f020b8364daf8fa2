/*
 * Converts the settings document to and from JSON by running the shared key visitor with a writer
 * that builds nested objects or a reader that copies present members over the document. The
 * readers of all blocks share one error slot that holds only the first failure. Merging reads into
 * a copy, so a failed read leaves the caller's document unchanged.
 */
#include "config/json.h"

#include <optional>

#include "config/fields.h"

namespace parlox::config {

namespace {

struct JSONWriter {
  base::JSON* obj;

  void Text(const char* key, std::string& s, bool = false) { (*obj)[key] = s; }
  void Bool(const char* key, bool& b) { (*obj)[key] = b; }
  void Int(const char* key, int64_t& v) { (*obj)[key] = v; }
  void List(const char* key, std::vector<std::string>& items, bool) {
    base::JSON a = base::JSON::array();
    for (const auto& s : items) a.push_back(s);
    (*obj)[key] = std::move(a);
  }
  template <class F>
  void Block(const char* key, bool omit, F&& fn) {
    if (omit) return;
    base::JSON m = base::JSON::object();
    JSONWriter inner{&m};
    fn(inner);
    (*obj)[key] = std::move(m);
  }
};

struct JSONReader {
  const base::JSON* obj;
  std::string path;
  // Shared by every nested reader; Fail sets it only when empty, so a later mismatch never
  // replaces the first one reported.
  std::optional<base::Error>* err;

  const base::JSON* Find(const char* key) const {
    if (!obj) return nullptr;
    const base::JSON* m = base::JSONMember(*obj, key);
    return (m && !m->is_null()) ? m : nullptr;
  }
  void Fail(const char* key, std::string_view want) const {
    // path holds the dotted prefix of the enclosing blocks: a bad port inside mcp.http reports
    // "config: mcp.http.port: expected an integer".
    if (!*err) *err = base::Errorf("config: {}{}: expected {}", path, key, want);
  }
  void Text(const char* key, std::string& s, bool = false) const {
    const base::JSON* m = Find(key);
    if (!m) return;
    if (!m->is_string()) return Fail(key, "a string");
    s = m->get<std::string>();
  }
  void Bool(const char* key, bool& b) const {
    const base::JSON* m = Find(key);
    if (!m) return;
    if (!m->is_boolean()) return Fail(key, "a boolean");
    b = m->get<bool>();
  }
  void Int(const char* key, int64_t& v) const {
    const base::JSON* m = Find(key);
    if (!m) return;
    if (m->is_number_integer()) {
      v = m->get<int64_t>();
    } else if (m->is_number_float() &&
               m->get<double>() == static_cast<double>(static_cast<int64_t>(m->get<double>()))) {
      v = static_cast<int64_t>(m->get<double>());
    } else {
      Fail(key, "an integer");
    }
  }
  void List(const char* key, std::vector<std::string>& items, bool) const {
    const base::JSON* m = Find(key);
    if (!m) return;
    if (!m->is_array()) return Fail(key, "a list of strings");
    // Items are gathered apart, so a list with a non-string element leaves the current list as it
    // was.
    std::vector<std::string> out;
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail(key, "a list of strings");
      out.push_back(e.get<std::string>());
    }
    items = std::move(out);
  }
  template <class F>
  void Block(const char* key, bool, F&& fn) const {
    const base::JSON* m = Find(key);
    if (!m) return;
    if (!m->is_object()) return Fail(key, "an object");
    JSONReader inner{m, path + key + ".", err};
    fn(inner);
  }
};

}  // namespace

base::JSON ToJSON(const Config& cfg) {
  // The visitor takes a mutable document because VisitChoice reassigns each choice, so a copy
  // keeps the const input untouched.
  Config copy = cfg;
  base::JSON j = base::JSON::object();
  JSONWriter w{&j};
  internal::VisitConfig(w, copy);
  return j;
}

base::JSON ToJSON(const LLMResolved& r) {
  base::JSON j = base::JSON::object();
  j["base_url"] = r.base_url;
  j["fast_model"] = r.fast_model;
  j["strong_model"] = r.strong_model;
  return j;
}

base::Status MergeJSON(Config& cfg, const base::JSON& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("config: expected an object"));
  Config copy = cfg;
  std::optional<base::Error> err;
  JSONReader r{&j, "", &err};
  internal::VisitConfig(r, copy);
  if (err) return base::Fail(*err);
  cfg = std::move(copy);
  return base::Ok();
}

}  // namespace parlox::config
