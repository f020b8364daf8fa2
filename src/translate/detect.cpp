/*
 * Decides which of two language codes a text is written in by counting the characters that only
 * one language's letter set accepts. Both codes are trimmed and lower-cased first. A blank code,
 * two equal codes, or a code missing from the table ends the check early. Otherwise each decoded,
 * lower-cased character adds to a code's count only when it is in that code's set and not the
 * other's, and a tie goes to the code with the smaller set.
 */
#include <map>
#include <string>

#include "base/unicode.h"
#include "translate/translate.h"

namespace parlox::translate {
namespace {

bool IsASCIILetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII letters plus the whole Latin-1 Supplement upper half, Latin
// Extended-A and Latin Extended Additional ranges.
bool IsVietnameseLetter(char32_t c) {
  return IsASCIILetter(c) || (c >= 0x00C0 && c <= 0x00FF) || (c >= 0x0100 && c <= 0x017F) ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

struct ScriptEntry {
  bool (*match)(char32_t);
  // With the sizes in the table, a tie always goes to "en", whichever order the two codes come in.
  int size;  // size of the letter set; breaks ties
};

const std::map<std::string, ScriptEntry, std::less<>>& Scripts() {
  static const std::map<std::string, ScriptEntry, std::less<>> kTable = {
      {"en", {IsASCIILetter, 52}},
      {"vi", {IsVietnameseLetter, 260}},
  };
  return kTable;
}

}  // namespace

std::string DetectLanguage(std::string_view text, std::string_view a_in, std::string_view b_in) {
  const std::string a = base::ToLower(base::TrimSpace(a_in));
  const std::string b = base::ToLower(base::TrimSpace(b_in));
  // When a is blank the answer is b, which may be blank as well.
  if (a.empty()) return b;
  if (b.empty() || a == b) return a;
  const auto& scripts = Scripts();
  auto ia = scripts.find(a), ib = scripts.find(b);
  // When either code is not in the table there is no letter set to count with, so the first code
  // is the answer.
  if (ia == scripts.end() || ib == scripts.end()) return a;
  const ScriptEntry& ea = ia->second;
  const ScriptEntry& eb = ib->second;
  int ca = 0, cb = 0;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    // Moving on by at least one byte keeps a byte that does not decode from stopping the loop.
    pos += r.len > 0 ? r.len : 1;
    const char32_t c = base::ToLowerRune(r.cp);
    const bool ma = ea.match(c), mb = eb.match(c);
    // Letters in both sets, such as plain ASCII for "en" and "vi", count for neither. For "Xin
    // chào" with "en" and "vi", only "à" is counted, cb is 1 and ca is 0, so the answer is "vi".
    if (ma && !mb) ++ca;
    if (mb && !ma) ++cb;
  }
  if (ca > cb) return a;
  if (cb > ca) return b;
  // For "hello" both counts are 0; with a "vi" and b "en", 52 < 260, so the answer is "en".
  return eb.size < ea.size ? b : a;
}

}  // namespace parlox::translate
