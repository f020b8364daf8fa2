// The state a pipeline's tasks share (Pipeline::Shared), for the files of
// this component that make up those tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pcm.h"
#include "audio/tick.h"
#include "audio/wav.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "meeting/meeting.h"
#include "pipeline/clocks.h"
#include "pipeline/pipeline.h"
#include "stt/stt.h"

namespace parlox::levels {
class Recorder;
}

namespace parlox::pipeline {

namespace detail {

// "can't save <what>: <reason>", the reason as the system words it.
std::string WriteFailure(std::string_view what, const base::Error& err);

}  // namespace detail

struct Pipeline::Shared {
  std::shared_ptr<meeting::Store> store;
  std::string id;
  std::shared_ptr<capture::Source> source;
  std::shared_ptr<capture::Mixer> mixer;
  std::shared_ptr<stt::StreamEngine> engine;
  std::shared_ptr<translate::Translator> translator;
  stt::Options opts;
  Limits limits;
  std::unique_ptr<audio::Writer> wav;
  std::shared_ptr<levels::Recorder> levels;
  std::string levels_path;

  base::Ctx ctx;          // the engine's stream and the hand-offs to and from it
  base::Ctx capture_ctx;  // the capture task's reading (cancelled only on a failed start or a stuck source)
  stt::StreamQueues queues;

  std::shared_ptr<Clocks> clocks;
  std::atomic<int64_t> clock_start{0};
  std::atomic<bool> anchored{false};
  // The clocks as the capture task last read them (its own).
  ClockReading last_reading;

  // The engine's backlog.
  std::mutex bmu;
  std::condition_variable bcv;
  std::deque<audio::PCM> backlog;
  bool backlog_closed = false;
  std::atomic<uint64_t> backlog_dropped{0};
  std::atomic<uint64_t> recorded{0};
  // Where the engine's stream lies in the recording, under bmu. The stream
  // holds the recorded windows less those the backlog dropped: `drops` lists,
  // in stream order, each place where dropped windows were left out of the
  // stream and how much audio had been left out up to there, so that an
  // offset on the stream finds its place in the recording. One entry a run
  // of drops.
  uint64_t recorded_bytes = 0;  // all windows recorded
  uint64_t queued_bytes = 0;    // the windows queued for the engine, ever
  uint64_t backlog_bytes = 0;   // of those, the ones still waiting
  uint64_t handed_bytes = 0;    // of those, the ones the engine took
  std::vector<std::pair<stt::Duration, stt::Duration>> drops;
  // A stretch without live lines the engine said runs to the end of its
  // stream, from its place in the recording.
  struct OpenGap {
    stt::Duration from;
    stt::GapCause cause;
    std::string error;
  };
  std::optional<OpenGap> open_gap;

  // The stream offset's place in the recording. An offset at a place where
  // windows were left out lies after them when it starts a stretch and
  // before them when it ends one.
  stt::Duration RecordingOffset(stt::Duration stream, bool ends) const;

  // The stretches of the meeting without live lines, under gmu; written to
  // the document (with those it held before) when they changed, at most once
  // every kGapWriteEvery, and at the stop. Writes are made one at a time.
  std::mutex gmu;
  std::vector<meeting::LiveGap> gaps;
  bool gaps_changed = false;
  std::chrono::steady_clock::time_point gaps_written{};
  std::mutex gap_write_mu;
  std::optional<std::vector<meeting::LiveGap>> gaps_before;  // under gap_write_mu

  // The time of an offset on the recording's clock, in UTC.
  base::Time RecordingTime(stt::Duration offset) const;

  void AddGap(stt::Duration from, stt::Duration to, stt::GapCause cause, std::string error);
  void AddGap(stt::Duration from, stt::Duration to, std::string_view cause, std::string error);

  // Names a sleep of the computer or a step of the wall clock between the
  // last reading of the clocks and this one, at the place in the recording
  // where it happened: a stretch of no length, of which the meeting keeps a
  // bounded number as it does of the others.
  void NoteClocks(stt::Duration at);

  // A meeting ended while this pipeline recorded it ends where its
  // recording does, never before it started: the wall clock at the end may
  // have been set, or the computer may have slept, since the meeting began.
  void EndAtRecordingEnd(stt::Duration recorded_to);

  // Writes the stretches when they changed and, unless `now`, the last write
  // is long enough ago. One that cannot be written is tried again later.
  void WriteGaps(bool now);

  // The recording's clock and health, the capture task's own: the bytes of
  // samples the recording should hold by now, the windows since its file's
  // place was last checked, whether it was found moved away, and the fault
  // last reported for it.
  uint64_t due = 0;
  uint64_t since_place_check = 0;
  bool moved_away = false;
  std::optional<std::string> recording_reported;
  // Why the stretch of the recording that is not written yet was not (empty
  // while every window is written).
  std::string unsaved_reason;
  // Why the recording or the transcript cannot be written now; cleared as
  // soon as a write works again.
  mutable std::mutex fault_mu;
  std::optional<std::string> recording_fault, transcript_fault;

  void SetFault(std::optional<std::string> Shared::*slot, std::optional<std::string> fault);

