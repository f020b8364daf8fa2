// The marks that end a sentence in a stream's text.
#pragma once

#include <cstddef>
#include <string_view>

namespace parlox::stt::detail {

enum class Mark { kNone, kNarrow, kWide };

// The mark that ends `text`, behind blanks and closing quotes or brackets.
Mark TrailingMark(std::string_view text);

// Whether a sentence ends where `after` follows `before`. A digit, a small
// letter or more punctuation right after a narrow mark go on with its
// sentence (3.5, e.g., "?!"). With `lenient`, a capital or a letter without
// case right after one begins the next: the next piece of a translation may
// come without its blank.
bool SentenceBreak(std::string_view before, std::string_view after, bool lenient);

// The sentences that end in `text`, the one at its end included.
size_t SentenceEnds(std::string_view text, bool lenient);

}  // namespace parlox::stt::detail
