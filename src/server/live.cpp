// Live recording control: start a meeting with its pipeline, switch its audio
// source, report levels and the engine's state, say which meetings record,
// serve the transcript by cursor, end and delete meetings, list capture
// devices.
#include <algorithm>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/number.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "capture/capture.h"
#include "httpd/json_io.h"
#include "meeting/meeting.h"
#include "meeting/project.h"
#include "meeting/store.h"
#include "server/routes.h"
#include "server/server.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

const char* const kBadSource = R"(source must be "mic", "system" or "both")";

bool ValidSource(std::string_view s) {
  return s == pipeline::kSourceMic || s == pipeline::kSourceSystem || s == pipeline::kSourceBoth;
}

void CloseSource(const std::shared_ptr<capture::Source>& s) {
  if (s) (void)s->Close();
}

base::JSON InputJSON(const capture::InputStats& st, bool system) {
  base::JSON j = base::JSON::object();
  j["rms"] = st.rms;
  j["peak"] = st.peak;
  j["dropped_chunks"] = st.dropped_chunks;
  j["dropped_samples"] = st.dropped_samples;
  if (system && st.no_signal) j["no_signal"] = true;
  return j;
}

}  // namespace

// ---- start ----

Server::StartResult Server::StartPipeline(const base::Ctx& ctx, const std::string& id, const std::string& device,
                                          const std::string& engine, const pipeline::SourceMode& source,
                                          const stt::Options& opts) {
  // A capture that cannot start stays the meeting's error until it ends, so
  // every page (and the tray) sees why it does not record.
  auto failed = [&](std::string message, pipeline::CaptureErrorKind kind) -> StartResult {
    {
      std::lock_guard l(mu_);
      start_errors_[id] = pipeline::MeetingError{message, kind};
    }
    auto m = surface_.Store()->Get(id);
    if (!m || !m->Active()) StopPipeline(id);  // ended meanwhile: nothing to keep
    return {std::move(message), kind, ""};
  };
  const std::shared_ptr<const config::Config> cfg = Config();
  auto eng = f_.new_engine(engine, *cfg);
  if (!eng) {
    return failed(eng.error().Message(), IsMissingKey(eng.error()) ? pipeline::CaptureErrorKind::kMissingAPIKey
                                                                   : pipeline::CaptureErrorKind::kEngine);
  }

  pipeline::LiveArgs args;
  args.ctx = ctx;
  args.store = surface_.Store();
  args.meeting_id = id;
  args.wav_path = base::fs::JoinPath(base::fs::JoinPath(surface_.Store()->Root(), id), "audio.wav");
  args.options = opts;
  args.engine = *eng;
  args.source = source;
  args.device = device;
  args.inputs = {f_.new_source, f_.system_supported, f_.new_system_source};
  args.new_translator = [this, cfg]() -> std::shared_ptr<translate::Translator> {
    auto t = f_.new_translator(*cfg, cfg->translate.live_model);
    return t ? *t : nullptr;
  };
  args.start = f_.start_pipeline;
  auto live = pipeline::StartLive(std::move(args));
  // A start cut short failed for that alone: it is no capture error of the meeting's.
  if (!live && ctx && ctx->Done()) return {.cut = true};
  if (!live) return failed(live.error().Message(), pipeline::CaptureFailureKind(live.error()));
  {
    std::lock_guard l(mu_);
    pipelines_[id] = live->pipeline;
  }
  // An end or delete may have run while the pipeline was being built: it found
  // no pipeline to stop. Stop this one now rather than record forever.
  auto m = surface_.Store()->Get(id);
  if (!m || !m->Active()) StopPipeline(id);
  return {.mic_error = live->mic_error};
}

void Server::StopPipeline(const std::string& id) {
  std::shared_ptr<pipeline::LivePipeline> p;
  {
    std::lock_guard l(mu_);
    start_errors_.erase(id);
    auto it = pipelines_.find(id);
    if (it == pipelines_.end()) return;
    p = std::move(it->second);
    pipelines_.erase(it);
  }
  (void)p->Stop();
}

// ---- source switch ----

