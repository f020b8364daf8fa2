/*
 * Turns guest lists into clean Guest records and stores them on a meeting. ParseGuests cuts pasted
 * text into entries, and ParseGuest pulls an address and a name out of each: StripRoles and
 * TrimRunes remove invitation clutter, and NameFromEmail supplies a name for a bare address.
 * ParseGuests and CleanGuests both end in Clean, which normalizes, validates and merges
 * duplicates. CleanGuests treats more than kMaxGuests as an error, while ParseGuests truncates to
 * it. Store::SetGuests runs CleanGuests before it touches the stored document.
 */
#include "meeting/guests.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <unordered_map>

#include "base/unicode.h"
#include "meeting/store.h"

namespace parlox::meeting {

const base::Error kErrTooManyGuests = base::Error::Fixed(fmt::format("a meeting has at most {} guests", kMaxGuests));

namespace {

// An e-mail address inside a pasted line; the leftmost match is taken.
const RE2& EmailPattern() {
  // Compiled on the first call. Function-local static initialization is thread-safe and the heap
  // object is never destroyed, so every call returns the same pattern.
  static const RE2* re = new RE2(R"([A-Za-z0-9._%+\-']+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return *re;
}

// Role and response words of calendar invitations, English and Vietnamese,
// with optional brackets and white space around them. \b is an ASCII word
// boundary, which can never follow "trì": that word (group 2) is matched
// without it and its end is checked against Unicode word characters instead.
const RE2& GuestRolePattern() {
  static const RE2* re = new RE2(
      R"((?i)\s*[\(\[]?\b(?:(organi[sz]er|optional|required|host|guest|accepted|declined|tentative|awaiting|maybe|yes|no|không bắt buộc|người tổ chức)\b|(chủ trì))[\)\]]?\s*)");
  return *re;
}

constexpr std::array<std::string_view, 12> kGenericMailboxNames = {
    "info", "admin", "support", "team", "hello", "contact", "sales", "hr", "office", "noreply", "calendar", "meet"};

// The Unicode counterpart of the characters \b treats as word characters: underscore, letters,
// digits and combining marks.
bool IsWordRune(char32_t cp) { return cp == '_' || base::IsLetter(cp) || base::IsDigit(cp) || base::IsMark(cp); }

// Decodes rune by rune and stops at the first letter; HasDigit below does the same for digits.
bool HasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    if (base::IsLetter(r.cp)) return true;
    i += r.len;
  }
  return false;
}

bool HasDigit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    if (base::IsDigit(r.cp)) return true;
    i += r.len;
  }
  return false;
}

