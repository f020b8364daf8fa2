/*
 * Normalizes names and keys so they can be compared. A fixed set of accented lower-case Latin
 * letters folds to base letters after lower-casing, spaces collapse, and slugs join letter and
 * digit runs with hyphens. SplitKey reads "kind:slug" keys, with CanonicalType mapping many kind
 * words onto a few kinds. The file also checks dates, trims ids, cleans alias lists and builds
 * dedupe keys. Both lookup tables are built once, on first use.
 */
#include "summarize/keys.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"

namespace parlox::summarize {
namespace {

// Base letter and the lower-case letters that fold to it.
constexpr std::array<std::pair<char, std::u32string_view>, 9> kFoldGroups = {{
    {'a', U"àáảãạăằắẳẵặâầấẩẫậäå"},
    {'e', U"èéẻẽẹêềếểễệë"},
    {'i', U"ìíỉĩịîï"},
    {'o', U"òóỏõọôồốổỗộơờớởỡợöø"},
    {'u', U"ùúủũụưừứửữựûü"},
    {'y', U"ỳýỷỹỵÿ"},
    {'d', U"đ"},
    {'c', U"ç"},
    {'n', U"ñ"},
}};

// Accented letter -> base letter, sorted by the accented letter.
struct FoldTable {
  // Sorted by the accented letter so that FoldRune can binary-search it.
  std::vector<std::pair<char32_t, char32_t>> entries;
  FoldTable() {
    for (const auto& [base, letters] : kFoldGroups) {
      for (char32_t c : letters) entries.emplace_back(c, static_cast<char32_t>(base));
    }
    std::sort(entries.begin(), entries.end());
  }
};

const FoldTable& Folds() {
  static const FoldTable kTable;
  return kTable;
}

// Allocated once and never freed, so it stays valid during static destruction. Keys are lower-case
// words joined by spaces; emplace keeps a word's first kind.
const std::unordered_map<std::string, std::string>& KindAliases() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string, std::string>;
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"person",
         {"person", "people", "human", "speaker", "participant", "attendee", "member", "user", "nguoi", "thanh vien"}},
        {"topic", {"topic", "theme", "subject", "tag", "category", "chu de"}},
        {"project", {"project", "initiative", "du an"}},
        {"product", {"product", "app", "application", "feature", "san pham"}},
        {"org",
         {"org", "organization", "organisation", "company", "team", "client", "customer", "vendor", "partner",
          "cong ty", "to chuc", "khach hang", "doi tac"}},
        {"tool", {"tool", "software", "service", "platform", "library", "framework", "system", "cong cu", "he thong"}},
        {"term", {"term", "concept", "glossary", "acronym", "jargon", "thuat ngu", "khai niem"}},
        {"place", {"place", "location", "city", "country", "office", "dia diem", "noi"}},
    };
    for (const auto& [kind, words] : groups) {
      for (const char* w : words) out->emplace(w, kind);
    }
    return out;
  }();
  return *m;
}

}  // namespace

char32_t FoldRune(char32_t c) {
  // No table entry lies below U+00C0, so these characters return at once. Only lower-case letters
  // are listed, so callers lower-case first.
  if (c < 0xC0) return c;
  const auto& e = Folds().entries;
  auto it = std::lower_bound(e.begin(), e.end(), std::pair<char32_t, char32_t>(c, 0));
  if (it != e.end() && it->first == c) return it->second;
  return c;
}

std::string FoldDiacritics(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    // Only a one-byte decode failure is copied raw; a real U+FFFD in the input is re-encoded like
    // any other rune. E.g. "Đức" becomes "duc".
    if (r.cp == base::kReplacementChar && r.len == 1) {
      out.push_back(s[i]);  // an invalid byte stays as it is
    } else {
      base::AppendRune(out, FoldRune(base::ToLowerRune(r.cp)));
    }
    i += r.len;
  }
  return out;
}

// Each run of characters that are neither letters nor digits, invalid bytes included, becomes one
// hyphen between kept characters, and none is left at either end; e.g. "Quản lý dự án!" becomes
// "quan-ly-du-an".
std::string Slug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool sep = false;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    i += r.len;
    const char32_t c = FoldRune(base::ToLowerRune(r.cp));
    const bool invalid = r.cp == base::kReplacementChar && r.len == 1;
    if (!invalid && (base::IsLetter(c) || base::IsDigit(c))) {
      if (sep && !out.empty()) out.push_back('-');
      sep = false;
      base::AppendRune(out, c);
    } else {
      sep = true;
    }
  }
  return out;
}

// Splits at the first colon only when the part before it is a known kind; otherwise the whole text
// is slugged with an empty kind, so "foo:bar" gives {"", "foo-bar"} while "Speaker: Lan" gives
// {"person", "lan"}.
KeyParts SplitKey(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    std::string kind = CanonicalType(t.substr(0, colon));
    if (!kind.empty()) return {std::move(kind), Slug(t.substr(colon + 1))};
  }
  return {"", Slug(t)};
}

std::string CanonicalType(std::string_view word) {
  std::string f = FoldDiacritics(word);
  // Underscores and hyphens become spaces so that "Thanh_Vien" or "thanh-vien" match the alias
  // "thanh vien"; an unknown word gives "".
  std::replace(f.begin(), f.end(), '_', ' ');
  std::replace(f.begin(), f.end(), '-', ' ');
  const auto& m = KindAliases();
  if (auto it = m.find(base::CollapseSpaces(f)); it != m.end()) return it->second;
  return "";
}

// Ignores case, the folded accents and runs of spaces.
std::string NameKey(std::string_view s) { return base::CollapseSpaces(FoldDiacritics(s)); }

// Accepts only the exact form YYYY-MM-DD with a real month and day; February 29 passes only when
// the year is divisible by 4 and not by 100, or by 400.
bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto digits = [&](size_t from, size_t n, int& v) {
    v = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[m - 1];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) days = 29;
  return d <= days;
}

std::string TrimIDs(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The name itself seeds the seen set, so an alias equal to the name under NameKey is dropped.
// Blank and repeated aliases go too, and the first spelling of an alias is kept, trimmed.
List<std::string> CleanAliases(const std::vector<std::string>& aliases, std::string_view name) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  seen.insert(NameKey(name));
  for (const auto& a : aliases) {
    std::string_view t = base::TrimSpace(a);
    if (t.empty()) continue;
    if (!seen.insert(NameKey(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// Lower-cases and collapses spaces, then strips trailing ".", "!", ";", "," and spaces, so "Refund
// process." and "refund process" share a key.
std::string DedupeKey(std::string_view s) {
  std::string k = base::ToLower(base::CollapseSpaces(s));
  while (!k.empty()) {
    char c = k.back();
    if (c == '.' || c == '!' || c == ';' || c == ',' || c == ' ') {
      k.pop_back();
    } else {
      break;
    }
  }
  return k;
}

}  // namespace parlox::summarize
