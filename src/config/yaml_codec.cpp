// config.yaml as YAML: the writer and the reader over the defaults, with the
// migrations of old layouts.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/fields.h"

namespace parlox::config {

namespace {

using base::YamlNode;

struct YamlWriter {
  YamlNode* node;

  void Text(const char* key, std::string& s, bool omit_empty = false) {
    if (omit_empty && s.empty()) return;
    node->Add(key, YamlNode::Str(s));
  }
  void Bool(const char* key, bool& b) { node->Add(key, YamlNode::Bool(b)); }
  void Int(const char* key, int64_t& v) { node->Add(key, YamlNode::Int(v)); }
  void List(const char* key, std::vector<std::string>& items, bool omit_empty) {
    if (omit_empty && items.empty()) return;
    YamlNode seq = YamlNode::Seq();
    for (const auto& s : items) seq.Push(YamlNode::Str(s));
    node->Add(key, std::move(seq));
  }
  template <class F>
  void Block(const char* key, bool omit, F&& fn) {
    if (omit) return;
    YamlNode m = YamlNode::Map();
    YamlWriter inner{&m};
    fn(inner);
    node->Add(key, std::move(m));
  }
};

// Reads keys present in the document over the values already there. A null
// value keeps a text, flag, number or block as it was and empties a list (as
// the program has always read its settings); a value of the wrong kind is an
// error.
struct YamlReader {
  const YamlNode* node;
  std::optional<base::Error>* err;

  const YamlNode* Find(const char* key) const { return node ? node->Get(key) : nullptr; }
  void Fail(base::Error e) const {
    if (!*err) *err = std::move(e);
  }

  void Text(const char* key, std::string& s, bool = false) const {
    const YamlNode* n = Find(key);
    if (!n || n->IsNull()) return;
    if (!n->IsScalar()) return Fail(n->Errorf(fmt::format("cannot read {} as text", key)));
    auto v = n->AsText();
    if (!v) return Fail(v.error());
    s = std::move(*v);
  }
  void Bool(const char* key, bool& b) const {
    const YamlNode* n = Find(key);
    if (!n || n->IsNull()) return;
    if (n->IsScalar()) {
      if (auto v = n->AsBool()) {
        b = *v;
        return;
      }
      // The YAML 1.1 words, accepted for flags.
      static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      for (auto w : kTrue) {
        if (n->Value() == w) {
          b = true;
          return;
        }
      }
      for (auto w : kFalse) {
        if (n->Value() == w) {
          b = false;
          return;
        }
      }
    }
    Fail(n->Errorf(fmt::format("cannot read {} as a boolean", key)));
  }
  void Int(const char* key, int64_t& v) const {
    const YamlNode* n = Find(key);
    if (!n || n->IsNull()) return;
    if (!n->IsScalar()) return Fail(n->Errorf(fmt::format("cannot read {} as an integer", key)));
    auto r = n->AsInt();
    if (!r) return Fail(r.error());
    v = *r;
  }
  void List(const char* key, std::vector<std::string>& items, bool) const {
    const YamlNode* n = Find(key);
    if (!n) return;
    if (n->IsNull()) {
      items.clear();
      return;
    }
    if (!n->IsSequence()) return Fail(n->Errorf(fmt::format("cannot read {} as a list", key)));
    auto r = n->AsTextList();
    if (!r) return Fail(r.error());
    items = std::move(*r);
  }
  template <class F>
  void Block(const char* key, bool, F&& fn) const {
    const YamlNode* n = Find(key);
    if (!n || n->IsNull()) return;
    if (!n->IsMapping()) return Fail(n->Errorf(fmt::format("cannot read {} as a mapping", key)));
    YamlReader inner{n, err};
    fn(inner);
  }
};

// The keys the document has a place for, at the top and in each block.
struct KnownKeys {
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, KnownKeys>> blocks;

  bool Has(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
  const KnownKeys* Block(std::string_view key) const {
    for (const auto& [k, b] : blocks) {
      if (k == key) return &b;
    }
    return nullptr;
  }
};

struct KeyLister {
  KnownKeys* known;