// Every match of the role pattern replaced by one blank.
std::string StripRoles(std::string_view text) {
  const RE2& re = GuestRolePattern();
  std::string out;
  size_t pos = 0;
  size_t last = 0;  // end of the text already copied
  std::array<re2::StringPiece, 3> m;
  const re2::StringPiece whole(text.data(), text.size());
  // Each search starts at pos but sees the whole text, so a \b at the start of a match can look at
  // the character before pos.
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    // Offsets come from pointer differences, because the submatches point into text.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    // Group 2 is set only when the alternative without \b matched.
    if (m[2].data() != nullptr) {
      // "chủ trì" needs a Unicode word boundary after it.
      size_t word_end = static_cast<size_t>(m[2].data() - text.data()) + m[2].size();
      if (word_end < text.size() && IsWordRune(base::DecodeRune(text, word_end).cp)) {
        // No match can start before word_end: every one would have to begin
        // its word at this same "chủ".
        pos = word_end;
        continue;
      }
    }
    // Copies the gap since the last match and puts one blank in place of the match, so the words
    // on either side stay apart: "Jane (Optional) Doe" becomes "Jane Doe", because the surrounding
    // spaces belong to the match.
    out.append(text.substr(last, start - last));
    out.push_back(' ');
    last = end;
    // Guarantees progress even if a match were empty.
    pos = end > start ? end : end + 1;
  }
  out.append(text.substr(last));
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // Searches again after the inserted text, so a replacement that contains from is not replaced
  // again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string_view TrimRunes(std::string_view s, std::u32string_view cutset) {
  auto in_set = [&](char32_t cp) { return cutset.find(cp) != std::u32string_view::npos; };
  size_t b = 0;
  while (b < s.size()) {
    auto r = base::DecodeRune(s, b);
    if (!in_set(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && e - p < 4) --p;
    auto r = base::DecodeRune(s, p);
    if (static_cast<size_t>(r.len) != e - p || !in_set(r.cp)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// own_name is true when the name came from the entry's own text rather than from NameFromEmail.
struct ParsedGuest {
  Guest guest;
  bool own_name = false;
};

std::optional<ParsedGuest> ParseGuest(std::string_view raw) {
  std::string part(base::TrimSpace(raw));
  if (part.empty()) return std::nullopt;
  std::string email;
  re2::StringPiece found;
  // Takes the leftmost address and cuts it out, so its letters do not end up in the name.
  if (EmailPattern().Match(part, 0, part.size(), RE2::UNANCHORED, &found, 1)) {
    email = std::string(found);
    part.erase(static_cast<size_t>(found.data() - part.data()), found.size());
  }
  for (std::string_view s : {"<", ">", "\"", "mailto:"}) part = ReplaceAll(std::move(part), s, " ");
  part = StripRoles(part);
  std::string name(TrimRunes(base::CollapseSpaces(part), U" -–—:·•,()[]"));
  // A name made only of punctuation or digits is dropped, so "+1 555" on its own yields no guest.
  if (!HasLetter(name)) name.clear();

  if (email.empty() && name.empty()) return std::nullopt;
  ParsedGuest g;
  if (email.empty()) {
    g.guest.name = std::move(name);
    g.own_name = true;
  } else if (name.empty()) {
    g.guest.name = NameFromEmail(email);
    g.guest.email = std::move(email);
  } else {
    g.guest.name = std::move(name);
    g.guest.email = std::move(email);
    g.own_name = true;
  }
  return g;
}

// Splits at commas outside double quotes and angle brackets.
std::vector<std::string_view> SplitGuestLine(std::string_view line) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Quotes toggle without nesting, and a stray '>' never takes depth below zero.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ',' && !quoted && depth == 0) {
      parts.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // The remainder is always pushed, so a line yields at least one part, possibly empty; ParseGuest
  // discards empty parts.
  parts.push_back(line.substr(start));
  return parts;
}

base::Result<std::vector<Guest>> Clean(const std::vector<Guest>& guests, bool limit) {
  std::vector<Guest> out;
  std::unordered_map<std::string, size_t> by_email;
  std::unordered_map<std::string, size_t> by_name;
  for (const auto& in : guests) {
    std::string name = base::CollapseSpaces(in.name);
    std::string email = base::ToLower(base::TrimSpace(in.email));
    // An invalid address is cleared rather than failing the list, so the guest may still be kept
    // under its name.
    if (!email.empty() && !ValidEmail(email)) email.clear();
    // Checked before empty guests are skipped, so one overlong name fails the whole list.
    if (base::RuneCount(name) > kMaxNameLength) return base::Fail(kErrSpeakerNameTooLong);
    if (name.empty() && email.empty()) continue;
    if (!email.empty()) {
      if (auto it = by_email.find(email); it != by_email.end()) {
        if (out[it->second].name.empty()) out[it->second].name = name;
        continue;
      }
    }
    std::string key = base::ToLower(name);
    if (email.empty() && !name.empty()) {
      if (auto it = by_name.find(key); it != by_name.end() && out[it->second].email.empty()) continue;
    }
    out.push_back(Guest{name, email});
    if (!email.empty()) by_email[email] = out.size() - 1;
    if (!name.empty()) by_name[key] = out.size() - 1;
  }
  // The limit counts guests after merging.
  if (limit && out.size() > kMaxGuests) return base::Fail(kErrTooManyGuests);
  return out;
}

}  // namespace

// The address is split at its first '@'. A second '@' then fails as a special character in the
// domain.
bool ValidEmail(std::string_view address) {
  if (!base::ValidUTF8(address)) return false;
  auto at = address.find('@');
  if (at == std::string_view::npos) return false;
  auto dot_atom = [](std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s) {
      // Bytes of 0x80 and above pass, so UTF-8 local parts and domains are accepted; the dot rules
      // are checked on the whole part above.
      if (c >= 0x80 || c == '.') continue;
      if (c < '!' || c > '~') return false;
      if (std::string_view("()<>[]:;@\\,\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
  };
  auto local = address.substr(0, at);
  auto domain = address.substr(at + 1);
  // For example, "a@localhost" fails because its domain has no dot.
  return dot_atom(local) && dot_atom(domain) && domain.find('.') != std::string_view::npos;
}

std::string NameFromEmail(std::string_view address) {
  std::string_view local = address;
  if (auto at = address.find('@'); at != std::string_view::npos && at > 0) local = address.substr(0, at);
  if (auto plus = local.find('+'); plus != std::string_view::npos && plus > 0) local = local.substr(0, plus);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= local.size(); ++i) {
    // Dots, underscores and hyphens separate pieces. Runs of separators leave no empty piece,
    // because start moves past each one.
    if (i == local.size() || local[i] == '.' || local[i] == '_' || local[i] == '-') {
      if (i > start) pieces.push_back(local.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return {};
  for (auto p : pieces) {
    if (!HasLetter(p) || HasDigit(p)) return {};
  }
  // Generic mailbox names reject only a one-piece local part, so "info.desk" still becomes a name.
  if (pieces.size() == 1) {
    auto lower = base::ToLower(pieces[0]);
    for (auto g : kGenericMailboxNames) {
      if (lower == g) return {};
    }
  }
  std::string out;
  for (auto p : pieces) {
    if (!out.empty()) out.push_back(' ');
    auto first = base::DecodeRune(p, 0);
    // The first rune is upper-cased and the rest lower-cased: "anna_b" gives "Anna B".
    base::AppendRune(out, base::ToUpperRune(first.cp));
    out.append(base::ToLower(p.substr(static_cast<size_t>(first.len))));
  }
  return out;
}

base::Result<std::vector<Guest>> CleanGuests(const std::vector<Guest>& guests) { return Clean(guests, true); }

std::vector<std::string> GuestNames(const std::vector<Guest>& guests) {
  std::vector<std::string> names;
  std::vector<std::string> seen;
  for (const auto& g : guests) {
    if (g.name.empty()) continue;
    auto key = base::ToLower(g.name);
    // A linear search in seen keeps the first spelling of each name.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    names.push_back(g.name);
  }
  return names;
}

std::vector<Guest> ParseGuests(std::string_view raw) {
  const std::string text = base::ToValidUTF8(raw);
  // One ';' anywhere switches the whole text to splitting at semicolons and line ends, and commas
  // then stay inside entries.
  const bool has_semicolon = text.find(';') != std::string::npos;
  std::vector<ParsedGuest> kept;
  auto take = [&](std::string_view part) {
    auto parsed = ParseGuest(part);
    if (!parsed) return;
    if (!kept.empty() && kept.back().guest.email.empty() && !parsed->guest.email.empty() && !parsed->own_name) {
      // A name on one line and its address alone on the next: one guest.
      kept.back().guest.email = std::move(parsed->guest.email);
      return;
    }
    kept.push_back(std::move(*parsed));
  };
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // i == text.size() acts as a final separator, so the last piece is handled. A "\r\n" yields an
    // empty piece, which is skipped.
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != ';') continue;
    std::string_view piece(text.data() + start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (has_semicolon) {
      take(piece);
    } else {
      for (auto part : SplitGuestLine(piece)) take(part);
    }
  }
  std::vector<Guest> guests;
  guests.reserve(kept.size());
  for (auto& p : kept) guests.push_back(std::move(p.guest));
  auto cleaned = Clean(guests, false);
  // A failing clean, such as an overlong name, gives an empty list instead of an error.
  if (!cleaned) return {};
  // Truncates instead of failing, keeping the first kMaxGuests.
  if (cleaned->size() > kMaxGuests) cleaned->resize(kMaxGuests);
  return std::move(*cleaned);
}

base::Status Store::SetGuests(std::string_view id, const std::vector<Guest>& guests) {
  // Cleaning runs before UpdateDoc, so invalid input returns without touching the document.
  auto cleaned = PARLOX_TRY(CleanGuests(guests));
  return UpdateDoc(id, [&](Meeting& m) -> base::Status {
    m.guests = cleaned;
    return base::Ok();
  });
}

}  // namespace parlox::meeting
