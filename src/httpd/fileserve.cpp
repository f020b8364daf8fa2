/*
 * Answers a request with bytes held in memory, honouring a single byte range. ServeContent hands
 * the Range header to ParseRange, which turns each spec into a start and a length clipped to the
 * content size. An empty list is answered 416 and one range 206. Anything else is answered 200
 * with the whole body: no header, bad syntax, several ranges, or a method other than GET or HEAD.
 * HTMLEscape stands apart and escapes the five HTML-special characters.
 */
#include "httpd/fileserve.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/unicode.h"

namespace parlox::httpd {

namespace {

// As ParseRange builds it, length is at least 1 and start + length never exceeds the content size.
struct ByteRange {
  size_t start, length;
};

// Only a full run of digits passes: "12a" fails because the end pointer must reach the string's
// end, and an overflowing number fails with out_of_range.
bool ParseSize(std::string_view s, size_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// nullopt: ignore the header (serve everything); an empty range list: unsatisfiable.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view h, size_t size) {
  h = base::TrimASCII(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  // Drops the six characters of "bytes=".
  h.remove_prefix(6);
  std::vector<ByteRange> out;
  bool any_valid_syntax = false;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view spec = base::TrimASCII(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    // Empty specs, as in "bytes=0-1,,5-9", are skipped without voiding the header.
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    // One spec without a dash voids the whole header, so everything is served.
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimASCII(spec.substr(0, dash)), b = base::TrimASCII(spec.substr(dash + 1));
    size_t start = 0, end = 0;
    // With size 100, "-30" gives {70, 30} and "-500" is clipped to {0, 100}.
    if (a.empty()) {  // suffix: the last b bytes
      size_t n;
      if (!ParseSize(b, n)) return std::nullopt;
      any_valid_syntax = true;
      // "-0" is valid syntax but adds nothing, so "bytes=-0" alone yields an empty list and a 416.
      if (n == 0) continue;
      if (n > size) n = size;
      if (size == 0) continue;
      out.push_back({size - n, n});
      continue;
    }
    if (!ParseSize(a, start)) return std::nullopt;
    if (b.empty()) {
      end = size == 0 ? 0 : size - 1;
    } else {
      if (!ParseSize(b, end) || end < start) return std::nullopt;
      // With size 100, "90-200" is clipped to {90, 10}.
      if (size > 0 && end >= size) end = size - 1;
    }
    any_valid_syntax = true;
    // A start past the end is still valid syntax, so "bytes=200-" on 100 bytes gives an empty list
    // and a 416.
    if (start >= size) continue;
    out.push_back({start, end - start + 1});
  }
  // Reached only when every spec was empty, as in "bytes=" or "bytes=,".
  if (!any_valid_syntax) return std::nullopt;
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view data, std::string_view media_type) {
  // A Content-Type the handler already set wins over media_type.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", media_type);
  w.Header().Set("Accept-Ranges", "bytes");
  std::string range = r.headers.Get("Range");
  // Range is honoured only for GET and HEAD; other methods get the whole content.
  if (!range.empty() && (r.method == "GET" || r.method == "HEAD")) {
    auto ranges = ParseRange(range, data.size());
    if (ranges && ranges->empty()) {
      w.Header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return;
    }
    if (ranges && ranges->size() == 1) {
      const auto& rg = ranges->front();
      w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, data.size()));
      w.Header().Set("Content-Length", std::to_string(rg.length));
      w.WriteHeader(206);
      w.Write(data.substr(rg.start, rg.length));
      return;
    }
  }
  w.Header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  w.Write(data);
}

}  // namespace parlox::httpd
