// Transcript lines as stored: one compact JSON object a line. The decoder is
// a strict JSON reader specialised for the flat line record, so long
// transcripts read quickly; it accepts exactly what a JSON parser accepts.
#include <cstring>

#include "base/json.h"
#include "base/number.h"
#include "base/unicode.h"
#include "meeting/meeting.h"
#include "meeting/transcript.h"

namespace parlox::meeting {
namespace {

// Value fails once nesting passes this depth, which bounds its recursion: each object or array
// level adds one, so a line opening 1001 brackets is rejected.
constexpr int kMaxDepth = 1000;

// Scanner walks a borrowed string_view with a single position, so the text must outlive it; a
// failed call may leave the position where parsing stopped, and Invalid reports that spot.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t Pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Returning '\0' at the end lets callers compare the result against expected characters without
  // a separate bounds check.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool Literal(std::string_view lit) {
    // substr clamps at the end of the text, so a remainder shorter than the literal compares
    // unequal and the position stays put.
    if (s_.substr(i_, lit.size()) == lit) {
      i_ += lit.size();
      return true;
    }
    return false;
  }

  // The message depends on where the scan stopped, e.g. "invalid character 'x' at offset 5" for a
  // printable byte, or "unexpected end of JSON input" at the end.
  base::Error Invalid() const {
    if (i_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7f) return base::Errorf("invalid character '{}' at offset {}", static_cast<char>(c), i_);
    return base::Errorf("invalid character at offset {}", i_);
  }

  // Reads exactly four hex digits, most significant first ("00e9" gives 0xE9); the position moves
  // only when all four are valid.
  bool Hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = base::HexValue(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // A string starting at the opening quote. out may be null (validate only).
  bool String(std::string* out) {
    // A string must open with a quote; each pass copies one run of plain bytes in a single append,
    // then handles the byte that ended the run.
    if (!Consume('"')) return false;
    bool non_ascii = false;
    while (true) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        // Quote, backslash and any byte below 0x20 end the run, since JSON forbids raw control
        // characters inside strings.
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) non_ascii = true;
        ++i_;
      }
      if (out) out->append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') return false;  // raw control character
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate: pair it with a following low one.
            size_t save = i_;
            uint32_t lo;
            if (i_ + 2 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (!Hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // The second escape was not a low surrogate, so the position goes back and the
                // next pass decodes it on its own.
                i_ = save;
                cp = base::kReplacementChar;
              }
            } else {
              cp = base::kReplacementChar;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A lone low surrogate has no code point, so it is replaced too.
            cp = base::kReplacementChar;
          }
          if (out) base::AppendRune(*out, cp);
          // The rune is already appended, so the single-character push below is skipped.
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(simple);
    }
    // Only strings that copied a raw byte at or above 0x80 are checked and repaired, so pure-ASCII
    // strings skip the UTF-8 pass.
    if (out && non_ascii && !base::ValidUTF8(*out)) *out = base::ToValidUTF8(*out);
    return true;
  }

  // A number; sets is_int when it has neither fraction nor exponent.
  bool Number(std::string_view& span, bool& is_int) {
    // The grammar is an optional minus, then a single 0 or digits led by 1-9, an optional fraction
    // and an optional exponent; "01" stops after the 0, which leaves the 1 for the caller to
    // reject. For "-1.5e3" is_int ends false, for "42" it stays true.
    size_t start = i_;
    is_int = true;
    Consume('-');
    if (Consume('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (Consume('.')) {
      is_int = false;
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_int = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return false;
    }
    span = s_.substr(start, i_ - start);
    return true;
  }

  // Validates any value, leaving the position after it.
  bool Value(int depth) {
    // Validates without storing anything; a failure anywhere inside makes the whole value fail.
    if (depth > kMaxDepth) return false;
    SkipSpace();
    char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{') {
      ++i_;
      SkipSpace();
      if (Consume('}')) return true;
      while (true) {
        SkipSpace();
        // A trailing comma fails here, because String needs a quote and finds the closing brace.
        if (!String(nullptr)) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Consume(',')) continue;
        return Consume('}');
      }
    }
    if (c == '[') {
      ++i_;
      SkipSpace();
      if (Consume(']')) return true;
      while (true) {
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Consume(',')) continue;
        return Consume(']');
      }
    }
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    // Anything not recognised above is tried as a number, so unknown characters and the end of
    // input fail in Number.
    std::string_view span;
    bool is_int;
    return Number(span, is_int);
  }

  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Names a JSON kind by a value's first character for error messages; every character not listed
// falls to "number".
const char* KindAt(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// Extra values are stored compact with the writer's escaping; a value that is
// already in that form is kept byte for byte.
std::string NormalizeExtra(std::string_view raw) {
  // A value is re-encoded only when it holds a byte at or above 0x80, any of < > &, or white space
  // outside strings: {"a":"x y"} is returned unchanged, while {"a": 1} is parsed and dumped again.
  // Text that does not parse is returned as given.
  bool plain = true;
  base::JSONScanner scan;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    scan.Feed(ch);
    if (c >= 0x80 || c == '<' || c == '>' || c == '&') plain = false;
    if (!scan.InString() && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) plain = false;
    if (!plain) break;
  }
  if (plain) return std::string(raw);
  auto j = base::ParseJSON(raw);
  if (!j) return std::string(raw);
  return base::DumpJSON(*j);
}

}  // namespace

// Surrounding white space is allowed, but any bytes after the single value make it invalid.
bool ValidJSONValue(std::string_view text) {
  Scanner sc(text);
  if (!sc.Value(0)) return false;
  sc.SkipSpace();
  return sc.AtEnd();
}

