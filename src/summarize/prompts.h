// What the analysis sends to a language model besides the transcript: the
// system prompts, the user prompts, the merge input and the reply schemas.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "summarize/analysis.h"

namespace parlox::summarize {

struct Field;

// A JSON object whose members are written in list order.
struct Ordered {
  std::vector<Field> fields;
};

// One member: a plain JSON value or another ordered object.
struct Field {
  std::string name;
  std::variant<base::JSON, Ordered> value;
};

// The object with its members in list order (base::JSON keeps the order in
// which members are added), nested objects included.
void to_json(base::JSON& j, const Ordered& o);
// The same as a schema is sent: a value that cannot be written (a number
// that is not finite) fails the whole object.
base::Result<base::JSON> SchemaJSON(const Ordered& o);

// The reply format of a model call: the schema's name and its plain (Ollama
// `format`) and strict (OpenAI-compatible json_schema) forms.
struct ReplyFormat {
  std::string name;
  Ordered schema;
  Ordered strict;
};

// {"type":"string"} and friends.
Ordered SchemaText();
Ordered SchemaInteger();
Ordered SchemaEnum(const std::vector<std::string>& values);
// {"type":"array","items":item}
Ordered SchemaList(Ordered item);
// {"type":"object","properties":...,"required":[...],"additionalProperties":false}
Ordered SchemaObj(Ordered properties, const std::vector<std::string>& required);

// The analysis reply schema; strict lists every property as required.
Ordered AnalysisSchema(bool strict);
// "meeting_extraction" with both schemas, built once.
const ReplyFormat& AnalysisFormat();

// System prompts (fixed texts, no final line feed).
std::string_view ExtractPrompt();
std::string_view MergePrompt();

// The language line of the user prompts.
std::string LanguageLine(std::string_view code);
// "Recorded by: ..." or empty when the input names no user.
std::string MeLine(const Input& in);
// The names not equal to name ignoring case, in order.
std::vector<std::string> OtherThan(const std::vector<std::string>& names, std::string_view name);
// User prompt of the extraction call for part i of n (the input's transcript
// is the part).
std::string ExtractUser(const Input& in, int part, int parts);
// The merge input: one object per partial analysis with the keys actions,
// decisions, entities, people, summary, topics (absent lists as null).
base::JSON PartsForMerge(const std::vector<Analysis>& parts);
// PartsForMerge written as the merge call sends it (one blank of indent per
// level).
std::string MergeInputText(const std::vector<Analysis>& parts);
// User prompt of the merge call.
std::string MergeUser(const Input& in, std::string_view merge_input);

}  // namespace parlox::summarize
