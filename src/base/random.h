// Cryptographically secure random bytes from the kernel.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace parlox::base {

// Fills out with random bytes; fails only when the system's random source does.
Status FillRandom(std::span<unsigned char> out);
// n random bytes; fails only when the system's random source does.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> RandomHex(size_t n);
// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace parlox::base
