// Whether the tests run under ThreadSanitizer, which makes every step several
// times slower: a test whose outcome depends on which of two limits comes
// first checks there only what does not.
#pragma once

namespace parlox::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace parlox::test
