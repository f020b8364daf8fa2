// The meeting bundle: a meeting's text files packed into one byte string and
// sealed under the meeting's own key.
//
// A plain bundle is, for each file in ascending byte order of its name, the
// name's length (u32 big-endian), the name, the data's length (u32
// big-endian) and the data; nothing else. The sealed blob is e2ee::Wrap of it
// under HKDF(master key, "parlox-cloud/meeting/" + id).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/secret.h"

namespace parlox::cloudsync {

// File name to bytes, in name order.
using Files = std::map<std::string, std::string, std::less<>>;

inline const base::Error kErrTruncatedBundle = base::Error::Fixed("cloudsync: truncated bundle");

std::string MarshalBundle(const Files& files);
// Every length is checked against what is left before anything is allocated.
base::Result<Files> UnmarshalBundle(std::string_view bundle);
// Lower-case hexadecimal SHA-256 of the plain bundle: what the sync state compares.
std::string ContentChecksum(const Files& files);

struct SealedBundle {
  std::string blob;
  std::string checksum;  // SHA-256 of the blob, as the upload's X-Checksum
};
base::Result<SealedBundle> EncryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                                const Files& files, e2ee::Random& rnd = e2ee::SystemRandom());
// A wrong key or another meeting's blob fails with the unwrap error.
base::Result<Files> DecryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                         std::string_view blob);

}  // namespace parlox::cloudsync
