#include "config/json.h"

#include <optional>

#include "config/fields.h"

namespace parlox::config {

namespace {

struct JsonWriter {
  base::Json* obj;

  void Text(const char* key, std::string& s, bool = false) { (*obj)[key] = s; }
  void Bool(const char* key, bool& b) { (*obj)[key] = b; }
  void Int(const char* key, int64_t& v) { (*obj)[key] = v; }
  void List(const char* key, std::vector<std::string>& items, bool) {
    base::Json a = base::Json::array();
    for (const auto& s : items) a.push_back(s);
    (*obj)[key] = std::move(a);
  }
  template <class F>
  void Block(const char* key, bool omit, F&& fn) {
    if (omit) return;
    base::Json m = base::Json::object();
    JsonWriter inner{&m};
    fn(inner);
    (*obj)[key] = std::move(m);
  }
};

struct JsonReader {
  const base::Json* obj;
  std::string path;
  std::optional<base::Error>* err;

  const base::Json* Find(const char* key) const {
    if (!obj) return nullptr;
    const base::Json* m = base::JsonMember(*obj, key);
    return (m && !m->is_null()) ? m : nullptr;
  }
  void Fail(const char* key, std::string_view want) const {
    if (!*err) *err = base::Errorf("config: {}{}: expected {}", path, key, want);
  }
  void Text(const char* key, std::string& s, bool = false) const {
    const base::Json* m = Find(key);
    if (!m) return;
    if (!m->is_string()) return Fail(key, "a string");
    s = m->get<std::string>();
  }
  void Bool(const char* key, bool& b) const {
    const base::Json* m = Find(key);
    if (!m) return;
    if (!m->is_boolean()) return Fail(key, "a boolean");
    b = m->get<bool>();
  }
  void Int(const char* key, int64_t& v) const {
    const base::Json* m = Find(key);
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
    const base::Json* m = Find(key);
    if (!m) return;
    if (!m->is_array()) return Fail(key, "a list of strings");
    std::vector<std::string> out;
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail(key, "a list of strings");
      out.push_back(e.get<std::string>());
    }
    items = std::move(out);
  }
  template <class F>
  void Block(const char* key, bool, F&& fn) const {
    const base::Json* m = Find(key);
    if (!m) return;
    if (!m->is_object()) return Fail(key, "an object");
    JsonReader inner{m, path + key + ".", err};
    fn(inner);
  }
};

}  // namespace

base::Json ToJson(const Config& cfg) {
  Config copy = cfg;
  base::Json j = base::Json::object();
  JsonWriter w{&j};
  internal::VisitConfig(w, copy);
  return j;
}

base::Json ToJson(const LLMResolved& r) {
  base::Json j = base::Json::object();
  j["base_url"] = r.base_url;
  j["fast_model"] = r.fast_model;
  j["strong_model"] = r.strong_model;
  return j;
}

base::Status MergeJson(Config& cfg, const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("config: expected an object"));
  Config copy = cfg;
  std::optional<base::Error> err;
  JsonReader r{&j, "", &err};
  internal::VisitConfig(r, copy);
  if (err) return base::Fail(*err);
  cfg = std::move(copy);
  return base::Ok();
}

}  // namespace parlox::config
