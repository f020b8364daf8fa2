/*
 * Fills buffers from the kernel's getrandom source and builds byte strings and their lower-case
 * hex text on top of it. RandomHex draws its bytes through RandomBytes and FillRandom, then hands
 * them to HexEncode.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"

namespace parlox::base {

Status FillRandom(std::span<unsigned char> out) {
  size_t got = 0;
  // getrandom may write fewer bytes than asked, so the loop keeps asking for the rest until the
  // span is full.
  while (got < out.size()) {
    ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      // A call cut short by a signal is tried again rather than failed.
      if (errno == EINTR) continue;
      return Fail(fs::Errno("random source", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  PARLOX_TRY(FillRandom({reinterpret_cast<unsigned char*>(out.data()), n}));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = PARLOX_TRY(RandomBytes(n));
  return HexEncode(b);
}

}  // namespace parlox::base
