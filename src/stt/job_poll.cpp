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

// The wait a Retry-After value asks for: its whole seconds, or the time
// until its HTTP date (none for a date already past); nothing when it is
// neither, which counts as no Retry-After at all.
std::optional<Duration> RetryWait(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0) {
    if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kLongestLimit).count()) return kLongestLimit;
    return Duration(std::chrono::seconds(seconds));
  }
  const base::Time now = base::Time::NowUTC();
  auto date = base::Time::ParseHTTPDate(value, now);
  if (!date) return std::nullopt;
  if (!date->After(now)) return Duration::zero();
  return std::min<Duration>(kLongestLimit, date->Sub(now));
}

// A duration in whole milliseconds, at least one when `d` is positive.
std::chrono::milliseconds Millis(Duration d) {
  if (d <= Duration::zero()) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(d));
}

}  // namespace

Duration JobLimit(const JobPollLimits& limits, Duration recording) {
  const double extra = std::max(0.0, limits.per_recording) * double(std::max(recording, Duration::zero()).count());
  const double total = double(std::max(limits.base, Duration::zero()).count()) + extra;
  if (total >= double(kLongestLimit.count())) return kLongestLimit;
  return Duration(int64_t(total));
}

base::http::ClientOptions StallGuarded(base::http::ClientOptions opts, Duration stall_limit) {
  opts.stall_timeout = Millis(stall_limit);
  return opts;
}

base::http::ClientOptions StallGuardedWork(base::http::ClientOptions opts, Duration stall_limit, Duration work_limit) {
  opts = StallGuarded(std::move(opts), stall_limit);
  opts.answer_after_work = true;
  opts.work_timeout = Millis(work_limit);
  return opts;
}

base::Error RequestFailure(const base::Error& err, std::string_view prefix, std::string_view what,
                           const base::http::ClientOptions& opts) {
  if (base::IsError(err, base::http::kErrStalled)) {
    return base::Wrapf(err, "{}: the {} stalled: no data moved for {}", prefix, what,
                       base::SpanText(opts.stall_timeout));
  }
  if (base::IsError(err, base::http::kErrNoAnswer)) {
    return base::Error::WithCause(
        fmt::format("{}: the transcription job did not finish within {}", prefix, base::SpanText(opts.work_timeout)),
        kErrJobTimedOut);
  }
  return base::Wrap(err, prefix);
}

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
      longest_pause_(limits.longest_pause),
      max_unreadable_(std::max(1, limits.max_unreadable)) {
  deadline_ = base::Clock::now() + limit_;
  job_ctx_ = base::WithDeadline(ctx_, deadline_);
}

bool JobPoll::Expired() const { return job_ctx_->Done() && !ctx_->Done(); }

base::Error JobPoll::TimedOut() const {
  // A service that kept throttling the job's requests says so.
  const std::string throttled = throttled_ > 0 ? "; the service was still limiting requests (status 429)" : "";
  return base::Error::WithCause(
      fmt::format("{}: the transcription job did not finish within {}{}", service_, base::SpanText(limit_), throttled),
      kErrJobTimedOut);
}

bool JobPoll::CallersEnd(const base::Error& err) const {
  const auto why = ctx_->Err();
  return why && err.SameAs(*why);
}

base::Result<base::http::Response> JobPoll::Get(const SendFn& send, Duration poll) {
  for (;;) {
    auto resp = send(job_ctx_);
    if (!resp) return base::Fail(Expired() ? TimedOut() : resp.error());
    if (resp->status != 429) {
      throttled_ = 0;
      return resp;
    }
    PARLOX_TRY(WaitOutThrottle(*resp, poll));
  }
}

base::Status JobPoll::Unreadable(std::string_view why) {
  if (++unreadable_ < max_unreadable_) return base::Ok();
  return base::Fail(
      base::Error::WithCause(fmt::format("{}: the job's status could not be read ({} answers in a row; the last: {})",
                                         service_, unreadable_, why),
                             kErrJobUnreadable));
}

base::Status JobPoll::WaitOutThrottle(const base::http::Response& resp, Duration poll) {
  ++throttled_;
  // Never sooner than the next poll would go: a Retry-After of 0 is no
  // reason to ask again at once.
  poll = std::max(poll, Duration(std::chrono::milliseconds(1)));
  const std::optional<Duration> retry = RetryWait(resp.Header("Retry-After"));
  if (!retry) {
    // The service says not how long: a pause that grows while it keeps refusing.
    Duration pause = poll;
    const Duration longest = std::max(poll, longest_pause_);
    for (int i = 1; i < throttled_ && pause < longest; ++i) pause = std::min(longest, pause * 2);
    return Wait(pause);
  }
  const Duration asked = *retry;
  // A wait of the poll interval or less past the deadline is the job's own timing out (Wait says so).
  if (asked > poll && base::Clock::now() + asked > deadline_) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: the service asks to wait {} before the next poll, past the job's limit of {}", service_,
                    base::SpanText(asked), base::SpanText(limit_)),
        kErrJobTimedOut));
  }
  return Wait(std::max(asked, poll));
}

base::Status JobPoll::Wait(Duration d) {
  const bool slept = sleep_ ? bool(sleep_(job_ctx_, d)) : job_ctx_->Sleep(d);
  if (auto why = ctx_->Err()) return base::Fail(*why);
  if (!slept || job_ctx_->Done()) return base::Fail(TimedOut());
  return base::Ok();
}

}  // namespace parlox::stt
