#include "stt/job_poll.h"

#include <algorithm>
#include <charconv>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/time.h"
#include "base/unicode.h"

namespace parlox::stt {

namespace {

// 16 kbit/s: below what compressed speech is usually stored at.
constexpr int64_t kLowBytesPerSecond = 2000;
// No job is waited for longer, whatever the limits and the recording say.
constexpr Duration kLongestLimit = std::chrono::hours(24 * 7);

Duration JobLimit(const JobPollLimits& limits, Duration recording) {
  const double extra = std::max(0.0, limits.per_recording) * double(std::max(recording, Duration::zero()).count());
  const double total = double(std::max(limits.base, Duration::zero()).count()) + extra;
  if (total >= double(kLongestLimit.count())) return kLongestLimit;
  return Duration(int64_t(total));
}

// Whole seconds of a Retry-After value, or nothing when it is not a number.
std::optional<int64_t> RetrySeconds(std::string_view value) {
  value = base::TrimSpace(value);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

Duration RecordingLength(const std::string& path) {
  if (auto info = audio::ReadInfo(path); info && info->canonical) return audio::Duration(info->audio_bytes);
  auto key = base::fs::Stat(path);
  if (!key || key->size <= 0) return Duration::zero();
  const double seconds = double(key->size) / kLowBytesPerSecond;
  if (seconds >= double(std::chrono::duration_cast<std::chrono::seconds>(kLongestLimit).count())) return kLongestLimit;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

JobPoll::JobPoll(const base::Ctx& ctx, const JobPollLimits& limits, Duration recording, std::string service,
                 SleepFn sleep)
    : ctx_(ctx ? ctx : base::Background()),
      service_(std::move(service)),
      sleep_(std::move(sleep)),
      limit_(JobLimit(limits, recording)),
      max_unreadable_(std::max(1, limits.max_unreadable)) {
  deadline_ = base::Clock::now() + limit_;
  job_ctx_ = base::WithDeadline(ctx_, deadline_);
}

bool JobPoll::Expired() const { return job_ctx_->Done() && !ctx_->Done(); }

base::Error JobPoll::TimedOut() const {
  return base::Error::WithCause(
      fmt::format("{}: the transcription job did not finish within {}", service_, base::SpanText(limit_)),
      kErrJobTimedOut);
}

base::Status JobPoll::Unreadable(std::string_view why) {
  if (++unreadable_ < max_unreadable_) return base::Ok();
  return base::Fail(
      base::Error::WithCause(fmt::format("{}: the job's status could not be read ({} answers in a row; the last: {})",
                                         service_, unreadable_, why),
                             kErrJobUnreadable));
}

base::Result<bool> JobPoll::WaitOutThrottle(const base::http::Response& resp, Duration poll) {
  if (resp.status != 429) return false;
  const std::string value = resp.Header("Retry-After");
  if (base::TrimSpace(value).empty()) return false;
  Duration wait = poll;
  if (auto seconds = RetrySeconds(value)) {
    wait = *seconds >= std::chrono::duration_cast<std::chrono::seconds>(kLongestLimit).count()
               ? kLongestLimit
               : Duration(std::chrono::seconds(*seconds));
  }
  if (base::Clock::now() + wait > deadline_) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: the service asks to wait {} before the next poll, past the job's limit of {}", service_,
                    base::SpanText(wait), base::SpanText(limit_)),
        kErrJobTimedOut));
  }
  PARLOX_TRY(Wait(wait));
  return true;
}

base::Status JobPoll::Wait(Duration d) {
  const bool slept = sleep_ ? bool(sleep_(job_ctx_, d)) : job_ctx_->Sleep(d);
  if (auto why = ctx_->Err()) return base::Fail(*why);
  if (!slept || job_ctx_->Done()) return base::Fail(TimedOut());
  return base::Ok();
}

}  // namespace parlox::stt
