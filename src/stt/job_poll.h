// The polling of a batch job on a speech service (Gladia, Speechmatics,
// Soniox): how long a job may take, given the recording's length; waiting out
// a throttled poll; and giving up on a service whose answers about the job
// cannot be read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "stt/stt.h"

namespace parlox::stt {

// How long a batch job is polled.
struct JobPollLimits {
  // A job may take this long plus `per_recording` times the recording's playing time.
  Duration base = std::chrono::minutes(10);
  double per_recording = 1.0;
  // Poll answers in a row that cannot be read (not a JSON object, no job, no
  // status) before the job is given up.
  int max_unreadable = 3;
};

inline const base::Error kErrJobTimedOut = base::Error::Fixed("the transcription job did not finish in time");
inline const base::Error kErrJobUnreadable =
    base::Error::Fixed("the service's answers about the transcription job could not be read");

// The playing time of a recording: its samples for a recording in this
// program's format, else an estimate from the file's size at 16 kbit/s (a low
// rate for compressed speech, so that the estimate errs long); zero when the
// file cannot be looked at.
Duration RecordingLength(const std::string& path);

// One job's polling. The caller polls at once, then for each answer that
// leaves the job running calls Readable or Unreadable, then Wait. A request
// is sent under RequestCtx; one that fails because the job's time is up
// (Expired) gives TimedOut.
class JobPoll {
 public:
  using SleepFn = std::function<base::Status(const base::Ctx&, Duration)>;

  // `service` begins the texts of the failures this gives ("gladia"); `sleep`
  // is the wait between two polls (by default the context's own).
  JobPoll(const base::Ctx& ctx, const JobPollLimits& limits, Duration recording, std::string service,
          SleepFn sleep = {});

  // The context of a poll request: the caller's, ended at the job's deadline.
  const base::Ctx& RequestCtx() const { return job_ctx_; }
  // The job's time is up (and the caller has not ended it).
  bool Expired() const;
  // "<service>: the transcription job did not finish within <limit>", as kErrJobTimedOut.
  base::Error TimedOut() const;

  // An answer about the running job was read.
  void Readable() { unreadable_ = 0; }
  // An answer could not be read (`why`); fails as kErrJobUnreadable once
  // `max_unreadable` such answers came in a row.
  base::Status Unreadable(std::string_view why);

  // A 429 answer with Retry-After: waits as long as it asks (seconds; an
  // HTTP date waits `poll`) and gives true. False for any other answer. Fails
  // when the wait would pass the job's deadline, or as Wait does.
  base::Result<bool> WaitOutThrottle(const base::http::Response& resp, Duration poll);

  // Waits `d` before the next poll. Fails with TimedOut when the job's
  // deadline comes first; the caller's end gives its context's error as it is.
  base::Status Wait(Duration d);

 private:
  base::Ctx ctx_, job_ctx_;
  std::string service_;
  SleepFn sleep_;
  Duration limit_;
  base::Clock::time_point deadline_;
  int max_unreadable_;
  int unreadable_ = 0;
};

}  // namespace parlox::stt
