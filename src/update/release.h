// The release feed: the latest release, whether it is newer than the running
// program, and downloads guarded against servers that stop answering.
//
// The feed is an HTTPS JSON service at the update base URL; GET
// <base>/releases/latest answers the latest release (404: none published).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace parlox::update {

inline const base::Error kErrNoReleases = base::Error::Fixed("update: no releases published");
// Causes of a failed download (recognised by identity through any wrapping).
inline const base::Error kErrNoResponse = base::Error::Fixed("update: no response from server");
inline const base::Error kErrStalled = base::Error::Fixed("update: download stalled");

struct Asset {
  std::string name;
  std::string browser_download_url;
  int64_t size = 0;
};

// The feed's latest release (other keys of its JSON are ignored).
struct Release {
  std::string tag_name;
  std::string name;
  std::string body;
  std::string html_url;
  base::Time published_at;
  bool draft = false;
  bool prerelease = false;
  std::vector<Asset> assets;

  const Asset* FindAsset(std::string_view asset_name) const;
};

// A feed answer larger than this is refused.
inline constexpr size_t kMaxFeedBytes = 4u << 20;

// Decodes a feed answer; a failure gives "decode latest release: ...".
base::Result<Release> DecodeRelease(std::string_view json);

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string notes_url;
  base::Time published_at;
  std::string download_url;
};

// A download's answer (status 200) whose body is guarded against stalls:
// every read that delivers a byte re-arms the stall limit, and a body that
// delivers nothing for that long fails with kErrStalled. Destroying it ends
// the transfer.
class StallReader {
 public:
  struct State;
  explicit StallReader(std::unique_ptr<State> state);
  ~StallReader();
  StallReader(const StallReader&) = delete;
  StallReader& operator=(const StallReader&) = delete;

  // Up to max_bytes as soon as any byte is there; empty at the end of the body.
  base::Result<std::string> Read(size_t max_bytes);

 private:
  std::unique_ptr<State> state_;
};

struct ReleaseClient {
  std::string base_url;  // one trailing "/" is ignored
  // The HTTP client; null means the process's default download client
  // (TLS verified, a few redirects followed, each hop checked).
  std::shared_ptr<const base::http::Client> client;
  // Limit for a whole feed request and for a download's answer headers; zero
  // or less means 30 s.
  std::chrono::milliseconds request_timeout{0};
  // Limit for a download body that delivers no bytes; zero or less means 60 s.
  std::chrono::milliseconds stall_timeout{0};

  base::Result<Release> Latest(const base::Ctx& ctx) const;
  base::Result<std::unique_ptr<StallReader>> Download(const base::Ctx& ctx, const std::string& url) const;

  const base::http::Client& HTTP() const;
  std::chrono::milliseconds RequestTimeout() const;
  std::chrono::milliseconds StallTimeout() const;
};

// Redirects a download client follows.
inline constexpr int kMaxRedirects = 5;

// A client of the feed at base_url with both limits at their defaults.
ReleaseClient NewReleaseClient(std::string base_url);

// The update for this platform when the latest release is newer than
// current_version and carries this platform's installer asset; nullopt when
// there is none.
base::Result<std::optional<UpdateInfo>> CheckForUpdate(const base::Ctx& ctx, const ReleaseClient& client,
                                                       std::string_view current_version);

}  // namespace parlox::update
