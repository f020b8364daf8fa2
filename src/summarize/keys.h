// Item keys and loose name comparison.
//
// People, entities and topics are named by keys "kind:slug" (person:khach-moi,
// org:cong-ty-abc). Names compare without regard to case, accents (a fixed
// 79-letter fold table) or spacing. Letters, digits and blanks are Unicode
// classes; lower-casing is the simple per-character mapping.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "summarize/list.h"

namespace parlox::summarize {

// The base letter of an accented lower-case letter of the fold table, else c
// unchanged (no lower-casing).
char32_t FoldRune(char32_t c);
// Lower-cases s and folds every letter of the fold table to its base letter;
// every other character is left as it is.
std::string FoldDiacritics(std::string_view s);
inline std::string FoldString(std::string_view s) { return FoldDiacritics(s); }

// Lower-cased, folded letters and digits, runs of anything else turned into a
// single "-", nothing at either end. Empty when s has no letter or digit.
std::string Slug(std::string_view s);

struct KeyParts {
  std::string kind;  // a canonical kind, or empty
  std::string slug;
  bool operator==(const KeyParts&) const = default;
};
// Splits "kind:rest" when the part before the first ":" is a kind word; else
// the kind is empty and the whole trimmed text is slugged.
KeyParts SplitKey(std::string_view s);

// One of person, topic, project, product, org, tool, term, place for a kind
// word in English or accent-free Vietnamese (accents fold away), else "".
std::string CanonicalType(std::string_view word);

// Comparison key of a name: lower-cased, folded, blanks collapsed.
std::string NameKey(std::string_view s);

// True for a real Gregorian date written exactly YYYY-MM-DD.
bool ValidDate(std::string_view s);

// Normal form of an item id: trimmed, lower-cased.
std::string TrimIDs(std::string_view s);

// Trimmed aliases in order, without empty ones, without repeats by name key
// and without any that reads as the name itself.
List<std::string> CleanAliases(const std::vector<std::string>& aliases, std::string_view name);

// Comparison key of an action or decision text: blanks collapsed, lower-cased,
// trailing ".", "!", ";", "," and blanks removed.
std::string DedupeKey(std::string_view s);

}  // namespace parlox::summarize