base::Status Server::SwitchAudioSource(const base::Ctx& ctx, const std::shared_ptr<pipeline::LivePipeline>& p,
                                       const pipeline::SourceMode& source, const std::string& device) {
  using pipeline::CaptureError;
  using pipeline::CaptureErrorKind;
  auto mixer = p->Mixer();
  if (!mixer) return base::Fail(CaptureError(CaptureErrorKind::kInternal, "pipeline has no mixer"));
  std::shared_ptr<capture::Source> mic, sys;
  base::ScopeGuard close_new([&] {
    CloseSource(mic);
    CloseSource(sys);
  });
  // Once the switch is cut short, an open that failed may have failed for that alone.
  auto uncut = [&]() -> base::Status {
    if (auto why = ctx->Err()) return base::Fail(*why);
    return base::Ok();
  };
  if (source == pipeline::kSourceMic || source == pipeline::kSourceBoth) {
    auto m = f_.new_source(ctx, device);
    if (m) mic = *m;
    PARLOX_TRY(uncut());
    if (!m) {
      return base::Fail(
          CaptureError(CaptureErrorKind::kDeviceUnavailable, "Couldn't open microphone: " + m.error().Message()));
    }
  }
  if (source == pipeline::kSourceSystem || source == pipeline::kSourceBoth) {
    auto [ok, reason] = f_.system_supported(ctx);
    PARLOX_TRY(uncut());
    if (!ok) return base::Fail(CaptureError(CaptureErrorKind::kUnsupported, reason));
    auto s = f_.new_system_source(ctx);
    if (s) sys = *s;
    PARLOX_TRY(uncut());
    if (!s) return base::Fail(CaptureError(CaptureErrorKind::kDeviceUnavailable, s.error().Message()));
  }
  auto replaced = mixer->SetInputs(mic, sys);
  if (!replaced) return base::Fail(CaptureError(CaptureErrorKind::kInternal, "meeting ended during switch"));
  close_new.Dismiss();
  for (auto& old : *replaced) CloseSource(old);
  return base::Ok();
}

namespace {

class LiveArea : public Area {
 public:
  LiveArea(Server& srv, std::function<void(std::string_view id)> after_end_recorded)
      : srv_(srv), surface_(srv.Surface()), after_end_recorded_(std::move(after_end_recorded)) {}

  void Register(Routes& routes) override {
    routes.Add("GET /api/devices", this, &LiveArea::Devices);
    routes.Add("GET /api/audio/sources", this, &LiveArea::AudioSources);
    routes.Add("POST /api/meetings/{id}/source", this, &LiveArea::SetMeetingSource);
    routes.Add("GET /api/meetings/{id}/levels", this, &LiveArea::MeetingLevels);
    routes.Add("GET /api/live", this, &LiveArea::LiveState);
    routes.Add("POST /api/meetings", this, &LiveArea::StartMeeting);
    routes.Add("DELETE /api/meetings/{id}", this, &LiveArea::DeleteMeeting);
    routes.Add("GET /api/meetings/{id}/transcript", this, &LiveArea::Transcript);
    routes.Add("POST /api/meetings/{id}/end", this, &LiveArea::EndMeeting);
  }

 private:
  base::Result<httpd::Answer> StartMeeting(httpd::Request& r);
  base::Result<httpd::Answer> SetMeetingSource(httpd::Request& r);
  base::Result<httpd::Answer> MeetingLevels(httpd::Request& r);
  base::Result<httpd::Answer> LiveState(httpd::Request& r);
  base::Result<httpd::Answer> Transcript(httpd::Request& r);
  base::Result<httpd::Answer> EndMeeting(httpd::Request& r);
  base::Result<httpd::Answer> DeleteMeeting(httpd::Request& r);
  base::Result<httpd::Answer> Devices(httpd::Request& r);
  base::Result<httpd::Answer> AudioSources(httpd::Request& r);

  Server& srv_;
  const tools::Surface& surface_;
  std::function<void(std::string_view id)> after_end_recorded_;
};

// The answer of a request whose capture work was cut short: by the
// service's shutdown, or because the request itself was cancelled.
base::Error CutShort(const Server& srv, std::string_view what) {
  if (srv.ShutdownBegun()) return Server::ShuttingDown(what);
  return httpd::Refuse(503, fmt::format("{}: the request was cancelled", what), "canceled");
}

// A meeting without a live pipeline; `err`, when given, says why its capture never started.
base::Error NoLivePipeline(const std::optional<pipeline::MeetingError>& err = std::nullopt) {
  base::JSON extra = base::JSON::object();
  AddLiveError(extra, err);
  return httpd::Refuse(httpd::Refusal{404, "no live pipeline for this meeting", "no_live_pipeline", std::move(extra)});
}

}  // namespace

