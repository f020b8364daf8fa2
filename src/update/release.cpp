/*
 * Fetches the latest-release JSON feed and decodes it into a Release. It also opens asset
 * downloads as StallReader streams, each guarded by two timers. One timer limits the wait for
 * response headers; the other cancels the download once StallTimeout passes without any bytes.
 * CancelTimer runs a thread that cancels a derived download context with a specific cause, and
 * TimeoutCause reports that cause in place of the resulting I/O error unless the caller ended the
 * context. CheckForUpdate combines Latest, a version comparison and the platform's asset lookup.
 */
#include "update/release.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "update/installer.h"
#include "update/version.h"

namespace parlox::update {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// Cancels a context with a cause once `limit` has passed since it was started
// or last re-armed, unless it is stopped first.
class CancelTimer {
 public:
  CancelTimer(base::Ctx target, base::Error cause, Clock::duration limit)
      : target_(std::move(target)), cause_(std::move(cause)), limit_(limit), deadline_(Clock::now() + limit) {
    // Started in the body, after every member is initialised.
    thread_ = std::jthread([this] { Run(); });
  }
  ~CancelTimer() { Stop(); }
  CancelTimer(const CancelTimer&) = delete;
  CancelTimer& operator=(const CancelTimer&) = delete;

  // The thread is not woken. When wait_until returns at the old deadline, Run sees the later
  // deadline_ and waits again.
  void Rearm() {
    std::lock_guard l(mu_);
    deadline_ = Clock::now() + limit_;
  }
  // Can be called more than once: later calls find the thread no longer joinable. The join means
  // no CancelWith is still running once Stop returns.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The loop absorbs spurious wake-ups. On expiry it marks itself stopped and releases the lock
  // before cancelling, so a concurrent Stop is not blocked while the cancellation runs.
  void Run() {
    std::unique_lock l(mu_);
    while (!stopped_) {
      if (Clock::now() >= deadline_) {
        stopped_ = true;
        l.unlock();
        target_->CancelWith(cause_);
        return;
      }
      cv_.wait_until(l, deadline_);
    }
  }

  const base::Ctx target_;
  const base::Error cause_;
  const Clock::duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  // deadline_ and stopped_ are guarded by mu_.
  Clock::time_point deadline_;
  bool stopped_ = false;
  std::jthread thread_;  // last: it uses the members above
};

// A failure seen while the download context may have been ended by one of its
// timers: the timer's cause replaces the error unless the caller's own context
// ended it.
base::Error TimeoutCause(const base::Error& err, const base::Ctx& caller, const base::Ctx& download) {
  // If the caller's own context ended, its error stands as it is.
  if (caller && caller->Done()) return err;
  const auto why = download->Err();
  // A plain Cancel, or no error at all, keeps the original failure. Otherwise the timer's cause
  // replaces it, for example kErrNoResponse or kErrStalled.
  if (!why || why->Is(base::kErrCanceled)) return err;
  return *why;
}

// The feed and its downloads as a page that answers in their place names them.
constexpr std::string_view kService = "the update server";

std::string TrimOneSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

template <class T>
base::Status Take(const nlohmann::json& j, const char* key, T& out) {
  // An absent or null key leaves `out` at its default.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Fail(base::Errorf("json: cannot read {} as {}", key, it->type_name()));
  }
  return base::Ok();
}

// The first unreadable field ends decoding. A null or absent "assets" gives an empty list, but a
// non-array or a non-object asset is an error. An empty published_at keeps the default time.
base::Result<Release> DecodeReleaseJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Errorf("json: a release is an object, not {}", j.type_name()));
  Release r;
  PARLOX_TRY(Take(j, "tag_name", r.tag_name));
  PARLOX_TRY(Take(j, "name", r.name));
  PARLOX_TRY(Take(j, "body", r.body));
  PARLOX_TRY(Take(j, "html_url", r.html_url));
  PARLOX_TRY(Take(j, "draft", r.draft));
  PARLOX_TRY(Take(j, "prerelease", r.prerelease));
  std::string published;
  PARLOX_TRY(Take(j, "published_at", published));
  if (!published.empty()) r.published_at = PARLOX_TRY(base::Time::ParseRFC3339(published));
  if (const auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Errorf("json: cannot read assets as {}", it->type_name()));
    for (const auto& a : *it) {
      if (!a.is_object()) return base::Fail(base::Errorf("json: an asset is an object, not {}", a.type_name()));
      Asset asset;
      PARLOX_TRY(Take(a, "name", asset.name));
      PARLOX_TRY(Take(a, "browser_download_url", asset.browser_download_url));
      PARLOX_TRY(Take(a, "size", asset.size));
      r.assets.push_back(std::move(asset));
    }
  }
  return r;
}

}  // namespace

// Returns the first asset with exactly this name, as a pointer into `assets` that stays valid
// while the vector is unchanged.
const Asset* Release::FindAsset(std::string_view asset_name) const {
  for (const auto& a : assets) {
    if (a.name == asset_name) return &a;
  }
  return nullptr;
}

base::Result<Release> DecodeRelease(std::string_view json) {
  // With exceptions off, invalid JSON yields a discarded value rather than a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error::New("decode latest release: invalid JSON"));
  return PARLOX_TRY_WRAP(DecodeReleaseJSON(j), "decode latest release");
}

struct StallReader::State {
  base::Ctx caller;
  base::Ctx download;
  std::unique_ptr<base::http::BodyReader> body;
  std::unique_ptr<CancelTimer> stall;
};

StallReader::StallReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stops the stall timer first so it cannot fire during teardown. It then drops the body and
// finally ends the download context.
StallReader::~StallReader() {
  state_->stall->Stop();
  state_->body.reset();
  state_->download->Cancel();
}

