#include "pipeline/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/pcm.h"
#include "audio/tick.h"
#include "audio/wav.h"
#include "base/fs.h"
#include "base/tasks.h"
#include "base/time.h"
#include "base/unicode.h"
#include "levels/levels.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "pipeline/live.h"
#include "pipeline/pipeline_internal.h"
#include "translate/translate.h"

namespace parlox::pipeline {
namespace {

constexpr int64_t kTickNanos = 20'000'000;
// How often the recording checks that its file is still where the meeting is
// (in windows: once a second).
constexpr uint64_t kPlaceCheckWindows = 50;
// Why audio never reached a service that stopped reading it.
constexpr std::string_view kNotTaking = "the service stopped taking the audio";

}  // namespace

namespace detail {

std::string WriteFailure(std::string_view what, const base::Error& err) {
  return base::fs::Errno(fmt::format("can't save {}", what), err).Message();
}

}  // namespace detail

stt::Duration Pipeline::Shared::RecordingOffset(stt::Duration stream, bool ends) const {
  auto it = std::upper_bound(drops.begin(), drops.end(), stream,
                             [ends](stt::Duration s, const auto& d) { return ends ? s <= d.first : s < d.first; });
  return it == drops.begin() ? stream : stream + std::prev(it)->second;
}

base::Time Pipeline::Shared::RecordingTime(stt::Duration offset) const {
  return base::Time::FromUnixNano(clock_start.load()).UTC().Add(offset);
}

void Pipeline::Shared::EndAtRecordingEnd(stt::Duration recorded_to) {
  // A document that cannot be written keeps the end recorded.
  (void)store->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    if (!m.ended_at) return base::Ok();
    const base::Time end = RecordingTime(recorded_to);
    m.ended_at = end.Before(m.started_at) ? m.started_at : end;
    return base::Ok();
  });
}

void Pipeline::Shared::SetFault(std::optional<std::string> Shared::*slot, std::optional<std::string> fault) {
  std::lock_guard l(fault_mu);
  this->*slot = std::move(fault);
}

void Pipeline::Shared::MarkDone(bool Shared::*flag) {
  std::lock_guard l(dmu);
  this->*flag = true;
  dcv.notify_all();
}

void Pipeline::Shared::Observe(uint64_t tick, const audio::TickLevels& lv) {
  bool expected = false;
  if (anchored.compare_exchange_strong(expected, true))
    clock_start.store(clocks->Read().wall - kTickNanos * int64_t(tick + 1));
  if (levels) levels->Observe(tick, lv);
}

void Pipeline::Shared::Record(const audio::PCM& chunk) {
  const uint64_t at = due;
  due += chunk.size();
  const uint64_t saved = wav->DataSize();
  base::Status st = wav->PadTo(at);
  if (st) {
    auto written = wav->Write(chunk);
    if (!written) st = base::Fail(written.error());
  }
  // The stretch that failed writes left out is silence in the recording
  // now: the meeting names it, with the reason.
  if (st && saved < at) {
    AddGap(audio::Duration(saved), audio::Duration(at), detail::kNotSavedCause, std::move(unsaved_reason));
    unsaved_reason.clear();
  }
  if (++since_place_check >= kPlaceCheckWindows) {
    since_place_check = 0;
    moved_away = !wav->InPlace();
  }
  std::optional<std::string> fault;
  if (!st) {
    fault = detail::WriteFailure("the recording", st.error());
    if (unsaved_reason.empty()) unsaved_reason = *fault;
  } else if (moved_away) {
    fault = "can't save the recording: the meeting's folder was moved or deleted";
  }
  if (fault == recording_reported) return;
  recording_reported = fault;
  SetFault(&Shared::recording_fault, std::move(fault));
}

stt::Gap Pipeline::Shared::DropCause() const {
  const bool unsent = engine->ReportsStatus() && engine->EngineStatus().unsent > stt::Duration::zero();
  if (unsent) return stt::Gap{stt::GapCause::kNotSent, std::string(kNotTaking)};
  return stt::Gap{stt::GapCause::kBehind, ""};
}

