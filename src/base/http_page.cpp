// Web pages given in place of a service's answer, told apart from the
// service's own and named by their title.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/http.h"
#include "base/unicode.h"

namespace parlox::base::http {
namespace {

// Bounds, in code points after decoding, the title kept in a WebPage and quoted in messages built
// from it.
constexpr size_t kMostTitleRunes = 100;

// Folds case only for ASCII letters. Returns false when s is shorter than prefix, so callers need
// no length check.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ASCIIEqualFold(s.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Whether s begins with the tag `name` ("<html", then a blank, ">" or "/").
bool BeginsWithTag(std::string_view s, std::string_view name) {
  // Needs at least one byte after the name, so "<html" at the very end of the body fails. "<htmlx"
  // fails on the next check.
  if (s.size() <= name.size() + 1 || s[0] != '<' || !StartsWithFold(s.substr(1), name)) return false;
  const char next = s[name.size() + 1];
  return IsBlank(next) || next == '>' || next == '/';
}

// Whether the body begins as an HTML document does.
bool BeginsAsHTML(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // a byte order mark
  // An XML prolog and comments may come first (XHTML, a filter's notice).
  for (int skipped = 0; skipped < 16; ++skipped) {
    body = SkipBlanks(body);
    std::string_view close;
    if (StartsWithFold(body, "<?xml")) {
      close = "?>";
    } else if (body.starts_with("<!--")) {
      close = "-->";
    } else {
      break;
    }
    const size_t end = body.find(close);
    // A prolog or comment that never closes means the body is not judged to be HTML.
    if (end == std::string_view::npos) return false;
    body.remove_prefix(end + close.size());
  }
  if (StartsWithFold(body, "<!doctype html")) return true;
  // Any of these tags at the start counts, for example a fragment beginning "<body>" or "<TITLE>".
  for (std::string_view tag : {"html", "head", "body", "title"}) {
    if (BeginsWithTag(body, tag)) return true;
  }
  return false;
}

// The code point a character reference stands for ("amp", "#39", "#x2013"),
// or 0 when it is not one this reads.
char32_t ReferencedChar(std::string_view name) {
  if (name.starts_with('#')) {
    name.remove_prefix(1);
    const bool hex = !name.empty() && (name[0] == 'x' || name[0] == 'X');
    if (hex) name.remove_prefix(1);
    // Eight digits keep cp within 32 bits (0xFFFFFFFF in hex, 99999999 in decimal). A longer
    // reference is left as text.
    if (name.empty() || name.size() > 8) return 0;
    uint32_t cp = 0;
    for (char c : name) {
      const int v = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return 0;
      cp = cp * (hex ? 16 : 10) + uint32_t(v);
    }
    // Zero, values past U+10FFFF and surrogates decode to U+FFFD rather than 0, so "&#0;" is still
    // consumed as a reference.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
    return char32_t(cp);
  }
  static constexpr std::array<std::pair<std::string_view, char32_t>, 12> kNamed = {{
      {"amp", U'&'},
      {"lt", U'<'},
      {"gt", U'>'},
      {"quot", U'"'},
      {"apos", U'\''},
      {"nbsp", U' '},
      {"ndash", U'\u2013'},
      {"mdash", U'\u2014'},
      {"middot", U'\u00B7'},
      {"bull", U'\u2022'},
      {"copy", U'\u00A9'},
      {"reg", U'\u00AE'},
  }};
  // Names must match exactly, including case: "&AMP;" is not decoded.
  for (const auto& [n, cp] : kNamed) {
    if (n == name) return cp;
  }
  return 0;
}

// The text of a title: tags dropped, character references decoded, white
// space collapsed.
std::string TitleText(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    // Each tag becomes one space, which CollapseSpaces later merges. A "<" with no later ">" ends
    // the text there.
    if (raw[i] == '<') {
      const size_t end = raw.find('>', i);
      if (end == std::string_view::npos) break;
      text += ' ';
      i = end + 1;
      continue;
    }
    if (raw[i] == '&') {
      const size_t end = raw.find(';', i);
      // Only a ";" within ten bytes of the "&" closes a reference. Otherwise, or when the name is
      // unknown, the "&" is copied as it stands.
      if (end != std::string_view::npos && end - i <= 10) {
        if (const char32_t cp = ReferencedChar(raw.substr(i + 1, end - i - 1))) {
          AppendRune(text, cp);
          i = end + 1;
          continue;
        }
      }
    }
    text += raw[i++];
  }
  // Copying byte by byte can leave broken UTF-8, so the text is repaired before the spaces are
  // collapsed.
  return CollapseSpaces(ToValidUTF8(text));
}

// The title of a page, or an empty text.
std::string PageTitle(std::string_view body) {
  // Searches run in a lowered copy, and the positions found there are used on body, which relies
  // on the lowering keeping every byte in its place.
  const std::string lower = ASCIILower(body);
  for (size_t at = lower.find("<title"); at != std::string::npos; at = lower.find("<title", at + 1)) {
    const size_t after = at + 6;
    // Skips names that only begin with "title", such as "<titles", and a "<title" at the very end
    // of the body.
    if (after >= lower.size() || !(IsBlank(lower[after]) || lower[after] == '>')) continue;
    const size_t open_end = lower.find('>', after);
    if (open_end == std::string::npos) return "";
    const size_t close = lower.find("</title", open_end);
    const std::string text =
        TitleText(body.substr(open_end + 1, close == std::string::npos ? 200 : close - open_end - 1));
    return std::string(TruncateRunes(text, kMostTitleRunes));
  }
  return "";
}

// Matches anywhere in the lowered title: "Guest WiFi - Log In" contains "log in".
bool AsksToSignIn(std::string_view title) {
  const std::string lower = ToLower(title);
  for (std::string_view words :
       {"sign in", "sign-in", "signin", "sign on", "log in", "log-in", "login", "logon", "log on", "captive portal"}) {
    if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<WebPage> AsWebPage(std::string_view content_type, std::string_view body) {
  const std::string_view text = SkipBlanks(body);
  // A body that starts like JSON is never taken for a page, even when it is labelled HTML.
  if (text.starts_with('{') || text.starts_with('[')) return std::nullopt;
  // "html" anywhere in the type is enough, as in "text/html; charset=utf-8" or
  // "application/xhtml+xml". Otherwise the body itself must start like HTML.
  if (ASCIILower(content_type).find("html") == std::string::npos && !BeginsAsHTML(body)) return std::nullopt;
  WebPage page;
  page.title = PageTitle(body);
  page.sign_in = AsksToSignIn(page.title);
  return page;
}

std::optional<WebPage> AsWebPage(const Response& resp) { return AsWebPage(resp.Header("Content-Type"), resp.body); }

Error PageInstead(const WebPage& page, std::string_view service) {
  std::string text = fmt::format("a {} answered instead of {}", page.sign_in ? "sign-in page" : "web page", service);
  if (!page.title.empty()) text += ": " + Quote(page.title);
  return Error::Typed(PageAnswered{std::string(service), page.title}, std::move(text));
}

Status NotAPage(const Response& resp, std::string_view service) {
  if (auto page = AsWebPage(resp)) return Fail(PageInstead(*page, service));
  return Ok();
}

std::string AnswerText(std::string_view content_type, std::string_view body, size_t max_bytes) {
  if (auto page = AsWebPage(content_type, body)) {
    // A page is described by its title, never by its markup.
    if (page->title.empty()) return "an HTML page";
    return "an HTML page titled " + Quote(page->title);
  }
  const std::string_view text = TrimSpace(body);
  // Longer text is cut by CutUTF8 to max_bytes. The ellipsis U+2026 then adds three more bytes.
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(CutUTF8(text, max_bytes)) + "\u2026";
}

std::string AnswerText(const Response& resp, size_t max_bytes) {
  // A redirect that has a Location header is described by its target, whatever its body holds.
  if (resp.status >= 300 && resp.status < 400 && !resp.Header("Location").empty())
    return "sending to " + Quote(resp.Header("Location"));
  return AnswerText(resp.Header("Content-Type"), resp.body, max_bytes);
}

}  // namespace parlox::base::http
