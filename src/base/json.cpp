/*
 * Reads and writes JSON around nlohmann's ordered type. Parsing first repairs invalid UTF-8, then
 * runs a JSONScanner over the text to refuse deep nesting before the library's parser sees it, and
 * turns any exception into a failed Result. ParseJSONPrefix uses the same scanner to cut off the
 * first value before parsing only that slice. Writing goes through one recursive Write, which
 * emits strings with AppendJSONString and floating-point numbers with FormatJSONNumber, so
 * DumpJSON and AppendJSON give the same bytes. The typed lookups share JSONMember, which treats a
 * missing member and a null member alike.
 */
#include "base/json.h"

#include <cmath>
#include <cstdio>

#include "base/unicode.h"

namespace parlox::base {
namespace {

// Keeps only the text after the first "] ", and only when the message starts with the library's
// tag. Other messages pass unchanged.
std::string CleanParseMessage(const std::exception& e) {
  std::string m = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  if (auto p = m.find("] "); p != std::string::npos && m.starts_with("[json.exception")) m = m.substr(p + 2);
  return m;
}

// Deepest nesting of lists and objects a parsed document may have. The
// ordered object type copies its members (recursively) when it grows, and
// copies, comparisons and the writer recurse too, so a hostile document nested
// tens of thousands of levels deep would exhaust the stack.
constexpr int kMaxJSONDepth = 1000;

// Brackets inside strings are not counted, because the scanner tracks strings. The text need not
// be valid JSON: 1001 "[" bytes fail at the last one.
bool NestingWithin(std::string_view text, int max_depth) {
  JSONScanner scan;
  for (char c : text) {
    scan.Feed(c);
    if (scan.Depth() > max_depth) return false;
  }
  return true;
}

}  // namespace

Result<JSON> ParseJSON(std::string_view text) {
  std::string clean;
  // The repaired copy lives in `clean`, which outlives every use of text below.
  if (!ValidUTF8(text)) {
    clean = ToValidUTF8(text);
    text = clean;
  }
  if (!NestingWithin(text, kMaxJSONDepth)) {
    return Fail(Error::New(fmt::format("nesting deeper than {} levels", kMaxJSONDepth)));
  }
  try {
    return JSON::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error::New(CleanParseMessage(e)));
  }
}

