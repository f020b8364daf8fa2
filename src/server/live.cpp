// Live recording control: start a meeting with its pipeline, switch its audio
// source, report levels and the engine's state, serve the transcript by
// cursor, end and delete meetings, list capture devices.
#include <fmt/format.h>

#include <filesystem>

#include "base/json.h"
#include "base/number.h"
#include "base/time.h"
#include "capture/capture.h"
#include "httpd/json_io.h"
#include "meeting/meeting.h"
#include "meeting/project.h"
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

base::Json InputJSON(const capture::InputStats& st, bool system) {
  base::Json j = base::Json::object();
  j["rms"] = st.rms;
  j["peak"] = st.peak;
  j["dropped_chunks"] = st.dropped_chunks;
  j["dropped_samples"] = st.dropped_samples;
  if (system && st.no_signal) j["no_signal"] = true;
  return j;
}

}  // namespace

// ---- start ----

Server::StartResult Server::StartPipeline(const std::string& id, const std::string& device, const std::string& engine,
                                          const pipeline::SourceMode& source, const stt::Options& opts) {
  const std::shared_ptr<const config::Config> cfg = Config();
  auto eng = f_.new_engine(engine, *cfg);
  if (!eng) {
    return {
        eng.error().Message(),
        IsMissingKey(eng.error()) ? pipeline::CaptureErrorKind::kMissingAPIKey : pipeline::CaptureErrorKind::kEngine,
        ""};
  }

  pipeline::LiveArgs args;
  args.store = surface_.Store();
  args.meeting_id = id;
  args.wav_path = (std::filesystem::path(surface_.Store()->Root()) / id / "audio.wav").string();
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
  if (!live) return {live.error().Message(), pipeline::CaptureFailureKind(live.error()), ""};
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
    auto it = pipelines_.find(id);
    if (it == pipelines_.end()) return;
    p = std::move(it->second);
    pipelines_.erase(it);
  }
  (void)p->Stop();
}

void Server::HandleStartMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  std::string title = f.Str("title").value_or("");
  std::string device = f.Str("device").value_or("");
  std::string engine = f.Str("engine").value_or("");
  std::string source = f.Str("source").value_or("");
  std::string lang = f.Str("lang").value_or("");
  std::string translate_to = f.Str("translate_to").value_or("");
  bool two_way = f.Bool("two_way").value_or(false);
  std::vector<std::string> tags = f.StrList("tags").value_or(std::vector<std::string>{});
  std::string project = f.Str("project").value_or("");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (title.empty()) return httpd::HTTPError(w, 400, "title is required");
  if (two_way && (lang.empty() || translate_to.empty())) {
    return httpd::HTTPError(w, 400, "two_way requires both lang and translate_to (language A and B)");
  }
  if (!meeting::NormalizeProject(project).empty()) {
    auto name = tools::ValidProjectName(project);
    if (!name) return httpd::HTTPError(w, 400, name.error().Message());
    tags = meeting::WithProject(tags, *name);
  }
  if (source.empty()) source = std::string(pipeline::kSourceMic);
  if (!ValidSource(source)) return httpd::HTTPError(w, 400, kBadSource);

  meeting::StartOptions so;
  so.engine = engine;
  so.lang = lang;
  so.translate_to = translate_to;
  so.two_way = two_way;
  so.tags = tags;
  auto m = surface_.StartMeetingWithOptions(title, so);
  if (!m) return RespondErr(w, m.error());

  StartResult res;
  if (!engine.empty()) {
    stt::Options opts;
    opts.lang = lang;
    opts.translate_to = translate_to;
    opts.language_b = translate_to;
    opts.two_way = two_way;
    res = StartPipeline(m->id, device, engine, source, opts);
  }
  meeting::Meeting doc = *m;
  auto st = surface_.Store()->UpdateDoc(m->id, [&](meeting::Meeting& d) -> base::Status {
    d.audio_source = source;
    return base::Ok();
  });
  if (st) doc.audio_source = source;
  base::Json out = MeetingJSON(doc);
  if (!res.capture_error.empty()) {
    out["capture_error"] = res.capture_error;
    out["capture_error_kind"] = std::string(pipeline::WireText(res.kind));
  }
  if (!res.mic_error.empty()) out["mic_error"] = res.mic_error;
  httpd::WriteJSON(w, 200, out);
}

// ---- source switch ----

base::Status Server::SwitchAudioSource(const std::shared_ptr<pipeline::LivePipeline>& p,
                                       const pipeline::SourceMode& source, const std::string& device) {
  using pipeline::CaptureError;
  using pipeline::CaptureErrorKind;
  auto mixer = p->Mixer();
  if (!mixer) return base::Fail(CaptureError(CaptureErrorKind::kInternal, "pipeline has no mixer"));
  std::shared_ptr<capture::Source> mic, sys;
  if (source == pipeline::kSourceMic || source == pipeline::kSourceBoth) {
    auto m = f_.new_source(device);
    if (!m) {
      return base::Fail(
          CaptureError(CaptureErrorKind::kDeviceUnavailable, "Couldn't open microphone: " + m.error().Message()));
    }
    mic = *m;
  }
  if (source == pipeline::kSourceSystem || source == pipeline::kSourceBoth) {
    auto [ok, reason] = f_.system_supported();
    if (!ok) {
      CloseSource(mic);
      return base::Fail(CaptureError(CaptureErrorKind::kUnsupported, reason));
    }
    auto s = f_.new_system_source();
    if (!s) {
      CloseSource(mic);
      return base::Fail(CaptureError(CaptureErrorKind::kDeviceUnavailable, s.error().Message()));
    }
    sys = *s;
  }
  auto replaced = mixer->SetInputs(mic, sys);
  if (!replaced) {
    CloseSource(mic);
    CloseSource(sys);
    return base::Fail(CaptureError(CaptureErrorKind::kInternal, "meeting ended during switch"));
  }
  for (auto& old : *replaced) CloseSource(old);
  return base::Ok();
}