  // Lines on their way from the result task to the store, in the order the
  // engine gave them: each line handed over and not stored yet. The line
  // task stores them from the front; a line that wants a translation waits
  // for the translator, which the line task asks for one line at a time
  // (AskTranslator), the call made aside.
  struct Pending {
    meeting::Utterance line;
    std::string target;  // the language to translate into
    enum class Ask {
      kNo,      // stored as it is
      kWanted,  // waits for its turn with the translator
      kAsked,   // its translation is under way
    } ask = Ask::kNo;
    std::chrono::steady_clock::time_point came;
    bool behind_another = false;  // came while another line's translation was under way
    bool tried = false;           // the store refused it once already
  };
  std::mutex lmu;
  std::condition_variable lcv;
  std::deque<Pending> pending;
  bool changed = false;        // something for the line task to look at: a line, an answer, the end
  bool results_ended = false;  // the result task takes no more results
  bool translating = false;    // a translation is under way (its line is kAsked)
  std::atomic<uint64_t> handled{0};
  // Why the translator is taken as failing (its last translation failed or
  // got no answer in time), while it is. Meanwhile lines are stored
  // untranslated at once, and each line that comes while no probe runs
  // starts one: a translation of its text, made aside, whose answer only
  // tells that the translator answers again.
  std::optional<std::string> translator_down;
  bool probing = false;
  // A line was stored without its translation because the translator was
  // busy, and no line has been translated in time since (one that did not
  // wait behind another's translation); and how many such lines in all.
  bool behind_now = false;
  uint64_t left_untranslated = 0;
  // Held across a line's store and its leaving `pending`, and by
  // WaitingLines across its read and its look at `pending`.
  mutable std::mutex shown_mu;

  // Whether the line task may store the line now: it waits for no
  // translation, or the pipeline is cancelled (no line waits for one then).
  bool Storable(const Pending& p) const;

  // Appends the lines at the front that wait for no translation, in order. A
  // line the store cannot take (a file that cannot be written, a folder that
  // is gone) stays for the next try, and the failure is the transcript's
  // fault until one is saved; a line refused because the meeting has ended
  // is dropped, unless the end is the one this pipeline's owner makes
  // (EndComing, or the stop that follows): the store asks that under the
  // meeting's lock, so an end recorded just as a line is saved cannot slip
  // between the question and the append.
  void SaveLines();

  // Decides, under lmu, which lines get a translation. While the translator
  // is taken as failing, or once the pipeline is cancelled, none: they are
  // stored at once, and a line starts a probe. Else, when no translation is
  // under way, the translator is asked for the first line that wants one,
  // and the lines that waited for it longer than keep_up behind another
  // line's translation are stored without: the translator cannot keep up
  // with them, and never makes lines wait longer and longer.
  void AskTranslator();

  // Why a translation failed, as TranslatorError says it.
  std::string TranslateFailure(const base::Error& err) const;

  // The translation of the line under way, made aside. Its answer fills the
  // line's translation; a failure, or no answer by the limit, leaves the
  // line untranslated and marks the translator as failing. An answer that
  // comes after its line was stored (a stop that cut it short) is dropped.
  void Translate(const base::Ctx& translate_ctx, const std::string& text, const std::string& target);

  void Probe(const base::Ctx& probe_ctx, const std::string& text, const std::string& target);

  // Translates and stores the lines in the order the engine gave them, until
  // the result task has ended and every line it queued is stored (or kept
  // for the store's next try, see SaveLines). It looks again whenever a line
  // comes, a translation answers, the results end or the pipeline is
  // cancelled, and tries lines the store refused again every kRetryUnsaved.
  void RunLines();

  // What was recorded reaches the disk every limits.sync_every, flushed by a
  // task of its own: the audio thread never waits for the disk. The files
  // are opened for each flush, so a recording or transcript whose folder
  // went away is simply not flushed.
  std::vector<std::string> synced_paths;
  std::mutex sync_mu;
  std::condition_variable_any sync_cv;
  std::jthread sync_task;

  void SyncFiles() const;
  void RunSync(const std::stop_token& stop);

  // Task ends.
  std::mutex dmu;
  std::condition_variable dcv;
  bool capture_done = false, feeder_done = false, taking_done = false, results_done = false;
  // The tasks use this state through a plain pointer: the Pipeline that owns
  // the state joins them before it goes (see JoinTasks).
  std::jthread capture_task, feeder_task, result_task, line_task;
  // The translations and the translator's probes (their contexts are
  // children of ctx).
  base::TaskGroup asides;

  std::mutex stop_mu;
  bool stopped = false;
  // Set when the stop begins: the engine's last lines, delivered while it
  // drains, are stored even though the meeting's end is already recorded.
  std::atomic<bool> draining{false};
  // Ends about to be recorded (EndComing) and not taken back: the lines
  // finished between an end's record and the stop are stored too.
  std::atomic<int> ends_coming{0};
  // An end was about to be recorded while this pipeline recorded.
  std::atomic<bool> end_announced{false};

  void MarkDone(bool Shared::*flag);
  template <class Pred>
  bool WaitDone(std::chrono::nanoseconds limit, Pred pred) {
    std::unique_lock l(dmu);
    return dcv.wait_for(l, limit, pred);
  }

  void Observe(uint64_t tick, const audio::TickLevels& lv);

  // Writes a window at its place on the recording's clock: a stretch that
  // failed writes left out is filled with silence first. A failed write, or a
  // file whose folder was moved away or deleted, is the recording's fault
  // until writing works again.
  void Record(const audio::PCM& chunk);

  // Why the full backlog drops a window: the engine's service does not take
  // the audio (the engine says so), or the engine is slower than speech.
  stt::Gap DropCause() const;

  // Writes every window to the recording and queues it for the engine. A
  // window the full backlog drops is a stretch without live lines.
  void RunCapture();

  // Hands the backlog to the engine at the engine's pace.
  void RunFeeder();

  // Takes every result as the engine hands it over and queues its line for
  // the line task: the engine never waits for the translator or the store.
  // A stretch the engine says it could not transcribe is recorded as such.
  void RunResults();

  // Joins the tasks that are still joinable: a task that outlasted a stop
  // ends on the cancellation and is joined here, by the owner.
  void JoinTasks();
};

}  // namespace parlox::pipeline
