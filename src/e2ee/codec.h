// Strict standard Base64 (libsodium).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::e2ee {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded Base64 and nothing else: no white space, no URL
// alphabet, no missing or extra padding, no stray bits in the last symbol.
inline const base::Error kErrBadBase64 = base::Error::Fixed("malformed base64");
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace parlox::e2ee