// Keys may come in any order; a repeated key overwrites the earlier value, and unknown keys are
// validated and skipped. Input that is not an object gets a type error when it is valid JSON and a
// syntax error otherwise.
base::Result<Utterance> DecodeUtterance(std::string_view line) {
  Scanner sc(line);
  Utterance u;
  sc.SkipSpace();
  if (sc.Peek() != '{') {
    if (!sc.Value(0)) return base::Fail(sc.Invalid());
    return base::Fail(base::Errorf("cannot read {} into a transcript line", KindAt(line[0])));
  }
  sc.Consume('{');
  sc.SkipSpace();
  std::string key;
  if (!sc.Consume('}')) {
    while (true) {
      sc.SkipSpace();
      key.clear();
      if (sc.Peek() != '"' || !sc.String(&key)) return base::Fail(sc.Invalid());
      sc.SkipSpace();
      if (!sc.Consume(':')) return base::Fail(sc.Invalid());
      sc.SkipSpace();
      char c = sc.Peek();
      // null leaves a field as it was, except extra, which it empties.
      if (c == 'n' && sc.Literal("null")) {
        if (key == "extra") u.extra.clear();
      } else if (key == "seq") {
        std::string_view span;
        bool is_int;
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!sc.Number(span, is_int)) return base::Fail(sc.Invalid());
          // Fractions, exponents and integers that fail ParseInt64 are rejected, so "1.0" cannot
          // be a seq.
          const auto seq = is_int ? base::ParseInt64(span) : std::nullopt;
          if (!seq) return base::Fail(base::Errorf("cannot read number {} into seq", span));
          u.seq = *seq;
        } else {
          if (!sc.Value(0)) return base::Fail(sc.Invalid());
          return base::Fail(base::Errorf("cannot read {} into seq", KindAt(c)));
        }
      } else if (key == "at" || key == "end") {
        if (c != '"') {
          if (!sc.Value(0)) return base::Fail(sc.Invalid());
          return base::Fail(base::Errorf("cannot read {} into {}", KindAt(c), key));
        }
        std::string text;
        if (!sc.String(&text)) return base::Fail(sc.Invalid());
        // Times must be strings that parse as RFC 3339; a parse error is wrapped with the key's
        // name.
        auto t = PARLOX_TRY_WRAP(base::Time::ParseRFC3339(text), fmt::format("cannot read {}", key));
        if (key == "at") {
          u.at = t;
        } else {
          u.end = t;
        }
      } else if (key == "speaker" || key == "text" || key == "translated" || key == "lang" || key == "source") {
        if (c != '"') {
          if (!sc.Value(0)) return base::Fail(sc.Invalid());
          return base::Fail(base::Errorf("cannot read {} into {}", KindAt(c), key));
        }
        std::string* dst = key == "speaker"      ? &u.speaker
                           : key == "text"       ? &u.text
                           : key == "translated" ? &u.translated
                           : key == "lang"       ? &u.lang
                                                 : &u.source;
        // Clearing first makes a repeated key keep only its last value instead of joining both.
        dst->clear();
        if (!sc.String(dst)) return base::Fail(sc.Invalid());
      } else if (key == "extra") {
        size_t from = sc.Pos();
        if (!sc.Value(0)) return base::Fail(sc.Invalid());
        // extra keeps the raw bytes of its value, normalised, rather than a parsed form.
        u.extra = NormalizeExtra(sc.Slice(from, sc.Pos()));
      } else {
        if (!sc.Value(0)) return base::Fail(sc.Invalid());
      }
      sc.SkipSpace();
      if (sc.Consume(',')) continue;
      if (sc.Consume('}')) break;
      return base::Fail(sc.Invalid());
    }
  }
  sc.SkipSpace();
  // Bytes after the closing brace other than white space make the line invalid.
  if (!sc.AtEnd()) return base::Fail(sc.Invalid());
  return u;
}

// seq, at and text are always written and the other fields only when set, in the fixed order
// DecodeUtterance reads back. An extra that is "null" or not valid JSON is left out.
void AppendUtterance(std::string& out, const Utterance& u) {
  out += "{\"seq\":";
  out += std::to_string(u.seq);
  out += ",\"at\":\"";
  out += u.at.FormatRFC3339Nano();
  out += '"';
  if (!u.speaker.empty()) {
    out += ",\"speaker\":";
    base::AppendJSONString(out, u.speaker);
  }
  out += ",\"text\":";
  base::AppendJSONString(out, u.text);
  if (!u.translated.empty()) {
    out += ",\"translated\":";
    base::AppendJSONString(out, u.translated);
  }
  if (!u.lang.empty()) {
    out += ",\"lang\":";
    base::AppendJSONString(out, u.lang);
  }
  if (u.end) {
    out += ",\"end\":\"";
    out += u.end->FormatRFC3339Nano();
    out += '"';
  }
  if (!u.source.empty()) {
    out += ",\"source\":";
    base::AppendJSONString(out, u.source);
  }
  if (!u.extra.empty() && u.extra != "null" && ValidJSONValue(u.extra)) {
    out += ",\"extra\":";
    out += NormalizeExtra(u.extra);
  }
  out += '}';
}

std::string EncodeUtterance(const Utterance& u) {
  std::string out;
  // The fixed 128 bytes cover the keys, seq and times; the variable fields are added on top.
  out.reserve(128 + u.text.size() + u.translated.size() + u.extra.size());
  AppendUtterance(out, u);
  return out;
}

// An empty extra is accepted; any other extra must be exactly one JSON value.
base::Status CheckUtterance(const Utterance& u) {
  if (!u.extra.empty() && !ValidJSONValue(u.extra))
    return base::Fail(base::Error::New("transcript line: extra is not valid JSON"));
  return {};
}

}  // namespace parlox::meeting
