#include "stt/non_speech.h"

#include "base/unicode.h"

namespace parlox::stt {
namespace {

constexpr size_t kMaxTagBytes = 64;
constexpr std::string_view kNotes[] = {"\u266a", "\u266b", "\u266c"};  // ♪ ♫ ♬

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char CloserOf(char c) {
  switch (c) {
    case '[': return ']';
    case '(': return ')';
    case '*': return '*';
    default: return 0;
  }
}

bool Bracket(char c) { return c == '[' || c == ']' || c == '(' || c == ')' || c == '*'; }

// The end of the tag that starts at i ("[...]", "(...)", "*...*" or a music
// note), or 0 when none starts there.
size_t TagEnd(std::string_view s, size_t i) {
  for (auto note : kNotes) {
    if (s.substr(i).starts_with(note)) return i + note.size();
  }
  const char closer = CloserOf(s[i]);
  if (!closer) return 0;
  for (size_t j = i + 1; j < s.size() && j - i <= kMaxTagBytes + 1; ++j) {
    if (s[j] == closer) return j + 1;
    if (Bracket(s[j])) return 0;
  }
  return 0;
}

// Whether the line is made of tags and blanks alone, with at least one tag.
// A tag beside words is never a marker: brackets at a line's start or end
// are as often what was said ("[Company name] will sign", "(1) Revenue").
bool OnlyTags(std::string_view line) {
  bool any = false;
  for (size_t i = 0;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return any;
    const size_t e = TagEnd(line, i);
    if (!e) return false;
    i = e;
    any = true;
  }
}

}  // namespace

std::string StripNonSpeech(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!OnlyTags(line)) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace parlox::stt
