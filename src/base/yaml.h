// YAML documents: a reader (libyaml) that builds a small node tree keeping
// each scalar's style, so plain scalars resolve to null, booleans, numbers and
// timestamps while quoted ones stay text; and the writer of the program's
// own documents (the meeting front matter and config.yaml): block style,
// four-space indentation, entries in the order given, text quoted only where
// a plain scalar would read back as something else or is not allowed, text
// with line breaks as literal blocks. Everything written reads back the same.
//
//   auto doc = base::ParseYaml(text);                 // Result<YamlNode>
//   if (const YamlNode* n = doc->Get("title")) auto t = n->AsText();
//
//   YamlNode m = YamlNode::Map();
//   m.Add("schema_version", YamlNode::Int(1));
//   m.Add("title", YamlNode::Str(title));
//   std::string out = base::EmitYaml(m);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace parlox::base {

class YamlNode {
 public:
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  // How a scalar was written. For nodes built to be written, Plain means
  // "write exactly as given" (numbers, booleans, timestamps) and Text means
  // "a string: the writer picks plain, quoted or literal so it reads back".
  enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kText };

  YamlNode() = default;  // Null

  // Builders.
  static YamlNode Str(std::string_view s);
  static YamlNode Raw(std::string_view plain);
  static YamlNode Int(int64_t v);
  static YamlNode Bool(bool v);
  // RFC 3339 with fractional seconds (trailing zeros dropped).
  static YamlNode Timestamp(const Time& t);
  static YamlNode Seq();
  static YamlNode Map();
  // Appends to a sequence / mapping (the node must be of that kind).
  YamlNode& Push(YamlNode v);
  YamlNode& Add(std::string_view key, YamlNode v);

  Kind NodeKind() const { return kind_; }
  Style ScalarStyle() const { return style_; }
  bool IsMapping() const { return kind_ == Kind::kMapping; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  // An absent value or a plain null scalar ("", "~", "null", "Null", "NULL").
  bool IsNull() const;
  // The scalar's text as written (after unquoting/unescaping).
  const std::string& Value() const { return value_; }
  // Explicit tag as written ("!!str", "tag:yaml.org,2002:int", "!x"), or empty.
  const std::string& Tag() const { return tag_; }
  // 1-based position in the parsed text (0 for built nodes).
  int Line() const { return line_; }

  const std::vector<YamlNode>& Items() const { return items_; }
  const std::vector<std::pair<std::string, YamlNode>>& Entries() const { return entries_; }
  std::vector<std::pair<std::string, YamlNode>>& MutableEntries() { return entries_; }
  // The value of the last entry with this key in a mapping, else nullptr.
  const YamlNode* Get(std::string_view key) const;

  // Typed reads. A null node reads as the zero value of each type. The
  // error text names the line, as "yaml: line 3: cannot read ...".
  Result<std::string> AsText() const;
  Result<int64_t> AsInt() const;
  Result<double> AsFloat() const;
  Result<bool> AsBool() const;
  // Timestamps as plain or quoted scalars, in the loose forms YAML readers
  // accept (date alone, " " or "T", with or without an offset).
  Result<Time> AsTime() const;
  // A sequence of scalars as texts (null items read as "").
  Result<std::vector<std::string>> AsTextList() const;
  // A mapping of scalars to texts.
  Result<std::vector<std::pair<std::string, std::string>>> AsTextMap() const;

  // "yaml: line N: <message>" for this node.
  Error Errorf(std::string_view message) const;

 private:
  friend class YamlBuilder;
  Kind kind_ = Kind::kNull;
  Style style_ = Style::kPlain;
  std::string value_;
  std::string tag_;
  int line_ = 0;
  std::vector<YamlNode> items_;
  std::vector<std::pair<std::string, YamlNode>> entries_;
};

// Parses the first document of text (after a byte-order mark, when one opens
// it); an empty text gives a Null node. Text that is not UTF-8 fails with the
// reader's decoding error ("yaml: invalid trailing UTF-8 octet at byte 9").
// Errors read "yaml: line N: <problem>".
Result<YamlNode> ParseYaml(std::string_view text);

// Writes a mapping or sequence in block style with four-space indentation;
// the text ends with a line feed. Invalid UTF-8 in text is replaced by U+FFFD.
std::string EmitYaml(const YamlNode& root);

// The order of mapping keys in written documents: code-point order, except
// that runs of digits compare by their numeric value ("2" before "10").
bool NaturalKeyLess(std::string_view a, std::string_view b);
// Sorts a mapping's entries by NaturalKeyLess (stable).
void SortEntries(YamlNode& mapping);

// How a plain scalar resolves: true when plain text s would read back as a
// null, boolean, number or timestamp in YAML 1.1 or 1.2 rather than as text.
bool YamlPlainIsNonText(std::string_view s);

}  // namespace parlox::base
