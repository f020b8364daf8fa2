/*
 * Converts between bytes and standard padded Base64 with libsodium, rejecting any text that does
 * not decode in full.
 */
#include "e2ee/codec.h"

#include <sodium.h>

#include "e2ee/secret.h"

namespace parlox::e2ee {

std::string Base64Encode(std::string_view bytes) {
  (void)Init();
  const size_t n = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(n, '\0');
  sodium_bin2base64(out.data(), n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a NUL, e.g. 5 bytes give 9, trimmed to 8.
  out.resize(n - 1);  // the terminating NUL
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  PARLOX_TRY(Init());
  if (text.size() % 4 != 0) return base::Fail(kErrBadBase64);
  // Room for 3 bytes per group of 4; "QQ==" gets room for 3 but len comes back 1.
  std::string out(text.size() / 4 * 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // libsodium stops at an invalid character, so end must reach past the last one.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::Fail(kErrBadBase64);
  }
  out.resize(len);
  return out;
}

}  // namespace parlox::e2ee
