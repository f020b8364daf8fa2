#include "cloudsync/bundle.h"

#include "base/json.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"

namespace parlox::cloudsync {
namespace {

void PutU32(std::string& out, size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

// One length-prefixed field at pos; kErrTruncatedBundle when it runs past the end.
base::Result<std::string_view> ReadField(std::string_view b, size_t& pos) {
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
  while (pos < bundle.size()) {
    auto name = ReadField(bundle, pos);
    if (!name) return base::Fail(name.error());
    auto data = ReadField(bundle, pos);
    if (!data) return base::Fail(data.error());
    if (!files.emplace(std::string(*name), std::string(*data)).second) {
      return base::Fail(base::Errorf("cloudsync: duplicate file {} in bundle", base::QuoteJson(*name)));
    }
  }
  return files;
}

std::string ContentChecksum(const Files& files) { return e2ee::SHA256Hex(MarshalBundle(files)); }

namespace {

base::Result<e2ee::SecretBytes> MeetingKey(const e2ee::SecretBytes& master_key, std::string_view meeting_id) {
  return e2ee::DeriveSubKey(master_key, e2ee::MeetingLabel(meeting_id));
}

}  // namespace

base::Result<SealedBundle> EncryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                                const Files& files, e2ee::Random& rnd) {
  auto key = MeetingKey(master_key, meeting_id);
  if (!key) return base::Fail(key.error());
  auto blob = e2ee::Wrap(MarshalBundle(files), *key, rnd);
  if (!blob) return base::Fail(blob.error());
  std::string sum = e2ee::SHA256Hex(*blob);
  return SealedBundle{std::move(*blob), std::move(sum)};
}

base::Result<Files> DecryptMeetingBundle(const e2ee::SecretBytes& master_key, std::string_view meeting_id,
                                         std::string_view blob) {
  auto key = MeetingKey(master_key, meeting_id);
  if (!key) return base::Fail(key.error());
  auto plain = e2ee::Unwrap(blob, *key);
  if (!plain) return base::Fail(plain.error());
  return UnmarshalBundle(*plain);
}

}  // namespace parlox::cloudsync