void Pipeline::Shared::RunCapture() {
  auto q = source->Chunks();
  while (q) {
    auto chunk = q->Recv(capture_ctx);
    if (!chunk) break;
    NoteClocks(audio::Duration(due));
    Record(*chunk);
    recorded.fetch_add(1, std::memory_order_relaxed);
    const size_t n = chunk->size();
    stt::Duration dropped_at{-1};
    {
      std::lock_guard l(bmu);
      const uint64_t at = recorded_bytes;
      recorded_bytes += n;
      if (backlog.size() >= kEngineBacklog) {
        backlog_dropped.fetch_add(1, std::memory_order_relaxed);
        const stt::Duration place = audio::Duration(queued_bytes);
        if (!drops.empty() && drops.back().first == place) {
          drops.back().second += audio::Duration(n);
        } else {
          drops.emplace_back(place, (drops.empty() ? stt::Duration{0} : drops.back().second) + audio::Duration(n));
        }
        dropped_at = audio::Duration(at);
      } else {
        queued_bytes += n;
        backlog_bytes += n;
        backlog.push_back(std::move(*chunk));
        bcv.notify_all();
      }
    }
    if (dropped_at.count() >= 0) {
      stt::Gap why = DropCause();
      AddGap(dropped_at, dropped_at + audio::Duration(n), why.cause, std::move(why.error));
    }
  }
  {
    std::lock_guard l(bmu);
    backlog_closed = true;
    bcv.notify_all();
  }
  MarkDone(&Shared::capture_done);
}

void Pipeline::Shared::RunFeeder() {
  auto reg = ctx->OnDone([this] {
    std::lock_guard l(bmu);
    bcv.notify_all();
  });
  while (true) {
    audio::PCM chunk;
    {
      std::unique_lock l(bmu);
      bcv.wait(l, [&] { return !backlog.empty() || backlog_closed || ctx->Done(); });
      if (ctx->Done() || backlog.empty()) break;
      chunk = std::move(backlog.front());
      backlog.pop_front();
    }
    const size_t n = chunk.size();
    const bool sent = queues.audio->Send(ctx, std::move(chunk));
    std::lock_guard l(bmu);
    backlog_bytes -= n;
    if (!sent) break;
    handed_bytes += n;
  }
  queues.audio->Close();
  MarkDone(&Shared::feeder_done);
}

void Pipeline::Shared::RunResults() {
  const std::string lang_a = base::ASCIILower(base::TrimASCII(opts.lang));
  const bool engine_translates = engine->SupportsTranslation();
  while (auto r = queues.results->Recv(ctx)) {
    if (r->gap) {
      stt::Duration from, to;
      {
        std::lock_guard l(bmu);
        from = RecordingOffset(r->start, false);
        if (r->end == stt::kStreamEnd) {
          // It ends where the recording does, which the stop records.
          if (!open_gap) open_gap = OpenGap{from, r->gap->cause, r->gap->error};
          continue;
        }
        to = RecordingOffset(r->end, true);
      }
      AddGap(from, to, r->gap->cause, r->gap->error);
      continue;
    }
    // Every engine's lines are stored trimmed: services differ in the blanks
    // around their texts (a leading one before each piece of a stream).
    const std::string_view text = base::TrimSpace(r->text);
    if (!r->final || text.empty()) continue;
    Pending p;
    p.target = opts.translate_to;
    if (opts.two_way && !engine_translates) {
      const std::string said = translate::DetectLanguage(r->text, opts.lang, opts.language_b);
      p.target = said == lang_a ? opts.language_b : opts.lang;
    }
    if (translator && !p.target.empty() && r->translated.empty()) p.ask = Pending::Ask::kWanted;
    p.came = std::chrono::steady_clock::now();
    meeting::Utterance& u = p.line;
    u.speaker = r->speaker;
    u.text = std::string(text);
    u.translated = std::string(base::TrimSpace(r->translated));
    u.lang = opts.two_way && engine_translates ? "" : p.target;
    if (r->Timed()) {
      stt::Duration from, to;
      {
        std::lock_guard l(bmu);
        from = RecordingOffset(r->start, false);
        to = RecordingOffset(r->end, true);
      }
      u.at = RecordingTime(from);
      u.end = RecordingTime(to);
      if (levels) u.source = levels->Source(from, to);
    } else {
      // A line without times of its own is timed when it comes, so one
      // kept while the transcript cannot be written keeps that time.
      u.at = base::Time::NowUTC();
    }
    std::lock_guard l(lmu);
    p.behind_another = translating;
    pending.push_back(std::move(p));
    changed = true;
    lcv.notify_all();
  }
  {
    std::lock_guard l(lmu);
    results_ended = true;
    changed = true;
    lcv.notify_all();
  }
  MarkDone(&Shared::taking_done);
}

void Pipeline::Shared::JoinTasks() {
  for (auto* t : {&capture_task, &feeder_task, &result_task, &line_task})
    if (t->joinable()) t->join();
}

