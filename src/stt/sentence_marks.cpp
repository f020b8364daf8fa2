/*
 * Counts and finds sentence ends in text. TrailingMark drops blanks and closing quotes or
 * brackets, then classifies the last mark, checking wide marks before narrow ones. SentenceBreak
 * uses that class and the first character of what follows. SentenceEnds walks the text, takes each
 * whole run of marks and closers at once, and counts the run when SentenceBreak allows a break or
 * the run reaches the end of the text.
 */
#include "stt/sentence_marks.h"

#include <algorithm>

#include "base/unicode.h"

namespace parlox::stt::detail {
namespace {

// Marks that end a sentence: a narrow one before a blank, a wide one (of the
// scripts written without blanks) before anything.
constexpr std::string_view kNarrowMarks[] = {".", "?", "!", "…", "؟", "।"};
constexpr std::string_view kWideMarks[] = {"。", "？", "！", "｡"};
// Quotes and brackets that may close a sentence after its mark.
constexpr std::string_view kClosers[] = {"\"", "'", ")", "]", "}", "”", "’", "»", "」", "』", "）"};

// Returns the byte length of the first list entry that `s` starts with, or 0 when none matches.
template <size_t N>
size_t PrefixIn(std::string_view s, const std::string_view (&list)[N]) {
  for (const auto m : list) {
    if (s.starts_with(m)) return m.size();
  }
  return 0;
}
template <size_t N>
size_t SuffixIn(std::string_view s, const std::string_view (&list)[N]) {
  for (const auto m : list) {
    if (s.ends_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

Mark TrailingMark(std::string_view text) {
  text = base::TrimSpace(text);
  // Strips closers repeatedly, so `no.")` loses ")" and then the quote, leaving "no.", which is
  // narrow.
  for (size_t n; (n = SuffixIn(text, kClosers)) > 0;) text.remove_suffix(n);
  if (SuffixIn(text, kWideMarks) > 0) return Mark::kWide;
  if (SuffixIn(text, kNarrowMarks) > 0) return Mark::kNarrow;
  return Mark::kNone;
}

bool SentenceBreak(std::string_view before, std::string_view after, bool lenient) {
  const Mark mark = TrailingMark(before);
  if (mark == Mark::kNone || after.empty()) return false;
  if (PrefixIn(after, kClosers) > 0 || PrefixIn(after, kNarrowMarks) > 0 || PrefixIn(after, kWideMarks) > 0)
    return false;
  // `after` is non-empty here, so decoding at offset 0 is in range.
  const char32_t next = base::DecodeRune(after, 0).cp;
  if (base::IsSpace(next) || mark == Mark::kWide) return true;
  // A letter without case equals its own upper form, so it counts as a capital.
  return lenient && base::IsLetter(next) && base::ToUpperRune(next) == next;
}

size_t SentenceEnds(std::string_view text, bool lenient) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (PrefixIn(rest, kNarrowMarks) == 0 && PrefixIn(rest, kWideMarks) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    // Each step takes the longest match at j, so "?!" and its closers form one run.
    for (size_t m;
         j < text.size() && (m = std::max({PrefixIn(text.substr(j), kNarrowMarks), PrefixIn(text.substr(j), kWideMarks),
                                           PrefixIn(text.substr(j), kClosers)})) > 0;)
      j += m;
    // "Hi. Yes?" gives 2: the run after "Hi" precedes a blank, and the run after "Yes" ends the
    // text.
    if (j == text.size() || SentenceBreak(text.substr(0, j), text.substr(j), lenient)) ++n;
    i = j;
  }
  return n;
}

}  // namespace parlox::stt::detail