std::unique_ptr<Area> NewLiveArea(Server& srv, std::function<void(std::string_view id)> after_end_recorded) {
  return std::make_unique<LiveArea>(srv, std::move(after_end_recorded));
}

base::Result<httpd::Answer> LiveArea::StartMeeting(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  std::string title = f.Str("title").value_or("");
  std::string device = f.Str("device").value_or("");
  std::string engine = f.Str("engine").value_or("");
  std::string source = f.Str("source").value_or("");
  std::string lang = f.Str("lang").value_or("");
  std::string translate_to = f.Str("translate_to").value_or("");
  bool two_way = f.Bool("two_way").value_or(false);
  std::vector<std::string> tags = f.StrList("tags").value_or(std::vector<std::string>{});
  std::string project = f.Str("project").value_or("");
  PARLOX_TRY(FieldsOk(f));
  if (title.empty()) return base::Fail(httpd::Refuse(400, "title is required"));
  if (two_way && (lang.empty() || translate_to.empty())) {
    return base::Fail(httpd::Refuse(400, "two_way requires both lang and translate_to (language A and B)"));
  }
  if (!meeting::NormalizeProject(project).empty()) {
    auto name = PARLOX_TRY(httpd::MapError(tools::ValidProjectName(project), BadRequest));
    tags = meeting::WithProject(tags, name);
  }
  if (source.empty()) source = std::string(pipeline::kSourceMic);
  if (!ValidSource(source)) return base::Fail(httpd::Refuse(400, kBadSource));

  // The start's opens end with the request, or when the service shuts down;
  // a meeting is made only before the shutdown has begun.
  constexpr std::string_view kNotStarted = "the meeting was not started";
  const Server::CaptureWork work = PARLOX_TRY(srv_.BeginCaptureWork(r.Context(), kNotStarted));
  // Until its pipeline has started, the new meeting is not reported as one that nothing captures.
  const Server::StartInProgress starting = srv_.StartingMeeting(!engine.empty());
  meeting::StartOptions so;
  so.engine = engine;
  so.lang = lang;
  so.translate_to = translate_to;
  so.two_way = two_way;
  so.tags = tags;
  const meeting::Meeting m = PARLOX_TRY(surface_.StartMeetingWithOptions(title, so));

  Server::StartResult res;
  if (!engine.empty()) {
    stt::Options opts;
    opts.lang = lang;
    opts.translate_to = translate_to;
    opts.language_b = translate_to;
    opts.two_way = two_way;
    res = srv_.StartPipeline(work.Context(), m.id, device, engine, source, opts);
    if (res.cut) {
      // The start answers that it did not happen: the meeting it made, which
      // never recorded, goes with it rather than stay in the list as one
      // left open. Should it not go, it is ended.
      if (auto removed = surface_.DeleteMeeting(m.id); !removed) {
        srv_.Log(fmt::format("meeting {} of a start cut short could not be removed, so it is ended: {}", m.id,
                             removed.error().Message()));
        (void)surface_.EndMeeting(m.id);
      }
      return base::Fail(CutShort(srv_, kNotStarted));
    }
  }
  meeting::Meeting doc = m;
  auto st = surface_.Store()->UpdateDoc(m.id, [&](meeting::Meeting& d) -> base::Status {
    d.audio_source = source;
    return base::Ok();
  });
  if (st) doc.audio_source = source;
  base::JSON out = MeetingJSON(doc);
  if (!res.capture_error.empty()) AddLiveError(out, pipeline::MeetingError{res.capture_error, res.kind});
  if (!res.mic_error.empty()) out["mic_error"] = res.mic_error;
  return httpd::Answer::JSON(200, out);
}

