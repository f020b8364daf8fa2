/*
 * Checks SHA256Hex (lower-case hex) and SHA1HexUpper (upper-case hex) against fixed digests, from
 * the empty string up to a million 'a' bytes. It also checks that SHA256Hasher gives the same
 * digest however its input is split into pieces.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlox::base {
namespace {

TEST(Digest, KnownDigests) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string text;
    std::string sha256, sha1;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"password", "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7",
       "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    EXPECT_EQ(SHA256Hex(c.text), c.sha256);
    EXPECT_EQ(SHA1HexUpper(c.text), c.sha1);
    // Fed in pieces of every size, empty ones included, the digest is the same.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{65536}}) {
      SHA256Hasher hash;
      // Empty updates at both ends must leave the hash state unchanged.
      hash.Update("");
      // substr clamps the last piece, so 1000000 bytes in pieces of 65536 gives 15 full pieces and
      // a last one of 16960 bytes.
      for (size_t at = 0; at < c.text.size(); at += piece) hash.Update(std::string_view(c.text).substr(at, piece));
      hash.Update("");
      EXPECT_EQ(hash.HexSum(), c.sha256) << piece;
    }
  }
}

}  // namespace
}  // namespace parlox::base
