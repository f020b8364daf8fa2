#include "summarize/quote.h"

#include <unicode/uchar.h>

#include "base/unicode.h"

namespace parlox::summarize {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    // Only a replacement result one byte long marks a bad byte; a literal U+FFFD in the input
    // decodes as three bytes and is copied as a printable symbol.
    if (r.cp == base::kReplacementChar && r.len == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(i, r.len));
    } else {
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < ' ' || c == 0x7F) {
            out.append("\\x");
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out.append("\\u");
            AppendHex(out, c, 4);
          } else {
            out.append("\\U");
            AppendHex(out, c, 8);
          }
      }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace parlox::summarize