base::Result<httpd::Answer> LiveArea::SetMeetingSource(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto p = srv_.FindLivePipeline(id);
  if (!p) return base::Fail(NoLivePipeline());
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  std::string source = f.Str("source").value_or("");
  std::string device = f.Str("device").value_or("");
  PARLOX_TRY(FieldsOk(f));
  if (source.empty()) source = std::string(pipeline::kSourceMic);
  if (!ValidSource(source)) return base::Fail(httpd::Refuse(400, kBadSource));
  constexpr std::string_view kNotSwitched = "the audio source was not switched";
  const Server::CaptureWork work = PARLOX_TRY(srv_.BeginCaptureWork(r.Context(), kNotSwitched));
  PARLOX_TRY(httpd::MapError(srv_.SwitchAudioSource(work.Context(), p, source, device), [&](const base::Error& err) {
    if (work.Context()->Done()) return CutShort(srv_, kNotSwitched);
    const std::string kind(pipeline::WireText(pipeline::CaptureFailureKind(err)));
    return httpd::Refuse(httpd::Refusal{422, err.Message(), "", base::JSON{{"capture_error_kind", kind}}});
  }));
  std::string note = fmt::format("audio source switched to {} at {}", source, base::Time::Now().FormatRFC3339());
  PARLOX_TRY(httpd::MapError(surface_.Store()->UpdateDoc(id,
                                                         [&](meeting::Meeting& d) -> base::Status {
                                                           d.audio_source = source;
                                                           d.notes.push_back(note);
                                                           return base::Ok();
                                                         }),
                             InternalError));
  return httpd::Answer::JSON(200, base::JSON{{"source", source}, {"device", device}});
}

// ---- levels and transcript ----

