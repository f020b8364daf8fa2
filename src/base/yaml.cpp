#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "base/unicode.h"

namespace parlox::base {

// ---------------------------------------------------------------------------
// Nodes

YamlNode YamlNode::Str(std::string_view s) {
  YamlNode n;
  n.kind_ = Kind::kScalar;
  n.style_ = Style::kText;
  n.value_ = std::string(s);
  return n;
}

YamlNode YamlNode::Raw(std::string_view plain) {
  YamlNode n;
  n.kind_ = Kind::kScalar;
  n.style_ = Style::kPlain;
  n.value_ = std::string(plain);
  return n;
}

YamlNode YamlNode::Int(int64_t v) { return Raw(std::to_string(v)); }
YamlNode YamlNode::Bool(bool v) { return Raw(v ? "true" : "false"); }
YamlNode YamlNode::Timestamp(const Time& t) { return Raw(t.FormatRFC3339Nano()); }

YamlNode YamlNode::Seq() {
  YamlNode n;
  n.kind_ = Kind::kSequence;
  return n;
}

YamlNode YamlNode::Map() {
  YamlNode n;
  n.kind_ = Kind::kMapping;
  return n;
}

YamlNode& YamlNode::Push(YamlNode v) {
  kind_ = Kind::kSequence;
  items_.push_back(std::move(v));
  return items_.back();
}

YamlNode& YamlNode::Add(std::string_view key, YamlNode v) {
  kind_ = Kind::kMapping;
  entries_.emplace_back(std::string(key), std::move(v));
  return entries_.back().second;
}

const YamlNode* YamlNode::Get(std::string_view key) const {
  if (kind_ != Kind::kMapping) return nullptr;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

bool IsPlainNullText(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

bool IsNullTag(std::string_view tag) { return tag == "tag:yaml.org,2002:null" || tag == "!!null"; }

std::string KindName(const YamlNode& n) {
  switch (n.NodeKind()) {
    case YamlNode::Kind::kNull: return "null";
    case YamlNode::Kind::kSequence: return "a list";
    case YamlNode::Kind::kMapping: return "a mapping";
    default: return "\"" + n.Value() + "\"";
  }
}

std::string StripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

bool AllIn(std::string_view s, std::string_view set) {
  for (char c : s) {
    if (set.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Integer forms of YAML 1.1 and 1.2: decimal, 0x, 0o, 0b, legacy 0-octal,
// with optional sign and underscores between digits.
bool ParseYamlInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view t = s.substr(i);
  if (t.empty() || t.front() == '_' || t.back() == '_') return false;
  int base = 10;
  std::string_view digits = t;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    digits = t.substr(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    digits = t.substr(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    digits = t.substr(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    digits = t.substr(1);
  }
  std::string clean = StripUnderscores(digits);
  if (clean.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : clean) {
    const int d = HexValue(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
  }
  if (neg) {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = v == static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
              ? std::numeric_limits<int64_t>::min()
              : -static_cast<int64_t>(v);
  } else {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseYamlFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view t = s;
  double sign = 1;
  if (t[0] == '+' || t[0] == '-') {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  int64_t iv;
  if (ParseYamlInt(s, iv)) {
    out = static_cast<double>(iv);
    return true;
  }
  if (t.empty() || !AllIn(t, "0123456789._eE+-")) return false;
  std::string clean = StripUnderscores(t);
  if (clean.find_first_of("0123456789") == std::string::npos) return false;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  out = sign * v;
  return true;
}

bool ParseYamlBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF",   "n",  "N"};
  for (auto t : kTrue) {
    if (v == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (v == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

bool YamlNode::IsNull() const {
  if (kind_ == Kind::kNull) return true;
  if (kind_ != Kind::kScalar) return false;
  if (IsNullTag(tag_)) return true;
  return style_ == Style::kPlain && tag_.empty() && IsPlainNullText(value_);
}

Error YamlNode::Errorf(std::string_view message) const {
  if (line_ > 0) return Error::New(fmt::format("yaml: line {}: {}", line_, message));
  return Error::New(fmt::format("yaml: {}", message));
}

Result<std::string> YamlNode::AsText() const {
  if (IsNull()) return std::string();
  if (kind_ != Kind::kScalar) return Fail(Errorf(fmt::format("cannot read {} as text", KindName(*this))));
  return value_;
}

Result<int64_t> YamlNode::AsInt() const {
  if (IsNull()) return int64_t{0};
  if (kind_ == Kind::kScalar) {
    int64_t v;
    if (ParseYamlInt(value_, v)) return v;
    double d;
    if (ParseYamlFloat(value_, d) && std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
        d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  return Fail(Errorf(fmt::format("cannot read {} as an integer", KindName(*this))));
}

Result<double> YamlNode::AsFloat() const {
  if (IsNull()) return 0.0;
  if (kind_ == Kind::kScalar) {
    double d;
    if (ParseYamlFloat(value_, d)) return d;
  }
  return Fail(Errorf(fmt::format("cannot read {} as a number", KindName(*this))));
}

Result<bool> YamlNode::AsBool() const {
  if (IsNull()) return false;
  if (kind_ == Kind::kScalar) {
    bool b;
    if (ParseYamlBool(value_, b)) return b;
  }
  return Fail(Errorf(fmt::format("cannot read {} as a boolean", KindName(*this))));
}

Result<Time> YamlNode::AsTime() const {
  if (IsNull()) return Time();
  if (kind_ == Kind::kScalar) {
    auto t = Time::ParseLoose(TrimASCII(value_));
    if (t) return *t;
  }
  return Fail(Errorf(fmt::format("cannot read {} as a timestamp", KindName(*this))));
}

Result<std::vector<std::string>> YamlNode::AsTextList() const {
  std::vector<std::string> out;
  if (IsNull()) return out;
  if (kind_ != Kind::kSequence) return Fail(Errorf(fmt::format("cannot read {} as a list", KindName(*this))));
  out.reserve(items_.size());
  for (const auto& it : items_) {
    auto t = PARLOX_TRY(it.AsText());
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> YamlNode::AsTextMap() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (IsNull()) return out;
  if (kind_ != Kind::kMapping) return Fail(Errorf(fmt::format("cannot read {} as a mapping", KindName(*this))));
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) {
    auto t = PARLOX_TRY(v.AsText());
    out.emplace_back(k, std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader

class YamlBuilder {
 public:
  static constexpr size_t kMaxDepth = 1000;
  static constexpr size_t kMaxAliasNodes = 200'000;

  Result<YamlNode> Run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Fail(Error::New("yaml: out of memory"));
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // No encoding is set: the reader skips a byte-order mark that opens the
    // stream (editors add one), takes UTF-8 without one, and refuses bytes
    // that do not decode.

    bool in_doc = false;
    while (true) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) return Fail(ParserError(parser));
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> evguard(&ev, yaml_event_delete);
      int line = static_cast<int>(ev.start_mark.line) + 1;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT: return YamlNode();
        case YAML_DOCUMENT_START_EVENT: in_doc = true; break;
        case YAML_DOCUMENT_END_EVENT:
          if (done_) return std::move(root_);
          return YamlNode();
        case YAML_SCALAR_EVENT: {
          YamlNode n;
          n.kind_ = YamlNode::Kind::kScalar;
          n.line_ = line;
          n.value_.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
          if (ev.data.scalar.tag) n.tag_ = reinterpret_cast<const char*>(ev.data.scalar.tag);
          switch (ev.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style_ = YamlNode::Style::kSingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style_ = YamlNode::Style::kDoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: n.style_ = YamlNode::Style::kLiteral; break;
            case YAML_FOLDED_SCALAR_STYLE: n.style_ = YamlNode::Style::kFolded; break;
            default: n.style_ = YamlNode::Style::kPlain; break;
          }
          PARLOX_TRY(Complete(std::move(n), Anchor(ev.data.scalar.anchor)));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (stack_.size() >= kMaxDepth) return Fail(Error::New(fmt::format("yaml: line {}: nesting too deep", line)));
          Frame f;
          f.node.kind_ = ev.type == YAML_SEQUENCE_START_EVENT ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping;
          f.node.line_ = line;
          const yaml_char_t* anchor =
              ev.type == YAML_SEQUENCE_START_EVENT ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
          const yaml_char_t* tag =
              ev.type == YAML_SEQUENCE_START_EVENT ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
          f.anchor = Anchor(anchor);
          if (tag) f.node.tag_ = reinterpret_cast<const char*>(tag);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          PARLOX_TRY(Complete(std::move(f.node), std::move(f.anchor)));
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end())
            return Fail(Error::New(fmt::format("yaml: line {}: unknown anchor '{}' referenced", line, name)));
          alias_nodes_ += it->second.second;
          if (alias_nodes_ > kMaxAliasNodes)
            return Fail(Error::New(fmt::format("yaml: line {}: document contains excessive aliasing", line)));
          PARLOX_TRY(Complete(it->second.first, ""));
          break;
        }
        default: break;
      }
      (void)in_doc;
    }
  }

 private:
  struct Frame {
    YamlNode node;
    std::string anchor;
    bool has_key = false;
    std::string key;
  };

  static std::string Anchor(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : std::string(); }

  static Error ParserError(const yaml_parser_t& p) {
    std::string problem = p.problem ? p.problem : "unknown error";
    // A decoding error has a byte offset instead of a place in the text.
    if (p.error == YAML_READER_ERROR) return Error::New(fmt::format("yaml: {} at byte {}", problem, p.problem_offset));
    size_t line = p.problem_mark.line + 1;
    if (p.context && *p.context) problem = std::string(p.context) + " " + problem;
    return Error::New(fmt::format("yaml: line {}: {}", line, problem));
  }

  static size_t CountNodes(const YamlNode& n) {
    size_t c = 1;
    for (const auto& it : n.items_) c += CountNodes(it);
    for (const auto& e : n.entries_) c += 1 + CountNodes(e.second);
    return c;
  }

  Status Complete(YamlNode n, std::string anchor) {
    if (!anchor.empty()) {
      size_t count = CountNodes(n);
      anchors_[anchor] = {n, count};
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return {};
    }
    Frame& top = stack_.back();
    if (top.node.kind_ == YamlNode::Kind::kSequence) {
      top.node.items_.push_back(std::move(n));
      return {};
    }
    if (!top.has_key) {
      if (n.kind_ == YamlNode::Kind::kSequence || n.kind_ == YamlNode::Kind::kMapping)
        return Fail(n.Errorf("a list or mapping cannot be a mapping key"));
      top.key = n.IsNull() ? std::string() : std::move(n.value_);
      top.has_key = true;
      return {};
    }
    top.node.entries_.emplace_back(std::move(top.key), std::move(n));
    top.key.clear();
    top.has_key = false;
    return {};
  }

  std::vector<Frame> stack_;
  std::map<std::string, std::pair<YamlNode, size_t>> anchors_;
  size_t alias_nodes_ = 0;
  YamlNode root_;
  bool done_ = false;
};

Result<YamlNode> ParseYaml(std::string_view text) { return YamlBuilder().Run(text); }

// ---------------------------------------------------------------------------
// Resolution of plain scalars

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal integers and floats as a YAML 1.1 or 1.2 reader may take them (sign
// removed): a mantissa of digits, underscores and dots ("1.2.3" is a 1.1
// float) with at least one digit and one optional exponent, or the
// sexagesimal forms of 1.1 ("12:30", "1:20:30.5"). Texts that merely consist
// of such characters ("5e7e7", "1-2", "1e") stay text.
bool IsDecimalNumberForm(std::string_view t) {
  if (t.empty() || !(IsDigit(t[0]) || t[0] == '.')) return false;
  if (t.find(':') != std::string_view::npos) {
    // [0-9][0-9_]*(:[0-9_]+)+(\.[0-9_]*)?
    if (!IsDigit(t[0])) return false;
    const size_t dot = t.find('.');
    std::string_view whole = t.substr(0, dot);
    if (dot != std::string_view::npos && !AllIn(t.substr(dot + 1), "0123456789_")) return false;
    for (size_t start = 0;;) {
      const size_t colon = whole.find(':', start);
      std::string_view part =
          whole.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (part.empty() || !AllIn(part, "0123456789_")) return false;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  }
  // The mantissa: digits, underscores and dots.
  const size_t end = std::min(t.find_first_not_of("0123456789_."), t.size());
  const bool digit = t.substr(0, end).find_first_of("0123456789") != std::string_view::npos;
  if (!digit) return false;
  if (end == t.size()) return true;
  if (t[end] != 'e' && t[end] != 'E') return false;
  std::string_view exp = t.substr(end + 1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
  return !exp.empty() && AllIn(exp, "0123456789");
}

}  // namespace

bool YamlPlainIsNonText(std::string_view s) {
  if (IsPlainNullText(s)) return true;
  bool b;
  if (ParseYamlBool(s, b)) return true;
  if (s == "<<" || s == "=") return true;
  std::string_view t = s;
  if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (t.empty()) return false;
  if (t.size() > 2 && t[0] == '0') {
    char p = t[1];
    std::string_view rest = t.substr(2);
    if ((p == 'x' || p == 'X') && AllIn(rest, "0123456789abcdefABCDEF_")) return true;
    if ((p == 'o' || p == 'O') && AllIn(rest, "01234567_")) return true;
    if ((p == 'b' || p == 'B') && AllIn(rest, "01_")) return true;
  }
  if (IsDecimalNumberForm(t)) return true;
  // Timestamps: YYYY-M(M)-D(D) followed by anything.
  if (s.size() >= 6 && AllIn(s.substr(0, 4), "0123456789") && s[4] == '-' && s[5] >= '0' && s[5] <= '9') return true;
  return false;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Characters that cannot appear raw in plain or single-quoted scalars.
bool IsSpecial(char32_t cp) {
  if (cp == '\n') return true;
  if (cp < 0x20 || cp == 0x7f) return true;
  if (cp >= 0x80 && cp <= 0x9f) return true;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) return true;
  if (cp >= 0xd800 && cp <= 0xdfff) return true;
  return false;
}

bool HasSpecial(std::string_view s, bool allow_newline) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n' && allow_newline) {
        ++i;
        continue;
      }
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (IsSpecial(r.cp)) return true;
    i += r.len;
  }
  return false;
}

// Plain scalar syntax in block context (resolution aside).
bool PlainSyntaxOK(std::string_view s) {
  if (s.empty()) return false;
  char f = s.front(), l = s.back();
  if (f == ' ' || f == '\t' || l == ' ' || l == '\t') return false;
  if (HasSpecial(s, false)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(f) != std::string_view::npos) {
    if (f != '-') return false;
    if (s.size() == 1 || s[1] == ' ' || s.starts_with("---")) return false;
  }
  if (s.starts_with("...")) return false;
  if (l == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

bool PlainOK(std::string_view s) { return PlainSyntaxOK(s) && !YamlPlainIsNonText(s); }

bool LiteralOK(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  if (HasSpecial(s, true)) return false;  // CR, tabs, control and break characters
  if (s.find(" \n") != std::string_view::npos) return false;
  if (s.back() == ' ') return false;
  // At most one trailing line feed, and some content.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') --end;
  if (end == 0 || s.size() - end > 1) return false;
  // The first non-empty line sets the indentation: it must not start with a blank.
  size_t i = 0;
  while (i < s.size() && s[i] == '\n') ++i;
  if (i < s.size() && s[i] == ' ') return false;
  return true;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\0': out += "\\0"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\v': out += "\\v"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        case 0x1b: out += "\\e"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.cp == 0x85) {
      out += "\\N";
    } else if (r.cp == 0x2028) {
      out += "\\L";
    } else if (r.cp == 0x2029) {
      out += "\\P";
    } else if (r.cp >= 0x80 && r.cp <= 0x9f) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(r.cp));
    } else if (IsSpecial(r.cp)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

void AppendSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// A text scalar on one line (keys, and values that are not literal blocks).
void AppendInlineText(std::string& out, std::string_view s) {
  if (PlainOK(s)) {
    out.append(s);
  } else if (!YamlPlainIsNonText(s) && !HasSpecial(s, false)) {
    AppendSingleQuoted(out, s);
  } else {
    AppendDoubleQuoted(out, s);
  }
}

void AppendIndent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

class Emitter {
 public:
  std::string out;

  void Node(const YamlNode& n, int indent) {
    if (n.IsMapping()) {
      if (n.Entries().empty()) {
        out += "{}\n";
        return;
      }
      Mapping(n, indent, false);
    } else if (n.IsSequence()) {
      if (n.Items().empty()) {
        out += "[]\n";
        return;
      }
      Sequence(n, indent, false);
    } else {
      // A lone scalar document.
      ScalarAfterIndicator(n, indent);
    }
  }

 private:
  static bool IsText(const YamlNode& n) {
    return n.ScalarStyle() != YamlNode::Style::kPlain || !PlainSyntaxOK(n.Value());
  }

  // Writes a scalar right after "key:" or "-" (the caller wrote no space),
  // ending the line. Literal content goes to indent + 4.
  void ScalarAfterIndicator(const YamlNode& n, int indent) {
    if (n.NodeKind() == YamlNode::Kind::kNull) {
      out += " null\n";
      return;
    }
    std::string text = ValidUTF8(n.Value()) ? n.Value() : ToValidUTF8(n.Value());
    if (!IsText(n)) {
      out.push_back(' ');
      out += text;
      out.push_back('\n');
      return;
    }
    if (LiteralOK(text)) {
      bool clip = text.back() == '\n';
      out += clip ? " |\n" : " |-\n";
      std::string_view body = text;
      if (clip) body.remove_suffix(1);
      size_t start = 0;
      while (true) {
        size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) {
          AppendIndent(out, indent + 4);
          out.append(line);
        }
        out.push_back('\n');
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      return;
    }
    out.push_back(' ');
    AppendInlineText(out, text);
    out.push_back('\n');
  }

  void Key(const std::string& key, int indent, bool first_inline) {
    if (!first_inline) AppendIndent(out, indent);
    std::string k = ValidUTF8(key) ? key : ToValidUTF8(key);
    std::string rendered;
    AppendInlineText(rendered, k);
    if (rendered.size() > 1000) {
      // Long keys cannot be simple keys: write them as explicit keys.
      out += "? ";
      out += rendered;
      out.push_back('\n');
      AppendIndent(out, indent);
      out.push_back(':');
      return;
    }
    out += rendered;
    out.push_back(':');
  }

  void Value(const YamlNode& v, int indent) {
    if (v.IsMapping()) {
      if (v.Entries().empty()) {
        out += " {}\n";
        return;
      }
      out.push_back('\n');
      Mapping(v, indent + 4, false);
    } else if (v.IsSequence()) {
      if (v.Items().empty()) {
        out += " []\n";
        return;
      }
      out.push_back('\n');
      Sequence(v, indent + 4, false);
    } else {
      ScalarAfterIndicator(v, indent);
    }
  }

  // first_inline: the first key goes right after a "- " already written.
  void Mapping(const YamlNode& m, int indent, bool first_inline) {
    bool first = true;
    for (const auto& [k, v] : m.Entries()) {
      Key(k, indent, first && first_inline);
      first = false;
      Value(v, indent);
    }
  }

  void Sequence(const YamlNode& s, int indent, bool first_inline) {
    bool first = true;
    for (const auto& item : s.Items()) {
      if (!(first && first_inline)) AppendIndent(out, indent);
      first = false;
      out.push_back('-');
      if (item.IsMapping() && !item.Entries().empty()) {
        out.push_back(' ');
        Mapping(item, indent + 2, true);
      } else if (item.IsSequence() && !item.Items().empty()) {
        out.push_back('\n');
        Sequence(item, indent + 4, false);
      } else if (item.IsMapping()) {
        out += " {}\n";
      } else if (item.IsSequence()) {
        out += " []\n";
      } else {
        ScalarAfterIndicator(item, indent);
      }
    }
  }
};

}  // namespace

std::string EmitYaml(const YamlNode& root) {
  Emitter e;
  e.Node(root, 0);
  return std::move(e.out);
}

bool NaturalKeyLess(std::string_view a, std::string_view b) {
  auto runes = [](std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      DecodedRune r = DecodeRune(s, i);
      out.push_back(r.cp);
      i += r.len;
    }
    return out;
  };
  const std::u32string ar = runes(a), br = runes(b);
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  // Equal numbers written with different zeros ("1", "01") put the shorter
  // first, when nothing else tells the keys apart.
  int zeros_order = 0;
  size_t i = 0, j = 0;
  while (i < ar.size() && j < br.size()) {
    if (is_digit(ar[i]) && is_digit(br[j])) {
      size_t ai = i, bj = j;
      while (ai < ar.size() && is_digit(ar[ai])) ++ai;
      while (bj < br.size() && is_digit(br[bj])) ++bj;
      // Compare the values without converting them: no number is too long.
      size_t as = i, bs = j;
      while (as + 1 < ai && ar[as] == '0') ++as;
      while (bs + 1 < bj && br[bs] == '0') ++bs;
      const std::u32string_view av(ar.data() + as, ai - as), bv(br.data() + bs, bj - bs);
      if (av.size() != bv.size()) return av.size() < bv.size();
      if (av != bv) return av < bv;
      if (zeros_order == 0 && ai - i != bj - j) zeros_order = ai - i < bj - j ? -1 : 1;
      i = ai;
      j = bj;
      continue;
    }
    if (ar[i] != br[j]) return ar[i] < br[j];
    ++i;
    ++j;
  }
  if (ar.size() - i != br.size() - j) return ar.size() - i < br.size() - j;
  return zeros_order < 0;
}

void SortEntries(YamlNode& mapping) {
  auto& e = mapping.MutableEntries();
  std::stable_sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return NaturalKeyLess(x.first, y.first); });
}

}  // namespace parlox::base
