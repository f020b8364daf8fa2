// JSON reading (nlohmann-json, never throwing out of here) and the one writer
// that gives the stored and served bytes.
//
// The writer escapes like the program's files expect: "<", ">" and "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd,
// integers as integers, other numbers in shortest round-trip form. Objects
// keep insertion order (JSON is nlohmann::ordered_json), so records are built
// in their key order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace parlox::base {

using JSON = nlohmann::ordered_json;

// Parses one whole JSON text (invalid UTF-8 replaced by U+FFFD first).
// Documents nested more than 1000 lists/objects deep are refused.
Result<JSON> ParseJSON(std::string_view text);
// Parses the first JSON value of `text` and ignores what follows it.
// `consumed`, when given, receives the number of bytes read.
Result<JSON> ParseJSONPrefix(std::string_view text, size_t* consumed = nullptr);

// Follows the structure of a JSON text byte by byte without judging it:
// whether a byte lies inside a string (backslash escapes included) and how
// many lists and objects are open around it. Readers use it to find where a
// value ends, or to bound the nesting, before the parser sees the text.
class JSONScanner {
 public:
  // Takes the next byte.
  void Feed(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
  // Whether the last byte fed belongs to a string: its opening quote and its
  // contents do, its closing quote does not.
  bool InString() const { return in_string_; }
  // Lists and objects open after the last byte fed (below zero after more
  // closing brackets than opening ones).
  int Depth() const { return depth_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

// Compact form (indent < 0) or indented by `indent` spaces per level.
std::string DumpJSON(const JSON& v, int indent = -1);
void AppendJSON(std::string& out, const JSON& v, int indent = -1);
// Appends s as a quoted JSON string with the escaping above.
void AppendJSONString(std::string& out, std::string_view s);
std::string QuoteJSON(std::string_view s);
// Shortest round-trip text of a double as JSON writes it (1e+21 and up, and
// below 1e-6, in exponent form).
std::string FormatJSONNumber(double d);

// Typed lookups that never throw: the member when present with the right
// type, else the fallback (a null member counts as absent).
std::string JSONString(const JSON& obj, std::string_view key, std::string_view fallback = "");
int64_t JSONInt(const JSON& obj, std::string_view key, int64_t fallback = 0);
double JSONNumber(const JSON& obj, std::string_view key, double fallback = 0);
bool JSONBool(const JSON& obj, std::string_view key, bool fallback = false);
// The member or nullptr.
const JSON* JSONMember(const JSON& obj, std::string_view key);

}  // namespace parlox::base
