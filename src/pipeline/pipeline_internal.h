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

// The cause of a stretch that the recording could not save (a full disk, a
// disk that failed to flush it).
inline constexpr std::string_view kNotSavedCause = "not_saved";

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
  // lacks the windows the backlog dropped: `drops` lists, in stream order,
  // each place where a run of them was left out and how much audio had been
  // left out up to there.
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

  // The stretches of the meeting without live lines, under gmu. The document
  // gets them after those it held before (gaps_before); gap_write_mu makes
  // the writes one at a time.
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

  // A sleep of the computer or a step of the wall clock since the last
  // reading is a stretch of no length at `at`.
  void NoteClocks(stt::Duration at);

  // A meeting ended while this pipeline recorded it ends where its
  // recording does, never before it started: the wall clock at the end may
  // have been set, or the computer may have slept, since the meeting began.
  void EndAtRecordingEnd(stt::Duration recorded_to);

  // Writes the stretches when they changed, at most once every
  // kGapWriteEvery unless `now`; a failed write is tried again later.
  void WriteGaps(bool now);

  // The capture task's own.
  uint64_t due = 0;                               // bytes of samples the recording should hold by now
  uint64_t since_place_check = 0;                 // windows since the file's place was checked
  bool moved_away = false;                        // the file was found moved away
  std::optional<std::string> recording_reported;  // the fault last reported
  // Why the stretch of the recording that is not written yet was not (empty
  // while every window is written).
  std::string unsaved_reason;
  // Why the recording or the transcript cannot be written now; cleared as
  // soon as a write works again.
  mutable std::mutex fault_mu;
  std::optional<std::string> recording_fault, transcript_fault;

  void SetFault(std::optional<std::string> Shared::*slot, std::optional<std::string> fault);

  // Lines handed over by the result task and not stored yet, in the
  // engine's order; one that wants a translation waits for it.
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
  // Why the translator is taken as failing, while it is. Lines are then
  // stored untranslated, and one that comes while no probe runs starts one:
  // a translation whose answer only tells that the translator answers again.
  std::optional<std::string> translator_down;
  bool probing = false;
  // TranslationBehind's.
  bool behind_now = false;
  uint64_t left_untranslated = 0;
  // Held across a line's store and its leaving `pending`, and by
  // WaitingLines across its read and its look at `pending`.
  mutable std::mutex shown_mu;

  // Once the pipeline is cancelled, no line waits for its translation.
  bool Storable(const Pending& p) const;

  // A line the store cannot take stays for the next try; one refused because
  // the meeting has ended is dropped, unless the end is the owner's
  // (EndComing, or the stop that follows). The store asks that under the
  // meeting's lock, so an end recorded just as a line is saved cannot slip
  // between the question and the append.
  void SaveLines();

  // Under lmu. One translation at a time; a line that waited longer than
  // keep_up behind another's is stored without one, so a translator slower
  // than speech never makes lines wait longer and longer.
  void AskTranslator();

  // Why a translation failed, as TranslatorError says it.
  std::string TranslateFailure(const base::Error& err) const;

  // Made aside. An answer that comes after its line was stored (a stop that
  // cut it short) is dropped.
  void Translate(const base::Ctx& translate_ctx, const std::string& text, const std::string& target);

  void Probe(const base::Ctx& probe_ctx, const std::string& text, const std::string& target);

  // Ends once the results have ended and every line is stored or kept for
  // the store's next try.
  void RunLines();

  // What was recorded reaches the disk every limits.sync_every, flushed by a
  // task of its own: the audio thread never waits for the disk. The files
  // are opened for each flush, so a recording or transcript whose folder
  // went away is simply not flushed. A flush that fails is said as a failed
  // write is: the meeting's error says it while flushes fail, and the
  // stretch of the recording written since the last flush that worked is
  // named as not saved (from there to the first flush that works again, or
  // to the recording's end).
  struct SyncedFile {
    std::string path;
    std::string what;  // "the recording", "the transcript"
    bool recording = false;
  };
  std::vector<SyncedFile> synced;
  std::mutex sync_mu;
  std::condition_variable_any sync_cv;
  std::jthread sync_task;
  // The sync task's own (the stop's, once it is joined): where in the
  // recording the last flush that worked reached, and since where and why
  // the flushes of the recording fail.
  stt::Duration synced_to{0};
  std::optional<std::pair<stt::Duration, std::string>> sync_failing;
  // Why a flush fails right now (under fault_mu).
  std::optional<std::string> sync_fault;

  // Flushes the files; gives why one of them could not be, or nullopt.
  std::optional<std::string> SyncFiles();
  void RunSync(const std::stop_token& stop);
  // One round of the sync task: flushes, and says what failed.
  void SyncOnce();
  // The stop's: a recording whose flushes still fail is not saved from
  // where they began to `recorded_to`.
  void EndSyncing(stt::Duration recorded_to);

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
  // failed writes left out is filled with silence first.
  void Record(const audio::PCM& chunk);

  // Why the full backlog drops a window.
  stt::Gap DropCause() const;

  void RunCapture();

  // Hands the backlog to the engine at the engine's pace.
  void RunFeeder();

  // Queues each result's line for the line task, so that the engine never
  // waits for the translator or the store.
  void RunResults();

  // Joins the tasks that are still joinable: a task that outlasted a stop
  // ends on the cancellation and is joined here, by the owner.
  void JoinTasks();
};

}  // namespace parlox::pipeline