Pipeline::Pipeline(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

Pipeline::~Pipeline() {
  (void)Stop();
  s_->JoinTasks();
}

base::Result<std::shared_ptr<Pipeline>> Pipeline::Start(std::shared_ptr<meeting::Store> store, std::string meeting_id,
                                                        std::shared_ptr<capture::Source> source,
                                                        std::shared_ptr<stt::StreamEngine> engine, std::string wav_path,
                                                        stt::Options opts,
                                                        std::shared_ptr<translate::Translator> translator,
                                                        Limits limits, std::shared_ptr<Clocks> clocks,
                                                        base::Ctx opening) {
  if (!source) return base::Fail(base::Errorf("pipeline: no audio source"));
  if (!engine) return base::Fail(base::Errorf("pipeline: no engine"));
  auto made = audio::NewWriter(wav_path);
  // A recording that cannot be written (a full disk) is the meeting's write
  // failure, not the engine's.
  if (!made) return base::Fail(CaptureError(CaptureErrorKind::kWriteFailed, made.error().Message()));
  auto wav = std::move(*made);

  auto s = std::make_shared<Shared>();
  s->store = std::move(store);
  s->id = std::move(meeting_id);
  s->source = std::move(source);
  s->mixer = std::dynamic_pointer_cast<capture::Mixer>(s->source);
  s->engine = std::move(engine);
  s->translator = std::move(translator);
  s->opts = std::move(opts);
  s->limits = limits;
  s->wav = std::move(wav);
  s->ctx = base::WithCancel(base::Background());
  s->capture_ctx = base::WithCancel(base::Background());
  s->clocks = clocks ? std::move(clocks) : SystemClocks();
  s->last_reading = s->clocks->Read();
  s->clock_start.store(s->last_reading.wall);

  if (s->mixer) {
    s->levels_path = base::fs::JoinPath(base::fs::DirName(wav_path), "levels.jsonl");
    if (auto rec = levels::Create(s->levels_path)) {
      s->levels = *rec;
    } else {
      s->levels_path.clear();
    }
    // Stop removes the callback, and the mixer lets it go only once no call is in progress.
    s->mixer->SetTickObserver([sp = s.get()](uint64_t tick, const audio::TickLevels& lv) { sp->Observe(tick, lv); });
  }

  // Record from now on, whatever the engine does.
  s->capture_task = std::jthread([sp = s.get()] { sp->RunCapture(); });

  // The stream lives on the pipeline's own context; until it is open, the
  // start's context cuts that short too.
  base::Registration opening_cut;
  if (opening) opening_cut = opening->OnDone([ctx = s->ctx] { ctx->Cancel(); });
  auto queues = s->engine->Stream(s->ctx, s->opts);
  opening_cut.Reset();
  if (queues && opening && opening->Done()) {
    // Cut just as it opened: the stream goes again, as one that never opened.
    if (queues->audio) queues->audio->Close();
    s->ctx->Cancel();
    queues = base::Fail(*opening->Err());
  }
  if (!queues || !queues->audio || !queues->results) {
    s->ctx->Cancel();
    if (s->mixer) s->mixer->SetTickObserver(nullptr);
    s->capture_ctx->Cancel();
    s->capture_task.join();
    (void)s->wav->Close();
    (void)base::fs::Remove(wav_path);
    if (s->levels) {
      (void)s->levels->Close();
      (void)base::fs::Remove(s->levels_path);
    }
    if (!queues) return base::Fail(queues.error());
    return base::Fail(base::Errorf("pipeline: the engine gave no stream"));
  }
  s->queues = std::move(*queues);
  s->feeder_task = std::jthread([sp = s.get()] { sp->RunFeeder(); });
  s->result_task = std::jthread([sp = s.get()] { sp->RunResults(); });
  s->line_task = std::jthread([sp = s.get()] { sp->RunLines(); });
  s->synced = {{wav_path, "the recording", true},
               {base::fs::JoinPath(s->store->Dir(s->id), meeting::kLiveTranscriptFile), "the transcript", false}};
  s->sync_task = std::jthread([sp = s.get()](std::stop_token stop) { sp->RunSync(stop); });
  return std::make_shared<Pipeline>(s);
}

base::Status Pipeline::Stop() {
  return StopWithin(std::max<std::chrono::nanoseconds>(kDrainLimit, s_->engine->FinishLimit()));
}

base::Status Pipeline::StopWithin(std::chrono::nanoseconds drain) {
  auto& s = *s_;
  {
    std::lock_guard l(s.stop_mu);
    if (s.stopped) return {};
    s.stopped = true;
  }
  s.draining.store(true);
  // The closed source ends the capture task, which ends the backlog, which
  // ends the feeder, which closes the engine's audio input.
  base::Status closed = s.source->Close();

  // What an engine cut short still held, and the windows it never took, get
  // no live lines: from where it said it stood to the end of the recording.
  auto engine_done = [&] { return s.feeder_done && s.results_done; };
  std::optional<stt::Duration> cut_from;
  stt::GapCause cut_cause = stt::GapCause::kEnded;
  if (!s.WaitDone(drain, engine_done)) {
    const stt::EngineStatusInfo info = s.engine->ReportsStatus() ? s.engine->EngineStatus() : stt::EngineStatusInfo{};
    const stt::Duration behind = info.behind;
    // An engine whose service stopped taking the audio never sent what it held.
    if (info.unsent > stt::Duration::zero()) cut_cause = stt::GapCause::kNotSent;
    {
      std::lock_guard l(s.bmu);
      cut_from = s.RecordingOffset(std::max(audio::Duration(s.handed_bytes) - behind, stt::Duration{0}), false);
    }
    s.ctx->Cancel();
    (void)s.WaitDone(kCancelLimit, engine_done);
  }
  // Cancelled after a drain too: this ends the engine's watchdog and a probe
  // of the translator.
  s.ctx->Cancel();
  s.asides.Stop();
  if (s.mixer) s.mixer->SetTickObserver(nullptr);
  // The capture task ends with the source's queue; a source that does not
  // close its queue is cut off.
  if (!s.WaitDone(kDrainLimit, [&] { return s.capture_done; })) s.capture_ctx->Cancel();
  s.capture_task.join();
  stt::Duration recorded_to;
  std::optional<Shared::OpenGap> open_gap;
  {
    std::lock_guard l(s.bmu);
    recorded_to = audio::Duration(s.recorded_bytes);
    open_gap = s.open_gap;
  }
  if (open_gap) s.AddGap(open_gap->from, recorded_to, open_gap->cause, open_gap->error);
  // A recording still failing to write at the stop ends short of its clock.
  if (s.wav->DataSize() < s.due) {
    s.AddGap(audio::Duration(s.wav->DataSize()), audio::Duration(s.due), detail::kNotSavedCause, s.unsaved_reason);
  }
  if (cut_from)
    s.AddGap(*cut_from, recorded_to, cut_cause, std::string(cut_cause == stt::GapCause::kNotSent ? kNotTaking : ""));
  if (s.sync_task.joinable()) {
    s.sync_task.request_stop();
    s.sync_task.join();
  }
  s.EndSyncing(recorded_to);
  s.WriteGaps(true);
  if (s.end_announced.load()) s.EndAtRecordingEnd(recorded_to);
  // A task still running after the limits is joined by the destructor.
  bool feeder_done, taking_done, results_done;
  {
    std::lock_guard l(s.dmu);
    feeder_done = s.feeder_done;
    taking_done = s.taking_done;
    results_done = s.results_done;
  }
  if (feeder_done) s.feeder_task.join();
  if (taking_done) s.result_task.join();
  if (results_done) s.line_task.join();
  if (s.levels) (void)s.levels->Close();
  (void)s.wav->Close();
  (void)s.SyncFiles();
  return closed;
}

void Pipeline::EndComing() {
  s_->end_announced.store(true);
  s_->ends_coming.fetch_add(1);
}
void Pipeline::EndNotRecorded() { s_->ends_coming.fetch_sub(1); }

EngineStatus Pipeline::EngineState() const {
  EngineStatus st;
  if (!s_->engine) return st;
  if (s_->engine->ReportsStatus()) {
    auto info = s_->engine->EngineStatus();
    st.state = info.state;
    st.err = info.err;
    st.reported = true;
    st.behind = info.behind;
    st.unsent = info.unsent;
  }
  std::lock_guard l(s_->bmu);
  const stt::Duration backlog = audio::Duration(s_->backlog_bytes);
  st.behind += backlog;
  // While the service takes no audio, what waits in the backlog does not
  // reach it either.
  if (st.unsent > stt::Duration::zero()) st.unsent = std::max(st.unsent, backlog);
  return st;
}

std::shared_ptr<capture::Mixer> Pipeline::Mixer() const { return s_->mixer; }
uint64_t Pipeline::EngineDroppedWindows() const { return s_->backlog_dropped.load(); }
uint64_t Pipeline::RecordedWindows() const { return s_->recorded.load(); }

}  // namespace parlox::pipeline
