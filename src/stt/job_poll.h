// A batch job on a speech service (Gladia, Speechmatics, Soniox, and the
// one-request transcriptions of Deepgram, ElevenLabs and Whisper): how long a
// job may take, given the recording's length; the stall guard of its
// requests; waiting out a throttled request; and giving up on a service whose
// answers about the job cannot be read.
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
  // The pause after a 429 answer that says not how long to wait doubles from
  // the poll interval with each such answer in a row, up to this.
  Duration longest_pause = std::chrono::minutes(1);
};

// A batch request (an upload, a job's creation, a poll, a fetch, a deletion,
// a recording transcribed in one request) that moves no byte either way for
// this long ends with kErrStalled: the service stopped reading the upload, or
// its answer stopped coming. No overall limit cuts a long recording's upload.
inline constexpr Duration kStallLimit = std::chrono::minutes(1);

inline const base::Error kErrJobTimedOut = base::Error::Fixed("the transcription job did not finish in time");
inline const base::Error kErrJobUnreadable =
    base::Error::Fixed("the service's answers about the transcription job could not be read");

// How long a job of a recording `recording` long may take.
Duration JobLimit(const JobPollLimits& limits, Duration recording);

// The client options of a batch request: `opts` with the stall guard.
base::http::ClientOptions StallGuarded(base::http::ClientOptions opts, Duration stall_limit);
// The same for a request whose service transcribes the whole recording
// before it answers: its work is no stall, and may last `work_limit`.
base::http::ClientOptions StallGuardedWork(base::http::ClientOptions opts, Duration stall_limit, Duration work_limit);

// The failure of a batch request's exchange, sent with `opts`: a stall names
// the request ("<prefix>: the <what> stalled: no data moved for 1 min"), work
// past its limit gives "<prefix>: the transcription job did not finish within
// <limit>" (kErrJobTimedOut); any other failure is "<prefix>: " and its text.
base::Error RequestFailure(const base::Error& err, std::string_view prefix, std::string_view what,
                           const base::http::ClientOptions& opts);

// The playing time of a recording: its samples for a recording in this
// program's format, else an estimate from the file's size at 16 kbit/s (a low
// rate for compressed speech, so that the estimate errs long); zero when the
// file cannot be looked at.
Duration RecordingLength(const std::string& path);

// One job's polling. The caller polls at once (Get), then for each answer
// that leaves the job running calls Readable or Unreadable, then Wait; the
// job's transcript is fetched through Get as well.
class JobPoll {
 public:
  using SleepFn = std::function<base::Status(const base::Ctx&, Duration)>;
  // Sends one request under the context given.
  using SendFn = std::function<base::Result<base::http::Response>(const base::Ctx&)>;

  // `service` begins the texts of the failures this gives ("gladia"); `sleep`
  // is the wait between two polls (by default the context's own).
  JobPoll(const base::Ctx& ctx, const JobPollLimits& limits, Duration recording, std::string service,
          SleepFn sleep = {});

  // A GET about the job (a poll, the transcript's fetch), which may be sent
  // again: `send` under the caller's context ended at the job's deadline.
  // A 429 answer is waited out and the request sent again: as long as its
  // Retry-After asks (its seconds, or until its HTTP date), but at least
  // `poll`; without one (or with one that is neither), a pause that doubles
  // from `poll` with each 429 in a row, up to the limits' longest pause. Gives
  // the first other answer. Fails with TimedOut once the job's time is up,
  // when a Retry-After would pass it, or as `send` and Wait do.
  base::Result<base::http::Response> Get(const SendFn& send, Duration poll);

  // "<service>: the transcription job did not finish within <limit>", as kErrJobTimedOut.
  base::Error TimedOut() const;
  // `err` is the caller's own end, as Wait gives it.
  bool CallersEnd(const base::Error& err) const;

  // An answer about the running job was read.
  void Readable() { unreadable_ = 0; }
  // An answer could not be read (`why`); fails as kErrJobUnreadable once
  // `max_unreadable` such answers came in a row.
  base::Status Unreadable(std::string_view why);

  // Waits `d` before the next poll. Fails with TimedOut when the job's
  // deadline comes first; the caller's end gives its context's error as it is.
  base::Status Wait(Duration d);

 private:
  // The job's time is up (and the caller has not ended it).
  bool Expired() const;
  // Waits out one 429 answer, as Get says.
  base::Status WaitOutThrottle(const base::http::Response& resp, Duration poll);

  base::Ctx ctx_, job_ctx_;
  std::string service_;
  SleepFn sleep_;
  Duration limit_, longest_pause_;
  base::Clock::time_point deadline_;
  int max_unreadable_;
  int unreadable_ = 0;
  int throttled_ = 0;  // 429 answers in a row
};

}  // namespace parlox::stt