  void Text(const char* key, std::string&, bool = false) { known->keys.emplace_back(key); }
  void Bool(const char* key, bool&) { known->keys.emplace_back(key); }
  void Int(const char* key, int64_t&) { known->keys.emplace_back(key); }
  void List(const char* key, std::vector<std::string>&, bool) { known->keys.emplace_back(key); }
  template <class F>
  void Block(const char* key, bool, F&& fn) {
    known->keys.emplace_back(key);
    KeyLister inner{&known->blocks.emplace_back(key, KnownKeys{}).second};
    fn(inner);
  }
};

const KnownKeys& Known() {
  static const KnownKeys* const kKnown = [] {
    auto* k = new KnownKeys;
    Config c;
    KeyLister lister{k};
    internal::VisitConfig(lister, c);
    return k;
  }();
  return *kKnown;
}

// Adds to `out` (a mapping the writer built) the entries of `kept` (the same
// mapping in the replaced file) whose keys the document does not know, and
// does the same inside each known block that both hold as mappings. An
// unknown key given twice keeps its last value, where the first one stood.
void KeepUnknownKeys(YamlNode& out, const YamlNode& kept, const KnownKeys& known) {
  for (const auto& [key, value] : kept.Entries()) {
    if (!known.Has(key)) {
      auto& entries = out.MutableEntries();
      auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
      if (same != entries.end()) {
        same->second = value;
      } else {
        out.Add(key, value);
      }
      continue;
    }
    const KnownKeys* block = known.Block(key);
    if (!block || !value.IsMapping()) continue;
    for (auto& [out_key, out_value] : out.MutableEntries()) {
      if (out_key == key && out_value.IsMapping()) KeepUnknownKeys(out_value, value, *block);
    }
  }
}

// Moves the old summary.openai block into llm.
void MigrateSummaryOpenAI(Config& c) {
  OpenAICompatConfig legacy = std::move(c.summary.openai);
  c.summary.openai = {};
  if (legacy.base_url.empty() || !c.llm.preset.Empty() || !c.llm.base_url.empty()) return;
  c.llm = LLMConfig{};
  c.llm.preset = LLMPreset::kCustom;
  c.llm.base_url = legacy.base_url;
  c.llm.api_key = legacy.api_key;
  c.llm.fast_model = legacy.model;
  c.llm.strong_model = legacy.model;

  std::string_view url = legacy.base_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string prefix = std::string(kCloudflareAPIBase) + "/client/v4/accounts/";
  if (!base::HasPrefix(url, prefix)) return;
  std::string_view rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || rest.substr(slash) != "/ai/v1") return;
  c.llm.preset = LLMPreset::kCloudflare;
  c.llm.base_url.clear();
  c.llm.account_id = std::string(rest.substr(0, slash));
}

}  // namespace

base::Result<std::string> Encode(const Config& cfg, std::string_view kept_from) {
  Config copy = cfg;
  YamlNode root = YamlNode::Map();
  YamlWriter w{&root};
  internal::VisitConfig(w, copy);
  if (!kept_from.empty()) {
    if (auto kept = base::ParseYaml(kept_from); kept && kept->IsMapping()) KeepUnknownKeys(root, *kept, Known());
  }
  return base::EmitYaml(root);
}

base::Result<Config> Parse(std::string_view yaml_text) {
  Config c = Defaults();
  auto doc = PARLOX_TRY(base::ParseYaml(yaml_text));
  if (!doc.IsNull() && !doc.IsMapping()) {
    return base::Fail(doc.Errorf("cannot read the settings: the document is not a mapping"));
  }
  std::optional<base::Error> err;
  YamlReader r{doc.IsMapping() ? &doc : nullptr, &err};
  internal::VisitConfig(r, c);
  if (err) return base::Fail(*err);

  const bool has_setup = doc.IsMapping() && doc.Get("setup") != nullptr;
  if (c.setup.Empty() && !has_setup) c.setup = Setup::kCustom;
  if (c.translate.provider.Empty()) c.translate.provider = kDefaultTranslateProvider;
  MigrateSummaryOpenAI(c);
  c.Normalize();
  return c;
}

}  // namespace parlox::config