base::Result<std::string> StallReader::Read(size_t max_bytes) {
  // Only a non-empty chunk re-arms the stall timer. A failure passes through TimeoutCause, so a
  // stall reports kErrStalled instead of a cancelled read.
  auto chunk = state_->body->ReadSome(max_bytes);
  if (!chunk) return base::Fail(TimeoutCause(chunk.error(), state_->caller, state_->download));
  if (!chunk->empty()) state_->stall->Rearm();
  return chunk;
}

const base::http::Client& ReleaseClient::HTTP() const {
  // A configured client wins. Otherwise a single shared client is built on first use, with the
  // redirect cap and secure_only set.
  if (client) return *client;
  static const base::http::Client kDownloadClient(
      base::http::ClientOptions{.max_redirects = kMaxRedirects, .secure_only = true});
  return kDownloadClient;
}

std::chrono::milliseconds ReleaseClient::RequestTimeout() const {
  // Zero or negative means the default: 30 s here, 60 s for StallTimeout.
  return request_timeout.count() > 0 ? request_timeout : std::chrono::milliseconds(30s);
}

std::chrono::milliseconds ReleaseClient::StallTimeout() const {
  return stall_timeout.count() > 0 ? stall_timeout : std::chrono::milliseconds(60s);
}

ReleaseClient NewReleaseClient(std::string base_url) {
  ReleaseClient c;
  c.base_url = std::move(base_url);
  return c;
}

base::Result<Release> ReleaseClient::Latest(const base::Ctx& ctx) const {
  // One deadline covers the whole request, body included; a null ctx falls back to Background.
  const base::Ctx limited = base::WithTimeout(ctx ? ctx : base::Background(), RequestTimeout());
  base::http::Request req;
  req.url = TrimOneSlash(base_url) + "/releases/latest";
  req.headers = {{"Accept", "application/vnd.github+json"}};
  // The feed decides what code runs next: https, or plain http on this computer.
  PARLOX_TRY_WRAP(base::http::CheckSecureURL(req.url), "fetch latest release");
  auto resp = PARLOX_TRY_WRAP(HTTP().Do(limited, req, kMaxFeedBytes), "fetch latest release");
  if (resp.status == 404) return base::Fail(kErrNoReleases);
  if (resp.status != 200) return base::Fail(base::Errorf("fetch latest release: status {}", resp.status));
  // A cut-off answer is rejected rather than decoded.
  if (resp.truncated)
    return base::Fail(base::Errorf("decode latest release: answer larger than {} bytes", kMaxFeedBytes));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "fetch latest release");
  return DecodeRelease(resp.body);
}

base::Result<std::unique_ptr<StallReader>> ReleaseClient::Download(const base::Ctx& ctx, const std::string& url) const {
  auto state = std::make_unique<StallReader::State>();
  // The download context derives from the caller's, so the caller's cancellation reaches it while
  // its own Cancel leaves the caller untouched. Every failure path below cancels it.
  state->caller = ctx ? ctx : base::Background();
  state->download = base::WithCancel(state->caller);
  base::http::Request req;
  req.url = url;
  PARLOX_TRY_WRAP(base::http::CheckSecureURL(req.url), "download asset");
  std::unique_ptr<base::http::BodyReader> body;
  {
    CancelTimer no_answer(state->download, kErrNoResponse, RequestTimeout());
    auto opened = HTTP().Open(state->download, req);
    // Stopped right after Open, so the no-answer limit covers only the wait for headers.
    no_answer.Stop();
    if (!opened) {
      const base::Error err = TimeoutCause(opened.error(), state->caller, state->download);
      state->download->Cancel();
      return base::Fail(base::Wrap(err, "download asset"));
    }
    body = std::move(*opened);
  }
  if (body->Status() != 200) {
    const int status = body->Status();
    body.reset();
    state->download->Cancel();
    return base::Fail(base::Errorf("download asset: status {}", status));
  }
  // An installer is never a web page: a page in its place (a network's
  // sign-in page) is named, and none of it is kept.
  for (const auto& [name, value] : body->ResponseHeaders()) {
    if (!base::ASCIIEqualFold(name, "Content-Type") || !base::http::AsWebPage(value, "")) continue;
    base::http::Response page{200, body->ResponseHeaders(), ""};
    // Up to 64 KiB of the page is read so that NotAPage can name it. If NotAPage lets it through,
    // the content type alone is reported.
    auto read = body->ReadAll(64u << 10);
    if (read) page.body = std::move(*read);
    body.reset();
    state->download->Cancel();
    if (auto named = base::http::NotAPage(page, kService); !named)
      return base::Fail(base::Wrap(named.error(), "download asset"));
    return base::Fail(base::Errorf("download asset: the answer is {}, not an installer", value));
  }
  state->body = std::move(body);
  // Started only after the checks, so the time until the first Read counts against StallTimeout.
  state->stall = std::make_unique<CancelTimer>(state->download, kErrStalled, StallTimeout());
  return std::make_unique<StallReader>(std::move(state));
}

base::Result<std::optional<UpdateInfo>> CheckForUpdate(const base::Ctx& ctx, const ReleaseClient& client,
                                                       std::string_view current_version) {
  const Release rel = PARLOX_TRY(client.Latest(ctx));
  // No update is not an error: a tag that is not newer, or no installer for this platform, gives
  // nullopt. Only Latest can fail here.
  if (!IsNewer(current_version, rel.tag_name)) return std::optional<UpdateInfo>();
  const auto names = PlatformAssets(CurrentOS(), CurrentArch());
  const Asset* asset = names ? rel.FindAsset(names->installer) : nullptr;
  if (!asset) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(
      UpdateInfo{rel.tag_name, rel.body, rel.html_url, rel.published_at, asset->browser_download_url});
}

}  // namespace parlox::update