base::Result<httpd::Answer> LiveArea::MeetingLevels(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto p = srv_.FindLivePipeline(id);
  std::shared_ptr<capture::Mixer> mixer = p ? p->Mixer() : nullptr;
  if (!mixer) {
    // Why a meeting that has not ended records nothing.
    std::optional<pipeline::MeetingError> why;
    if (auto m = surface_.Store()->Get(id); !p && m && m->Active()) why = srv_.LiveError(id);
    return base::Fail(NoLivePipeline(why));
  }
  capture::MixerStats st = mixer->Stats();
  base::JSON out = base::JSON::object();
  out["dropped_ticks"] = st.dropped_ticks;
  if (mixer->HasInput(false)) out["mic"] = InputJSON(st.mic, false);
  if (mixer->HasInput(true)) out["system"] = InputJSON(st.system, true);
  auto eng = p->Engine();
  if (eng.reported) {
    base::JSON e = base::JSON::object();
    e["state"] = eng.state;
    if (!eng.error.empty()) e["error"] = eng.error;
    // How far transcription is behind the recording, and how much of the
    // audio the service does not take, in whole milliseconds.
    e["behind_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(eng.behind).count();
    e["unsent_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(eng.unsent).count();
    out["engine"] = std::move(e);
  }
  // Why lines are stored untranslated right now, and whether translation
  // keeps up with the speech: how many lines it had to leave untranslated.
  base::JSON tr = base::JSON::object();
  if (auto why = p->TranslatorError()) tr["error"] = *why;
  if (const pipeline::TranslationLag lag = p->TranslationBehind(); lag.behind) {
    tr["behind"] = true;
    tr["untranslated"] = lag.untranslated;
  }
  if (!tr.empty()) out["translator"] = std::move(tr);
  AddLiveError(out, p->CurrentError());
  return httpd::Answer::JSON(200, out);
}

// What records now: only meetings that a live pipeline captures, so not one
// left open without a pipeline, nor one whose pipeline is still being started
// or whose end is recorded while its pipeline stops. One whose document
// cannot be read is named by its id alone, so that it can still be ended.
base::Result<httpd::Answer> LiveArea::LiveState(httpd::Request&) {
  std::vector<meeting::Meeting> docs;
  std::vector<std::string> unread;
  for (std::string& id : srv_.RecordingMeetings()) {
    auto m = surface_.Store()->Get(id);
    if (m) {
      if (m->Active()) docs.push_back(std::move(*m));
    } else if (!base::IsError(m.error(), meeting::kErrNotFound)) {
      unread.push_back(std::move(id));
    }
  }
  std::sort(docs.begin(), docs.end(), [](const meeting::Meeting& a, const meeting::Meeting& b) {
    if (b.started_at.Before(a.started_at)) return true;
    if (a.started_at.Before(b.started_at)) return false;
    return a.id < b.id;
  });
  base::JSON list = base::JSON::array();
  for (const meeting::Meeting& m : docs) {
    const base::JSON doc = MeetingJSON(m);
    base::JSON entry = base::JSON::object();
    for (const char* key : {"id", "title", "started_at"}) {
      if (const base::JSON* v = base::JSONMember(doc, key)) entry[key] = *v;
    }
    list.push_back(std::move(entry));
  }
  for (std::string& id : unread) list.push_back(base::JSON{{"id", std::move(id)}});
  return httpd::Answer::JSON(200, base::JSON{{"recording", std::move(list)}});
}

base::Result<httpd::Answer> LiveArea::Transcript(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  httpd::Query q = r.URLQuery();
  int64_t cursor = -1;
  if (auto c = q.Get("cursor")) cursor = base::ParseInt64(*c).value_or(-1);
  std::string source = q.Value("source");
  if (!source.empty() && source != "live" && source != "v2" && source != "best") {
    return base::Fail(httpd::Refuse(400, R"(source must be "live", "v2" or "best")"));
  }
  // The refined lines come encoded from the store as the live ones do, and
  // the answer is written from its buffer too. "best" answers the refined
  // lines where they stand for the meeting (meeting::RefinedStands).
  if (source == "v2" || source == "best") {
    struct RefinedPage {
      meeting::BatchPage page;
      std::string end;
    };
    auto refined = surface_.Store()->ReadBatchShared(id, cursor);
    if (source == "v2" || meeting::RefinedStands(refined)) {
      auto held = std::make_shared<RefinedPage>();
      held->page = PARLOX_TRY(std::move(refined));
      held->end = fmt::format("],\"cursor\":{},\"source\":\"v2\"}}\n", held->page.cursor);
      std::vector<std::string_view> pieces = {"{\"utterances\":[", held->page.json, held->page.more, held->end};
      return httpd::Answer::Pieces(200, std::move(held), std::move(pieces)).AsJSON();
    }
  }
  // The live lines come encoded from the store, which keeps them so: the
  // answer is written from its buffer without a copy of its own. While the
  // meeting records, the lines its pipeline has taken from the engine and
  // not stored yet (waiting for their translation) follow in "waiting",
  // numbered as the store will number them.
  struct Page {
    meeting::SharedPage page;
    std::string end;
  };
  auto held = std::make_shared<Page>();
  base::Result<meeting::SharedPage> read = base::Fail(base::Error::New("transcript not read"));
  auto do_read = [&] { read = surface_.Store()->ReadSinceShared(id, cursor); };
  std::vector<meeting::Utterance> waiting;
  if (auto p = srv_.FindLivePipeline(id)) {
    waiting = p->WaitingLines(do_read);
  } else {
    do_read();
  }
  held->page = PARLOX_TRY(std::move(read));
  const meeting::SharedPage& page = held->page;
  const std::string_view head = page.lines ? "{\"utterances\":[" : "{\"utterances\":null";
  held->end = fmt::format("{},\"cursor\":{},\"source\":\"live\"", page.lines ? "]" : "", page.cursor);
  if (!waiting.empty()) {
    held->end += ",\"waiting\":[";
    // The store numbers lines from 1, each one above the last.
    int64_t seq = std::max<int64_t>(page.cursor, 0);
    for (auto& u : waiting) {
      if (&u != &waiting.front()) held->end += ',';
      u.seq = ++seq;
      meeting::AppendUtterance(held->end, u);
    }
    held->end += ']';
  }
  held->end += "}\n";
  const size_t length = head.size() + page.json.size() + page.more.size() + held->end.size();
  std::vector<std::string_view> pieces = {head, page.json, page.more, held->end};
  return httpd::Answer::Pieces(200, std::move(held), std::move(pieces))
      .AsJSON()
      .Set("Content-Length", std::to_string(length));
}

// ---- end and delete ----

namespace {

// When the recording of a meeting that nothing captures any more stopped (one
// left open when the program quit): its start plus the audio its recording
// holds, never later than `now`; nullopt while something captures the meeting
// or may be about to (a start in progress), and for a meeting with no
// recording of this program's own layout to tell it by.
std::optional<base::Time> RecordingStopped(Server& srv, meeting::Store& store, const std::string& id,
                                           const base::Time& now) {
  const auto why = srv.LiveError(id);
  if (!why || why->kind != pipeline::CaptureErrorKind::kNotCapturing) return std::nullopt;
  auto m = store.Get(id);
  auto path = store.AudioPath(id);
  if (!m || !path || !path->ends_with(".wav")) return std::nullopt;
  auto info = audio::ReadInfo(*path);
  if (!info || !info->canonical) return std::nullopt;
  const base::Time stopped = m->started_at.Add(audio::Duration(info->audio_bytes));
  return stopped.After(now) ? now : stopped;
}

}  // namespace

// An end is recorded before the recording stops, so an end that is not
// recorded stops nothing: the meeting goes on recording, and an end asked
// again once it can be recorded ends it whole. The pipeline is told before
// the end is recorded, so the lines its engine finishes between that record
// and its stop are kept, not refused as coming after the end. A meeting left
// open when the program quit ends when its recording stopped, however much
// later it is ended.
base::Result<httpd::Answer> LiveArea::EndMeeting(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  const auto p = srv_.FindLivePipeline(id);
  if (p) p->EndComing();
  const auto stopped = p ? std::nullopt : RecordingStopped(srv_, *surface_.Store(), id, base::Time::NowUTC());
  auto st = stopped ? surface_.Store()->End(id, *stopped) : surface_.EndMeeting(id);
  if (!st && !base::IsError(st.error(), meeting::kErrNotFound)) {
    if (p) p->EndNotRecorded();
    if (!base::AsError<meeting::DocNotWritten>(st.error())) return base::Fail(st.error());
    return base::Fail(httpd::Refuse(500, base::fs::Errno("can't save the end of the meeting", st.error()).Message(),
                                    "end_not_saved"));
  }
  if (st && after_end_recorded_) after_end_recorded_(id);
  srv_.StopPipeline(id);
  srv_.RepairRecording(id);
  PARLOX_TRY(st);
  return OkStatus();
}

base::Result<httpd::Answer> LiveArea::DeleteMeeting(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  const meeting::Meeting m = PARLOX_TRY(surface_.Store()->Get(id));
  if (m.Active()) return base::Fail(httpd::Refuse(409, "meeting is still active", "meeting_active"));
  srv_.StopPipeline(id);
  auto deleted = surface_.DeleteMeeting(id);
  if (!deleted && meeting::IsNotRemovable(deleted.error())) {
    // Nothing moved, and trying again changes nothing until the user does.
    return base::Fail(httpd::Refuse(409, deleted.error().Message(), "meeting_not_removable"));
  }
  const auto left = PARLOX_TRY(std::move(deleted));
  if (!left) return httpd::Answer::Empty(204);
  // The meeting is gone, but not all of its files (or none of them): the
  // answer says what stays where, as the list shows it above the meetings.
  const std::string aside = base::fs::BaseName(left->path);
  const std::string message =
      left->nothing_removed
          ? fmt::format(
                "meeting {} is gone from the meeting list, but none of its files could be removed ({}): "
                "they all stay in the meetings folder as {}, shown above the meeting list",
                id, left->error, aside)
          : fmt::format(
                "meeting {} is deleted, but not all of its files could be removed ({}): what is left of it "
                "stays in the meetings folder as {}, shown above the meeting list",
                id, left->error, aside);
  return httpd::Answer::JSON(200, base::JSON{{"status", "deleted_with_leftover"},
                                             {"message", message},
                                             {"leftover", base::JSON{{"path", left->path}, {"error", left->error}}}});
}

// ---- devices ----

base::Result<httpd::Answer> LiveArea::Devices(httpd::Request& r) {
  constexpr std::string_view kNotListed = "the devices were not listed";
  const Server::CaptureWork work = PARLOX_TRY(srv_.BeginCaptureWork(r.Context(), kNotListed));
  auto d = srv_.Collaborators().devices(work.Context());
  if (work.Context()->Done()) return base::Fail(CutShort(srv_, kNotListed));
  return httpd::Answer::JSON(200, d ? *d : base::JSON(nullptr));
}

base::Result<httpd::Answer> LiveArea::AudioSources(httpd::Request& r) {
  constexpr std::string_view kNotListed = "the audio sources were not listed";
  const Server::CaptureWork work = PARLOX_TRY(srv_.BeginCaptureWork(r.Context(), kNotListed));
  const Factories& f = srv_.Collaborators();
  auto d = f.devices(work.Context());
  auto [ok, reason] = f.system_supported(work.Context());
  if (work.Context()->Done()) return base::Fail(CutShort(srv_, kNotListed));
  base::JSON out = base::JSON::object();
  out["mic_devices"] = d ? *d : base::JSON(nullptr);
  out["system"] = base::JSON{{"supported", ok}, {"reason", ok ? std::string() : reason}};
  return httpd::Answer::JSON(200, out);
}

}  // namespace parlox::server
