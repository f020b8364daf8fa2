/*
 * Packs a name-to-bytes map into one length-prefixed byte string, parses it back and seals or
 * opens it under a key derived from the master key and the meeting id. Marshalling walks the map
 * in key order, so equal maps always give equal bytes and ContentChecksum is stable across calls.
 * Encryption marshals and then wraps; decryption unwraps and then unmarshals, so the key and the
 * framing must both match.
 */
#include "cloudsync/bundle.h"

#include "base/digest.h"
#include "base/json.h"
#include "e2ee/e2ee.h"

namespace parlox::cloudsync {
namespace {

// Writes the low 32 bits of n big-endian, so 300 becomes the bytes 00 00 01 2C.
void PutU32(std::string& out, size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

// One length-prefixed field at pos; kErrTruncatedBundle when it runs past the end.
base::Result<std::string_view> ReadField(std::string_view b, size_t& pos) {
  // Both checks subtract from the size, which never underflows because pos never passes the end.
  // For 00 00 00 03 'a' 'b' 'c' at pos 0 this yields "abc" and leaves pos at 7.
  if (b.size() - pos < 4) return base::Fail(kErrTruncatedBundle);
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
  const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  pos += 4;
  if (b.size() - pos < n) return base::Fail(kErrTruncatedBundle);
  std::string_view field = b.substr(pos, n);
  pos += n;
  return field;
}

}  // namespace

std::string MarshalBundle(const Files& files) {
  size_t total = 0;
  // Each file costs two 4-byte prefixes plus its bytes, so {"a.txt": "hi"} reserves 4+5+4+2 = 15.
  for (const auto& [name, data] : files) total += 8 + name.size() + data.size();
  std::string out;
  out.reserve(total);
  for (const auto& [name, data] : files) {
    PutU32(out, name.size());
    out += name;
    PutU32(out, data.size());
    out += data;
  }
  return out;
}

base::Result<Files> UnmarshalBundle(std::string_view bundle) {
  Files files;
  size_t pos = 0;
  // Empty input gives an empty map; names are not required to arrive in order, only to be
  // distinct.
  while (pos < bundle.size()) {
    const auto name = PARLOX_TRY(ReadField(bundle, pos));
    const auto data = PARLOX_TRY(ReadField(bundle, pos));
    // emplace refuses a name already present, which turns a repeated file into an error instead of
    // a silent overwrite.
    if (!files.emplace(std::string(name), std::string(data)).second) {
      return base::Fail(base::Errorf("cloudsync: duplicate file {} in bundle", base::QuoteJSON(name)));
    }
  }
  return files;
}

std::string ContentChecksum(const Files& files) { return base::SHA256Hex(MarshalBundle(files)); }

namespace {

base::Result<e2ee::SecretBytes> MeetingKey(const e2ee::SecretBytes& master_key, std::string_view meeting_id) {
  return e2ee::DeriveSubKey(master_key, e2ee::MeetingLabel(meeting_id));
}

}  // namespace

base::Result<SealedBundle> EncryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                                const Files& files, e2ee::Random& rnd) {
  const auto key = PARLOX_TRY(MeetingKey(master_key, meeting_id));
  std::string blob = PARLOX_TRY(e2ee::Wrap(MarshalBundle(files), key, rnd));
  // The sum is over the sealed blob, not the plain bundle, so it cannot be compared with
  // ContentChecksum.
  std::string sum = base::SHA256Hex(blob);
  return SealedBundle{std::move(blob), std::move(sum)};
}

base::Result<Files> DecryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                         std::string_view blob) {
  const auto key = PARLOX_TRY(MeetingKey(master_key, meeting_id));
  // The key depends on the meeting id, so a blob sealed for another meeting fails in Unwrap before
  // any parsing.
  return UnmarshalBundle(PARLOX_TRY(e2ee::Unwrap(blob, key)));
}

}  // namespace parlox::cloudsync