Result<JSON> ParseJSONPrefix(std::string_view text, size_t* consumed) {
  std::string clean;
  if (!ValidUTF8(text)) {
    clean = ToValidUTF8(text);
    text = clean;
  }
  // Find the end of the first value by scanning brackets and strings, then parse that slice.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  size_t end = text.size();
  // For a list, an object or a string, the scanner finds the end. For anything else, such as a
  // number or true, the end is the first blank, opening bracket or quote. If the scanner never
  // returns to depth 0 outside a string, end stays at the end of the text, and the parse below
  // reports the broken value.
  if (i < text.size() && (text[i] == '{' || text[i] == '[' || text[i] == '"')) {
    // A list or an object ends with the bracket that closes its first one, a
    // string with its closing quote.
    JSONScanner scan;
    for (size_t k = i; k < text.size(); ++k) {
      scan.Feed(text[k]);
      // Trace of "[1,[2]] x": the depth goes 1,1,1,2,2,1,0 and reaches 0 at index 6, so end is 7
      // and " x" is left over. A string's first byte only opens it, so the check first passes at
      // its closing quote.
      if (scan.Depth() == 0 && !scan.InString()) {
        end = k + 1;
        break;
      }
    }
  } else {
    size_t k = i;
    while (k < text.size() && text[k] != ' ' && text[k] != '\t' && text[k] != '\r' && text[k] != '\n' &&
           text[k] != '{' && text[k] != '[' && text[k] != '"')
      ++k;
    end = k;
  }
  // Counts from the start of text, leading blanks included, and in the repaired text when a repair
  // was needed.
  if (consumed) *consumed = end;
  return ParseJSON(text.substr(0, end));
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII other than the quote, the backslash, "<", ">" and "&" stays in the run
      // that starts at `start`, and the whole run is copied in one append.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto r = DecodeRune(s, i);
    if (r.cp == kReplacementChar && r.len == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string FormatJSONNumber(double d) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  std::string s = fmt::format("{}", d);  // shortest round-trip digits
  const bool exp_form = s.find('e') != std::string::npos;
  // A single-digit negative exponent loses its leading zero below, so "1e-07" becomes "1e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (!exp_form) s = fmt::format("{:e}", d);
    // "1e-07" -> "1e-7", as the exponent form is written elsewhere.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Between those bounds, an exponent form such as "1e+20" is rewritten as plain digits, using the
  // fewest decimals whose text reads back as the same double: "100000000000000000000" at precision
  // 0.
  if (!exp_form) return s;
  for (int prec = 0; prec <= 20; ++prec) {
    std::string t = fmt::format("{:.{}f}", d, prec);
    if (std::strtod(t.c_str(), nullptr) == d) return t;
  }
  return fmt::format("{:f}", d);
}

namespace {

void Indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// Recurses once per level of nesting, a depth that ParseJSON bounds for parsed documents. A
// non-negative indent puts each element on its own line and a space after each colon. Empty lists
// and objects stay "[]" and "{}".
void Write(std::string& out, const JSON& v, int indent, int depth) {
  switch (v.type()) {
    case JSON::value_t::null: out.append("null"); break;
    case JSON::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    // Integers are written from their stored integer type, so they never pass through
    // FormatJSONNumber.
    case JSON::value_t::number_integer: out.append(fmt::format("{}", v.get<int64_t>())); break;
    case JSON::value_t::number_unsigned: out.append(fmt::format("{}", v.get<uint64_t>())); break;
    case JSON::value_t::number_float: out.append(FormatJSONNumber(v.get<double>())); break;
    case JSON::value_t::string: AppendJSONString(out, v.get_ref<const std::string&>()); break;
    case JSON::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Indent(out, indent, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      if (indent >= 0) Indent(out, indent, depth);
      out.push_back(']');
      break;
    }
    case JSON::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Indent(out, indent, depth + 1);
        AppendJSONString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) Indent(out, indent, depth);
      out.push_back('}');
      break;
    }
    case JSON::value_t::binary:
    // Binary and discarded values have no JSON text, so they are written as null.
    case JSON::value_t::discarded: out.append("null"); break;
  }
}

}  // namespace

void AppendJSON(std::string& out, const JSON& v, int indent) { Write(out, v, indent, 0); }

std::string DumpJSON(const JSON& v, int indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

// Gives nullptr for a non-object, a missing key or a null member. The pointer points into obj.
const JSON* JSONMember(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JSONString(const JSON& obj, std::string_view key, std::string_view fallback) {
  const JSON* m = JSONMember(obj, key);
  if (!m || !m->is_string()) return std::string(fallback);
  return m->get<std::string>();
}

int64_t JSONInt(const JSON& obj, std::string_view key, int64_t fallback) {
  const JSON* m = JSONMember(obj, key);
  if (!m) return fallback;
  // Unsigned values above INT64_MAX give the fallback rather than wrapping. Floating-point members
  // such as 1.5 give the fallback too.
  if (m->is_number_unsigned()) {  // (also counts as an integer: test it first)
    auto u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? fallback : static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return fallback;
}

double JSONNumber(const JSON& obj, std::string_view key, double fallback) {
  const JSON* m = JSONMember(obj, key);
  // Any number counts, so an integer member 3 comes back as 3.0.
  if (!m || !m->is_number()) return fallback;
  return m->get<double>();
}

bool JSONBool(const JSON& obj, std::string_view key, bool fallback) {
  const JSON* m = JSONMember(obj, key);
  if (!m || !m->is_boolean()) return fallback;
  return m->get<bool>();
}

}  // namespace parlox::base