void Server::HandleSetMeetingSource(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto p = FindLivePipeline(id);
  if (!p) return httpd::HTTPErrorCode(w, 404, "no live pipeline for this meeting", "no_live_pipeline");
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  std::string source = f.Str("source").value_or("");
  std::string device = f.Str("device").value_or("");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (source.empty()) source = std::string(pipeline::kSourceMic);
  if (!ValidSource(source)) return httpd::HTTPError(w, 400, kBadSource);
  if (auto switched = SwitchAudioSource(p, source, device); !switched) {
    const std::string kind(pipeline::WireText(pipeline::CaptureFailureKind(switched.error())));
    return httpd::WriteJSON(w, 422, base::Json{{"error", switched.error().Message()}, {"capture_error_kind", kind}});
  }
  std::string note = fmt::format("audio source switched to {} at {}", source, base::Time::Now().FormatRFC3339());
  auto st = surface_.Store()->UpdateDoc(id, [&](meeting::Meeting& d) -> base::Status {
    d.audio_source = source;
    d.notes.push_back(note);
    return base::Ok();
  });
  if (!st) return httpd::HTTPError(w, 500, st.error().Message());
  httpd::WriteJSON(w, 200, base::Json{{"source", source}, {"device", device}});
}

// ---- levels and transcript ----

void Server::HandleMeetingLevels(httpd::ResponseWriter& w, httpd::Request& r) {
  auto p = FindLivePipeline(r.PathValue("id"));
  std::shared_ptr<capture::Mixer> mixer = p ? p->Mixer() : nullptr;
  if (!mixer) return httpd::HTTPErrorCode(w, 404, "no live pipeline for this meeting", "no_live_pipeline");
  capture::MixerStats st = mixer->Stats();
  base::Json out = base::Json::object();
  out["dropped_ticks"] = st.dropped_ticks;
  if (mixer->HasInput(false)) out["mic"] = InputJSON(st.mic, false);
  if (mixer->HasInput(true)) out["system"] = InputJSON(st.system, true);
  auto eng = p->Engine();
  if (eng.reported) {
    base::Json e = base::Json::object();
    e["state"] = eng.state;
    if (!eng.error.empty()) e["error"] = eng.error;
    out["engine"] = std::move(e);
  }
  httpd::WriteJSON(w, 200, out);
}

void Server::HandleTranscript(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  httpd::Query q = r.URLQuery();
  int64_t cursor = -1;
  if (auto c = q.Get("cursor")) cursor = base::ParseInt64(*c).value_or(-1);
  std::string source = q.Value("source");
  if (!source.empty() && source != "live" && source != "v2" && source != "best") {
    return httpd::HTTPError(w, 400, R"(source must be "live", "v2" or "best")");
  }
  // The lines are written in their stored JSON form, one after the other.
  auto write = [&w](const std::string& out) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(out);
  };
  if (source == "v2" || source == "best") {
    auto lines = surface_.Store()->ReadBatchTranscript(id);
    if (!lines) return RespondErr(w, lines.error());
    if (source == "v2" || !lines->empty()) {
      std::string out = "{\"utterances\":";
      out.reserve(lines->size() * 256 + 64);
      int64_t next = cursor;
      size_t n = 0;
      for (const auto& u : *lines) {
        if (u.seq <= cursor) continue;
        next = u.seq;
        out.push_back(n++ ? ',' : '[');
        meeting::AppendUtterance(out, u);
      }
      out += n ? "]" : "[]";
      out += fmt::format(",\"cursor\":{},\"source\":\"v2\"}}\n", next);
      return write(out);
    }
  }
  // The live lines come encoded from the store, which keeps them so: the
  // answer is written from its buffer without a copy of its own.
  auto page = surface_.Store()->ReadSinceShared(id, cursor);
  if (!page) return RespondErr(w, page.error());
  const std::string_view head = page->lines ? "{\"utterances\":[" : "{\"utterances\":null";
  const std::string end = fmt::format("{},\"cursor\":{},\"source\":\"live\"}}\n", page->lines ? "]" : "", page->cursor);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(head.size() + page->json.size() + page->more.size() + end.size()));
  w.WriteHeader(200);
  w.Write(head);
  w.Write(page->json);
  w.Write(page->more);
  w.Write(end);
}

// ---- end and delete ----

void Server::HandleEndMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto st = surface_.EndMeeting(id);
  StopPipeline(id);
  RepairRecording(id);
  RespondStatus(w, st, base::Json{{"status", "ok"}});
}

void Server::HandleDeleteMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  if (m->Active()) return httpd::HTTPErrorCode(w, 409, "meeting is still active", "meeting_active");
  StopPipeline(id);
  if (auto st = surface_.DeleteMeeting(id); !st) return RespondErr(w, st.error());
  w.WriteHeader(204);
}

// ---- devices ----

void Server::HandleDevices(httpd::ResponseWriter& w, httpd::Request&) {
  auto d = f_.devices();
  httpd::WriteJSON(w, 200, d ? *d : base::Json(nullptr));
}

void Server::HandleAudioSources(httpd::ResponseWriter& w, httpd::Request&) {
  auto d = f_.devices();
  auto [ok, reason] = f_.system_supported();
  base::Json out = base::Json::object();
  out["mic_devices"] = d ? *d : base::Json(nullptr);
  out["system"] = base::Json{{"supported", ok}, {"reason", ok ? std::string() : reason}};
  httpd::WriteJSON(w, 200, out);
}

}  // namespace parlox::server
