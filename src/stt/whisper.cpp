#include "stt/whisper.h"

#include <filesystem>

#include "audio/wav.h"
#include "base/json.h"

namespace parlox::stt {
namespace {

base::http::ClientOptions Fresh(base::http::ClientOptions o) {
  o.fresh_connections = true;
  return o;
}

// A piece of live audio and its place on the stream's clock.
struct Batch {
  PCM samples;
  Duration start{0};
};

}  // namespace

WhisperEngine::WhisperEngine(std::string base_url, base::http::ClientOptions client_opts)
    : base_url_(std::move(base_url)), client_(Fresh(std::move(client_opts))) {}

std::shared_ptr<WhisperEngine> NewWhisperEngine(std::string base_url) {
  return std::make_shared<WhisperEngine>(std::move(base_url));
}

base::Result<Result> WhisperEngine::Transcribe(const base::Ctx& ctx, const PCM& samples,
                                               const std::string& lang) const {
  const std::vector<uint8_t> wav = audio::EncodeWAV(samples);
  base::http::Request req{"POST", base_url_ + "/inference"};
  req.form.push_back(base::http::FormPart::Bytes("file", "chunk.wav", std::string(wav.begin(), wav.end())));
  if (!lang.empty()) req.form.push_back(base::http::FormPart::Field("language", lang));
  auto resp = PARLOX_TRY(client_.Do(ctx, req));
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  auto j = base::ParseJson(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  Result r;
  r.text = base::JsonString(*j, "text");
  r.final = !base::JsonBool(*j, "partial");
  return r;
}

base::Result<StreamQueues> WhisperEngine::Stream(const base::Ctx& ctx_in, const Options& opts) {
  const base::Ctx ctx = ctx_in ? ctx_in : base::Background();
  auto audio_q = std::make_shared<base::Channel<PCM>>(0);
  auto results = std::make_shared<base::Channel<Result>>(0);
  // Gathered audio waits here while the one request in flight runs.
  auto batches = std::make_shared<base::Channel<Batch>>(1);
  const size_t batch_bytes = std::max<size_t>(batch_bytes_, 1);
  const std::string lang = opts.lang;

  auto tasks = std::make_shared<base::TaskGroup>();
  // Collector: takes the caller's chunks without waiting for the server.
  tasks->Spawn(ctx, [audio_q, batches, batch_bytes](const base::Ctx& task_ctx) {
    Batch cur;
    Duration offset{0};
    auto cut = [&]() {
      Batch b = std::move(cur);
      offset += audio::Duration(b.samples.size());
      cur = Batch{};
      cur.start = offset;
      return b;
    };
    for (;;) {
      auto chunk = audio_q->Recv(task_ctx);
      if (!chunk) break;
      cur.samples.insert(cur.samples.end(), chunk->begin(), chunk->end());
      if (cur.samples.size() < batch_bytes) continue;
      if (cur.samples.size() >= kMaxPendingBytes) {
        // The server is far behind: wait for it rather than hold more audio.
        if (!batches->Send(task_ctx, cut())) break;
        continue;
      }
      // Only this task sends, so room seen now is still there for TrySend.
      if (batches->Size() == 0) batches->TrySend(cut());
    }
    if (!task_ctx->Done() && !cur.samples.empty()) batches->Send(task_ctx, std::move(cur));
    batches->Close();
  });

  // Requester: one request at a time, each result timed by its batch's offsets.
  // The task keeps its own copy of the settings: it may outlive this value.
  tasks->Spawn(ctx, [self = *this, batches, results, lang](const base::Ctx& task_ctx) {
    while (auto b = batches->Recv(task_ctx)) {
      const Duration end = b->start + audio::Duration(b->samples.size());
      auto r = self.Transcribe(task_ctx, b->samples, lang);
      if (!r) continue;  // this batch's result is lost; the stream goes on
      r->start = b->start;
      r->end = end;
      if (!results->Send(task_ctx, std::move(*r))) break;
    }
    results->Close();
  });

  return StreamQueues{audio_q, results, std::move(tasks)};
}

base::Result<std::vector<meeting::Utterance>> WhisperEngine::TranscribeFile(const base::Ctx& ctx,
                                                                            const std::string& path,
                                                                            const Options& opts) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return base::Fail(base::Errorf("open {}: no such file", path));
  }
  base::http::Request req{"POST", base_url_ + "/inference"};
  req.form.push_back(
      base::http::FormPart::File("file", std::filesystem::path(path).filename().string(), path, "audio/wav"));
  if (!opts.lang.empty()) req.form.push_back(base::http::FormPart::Field("language", opts.lang));
  req.form.push_back(base::http::FormPart::Field("response_format", "verbose_json"));
  auto resp = PARLOX_TRY(client_.Do(ctx, req, 256u << 20));
  if (resp.status != 200) return base::Fail(base::Errorf("whisper server: status {}", resp.status));
  auto j = base::ParseJson(resp.body);
  if (!j || !j->is_object()) {
    const std::string why = j ? "not a JSON object" : j.error().Message();
    return base::Fail(base::Errorf("whisper server: decode response: {}", why));
  }
  std::vector<meeting::Utterance> lines;
  if (const base::Json* segs = base::JsonMember(*j, "segments"); segs && segs->is_array()) {
    for (const auto& s : *segs) {
      meeting::Utterance u;
      u.seq = int64_t(lines.size()) + 1;
      u.at = base::Time().Add(SecondsDuration(base::JsonNumber(s, "start")));
      u.end = base::Time().Add(SecondsDuration(base::JsonNumber(s, "end")));
      u.text = base::JsonString(s, "text");
      lines.push_back(std::move(u));
    }
  }
  return lines;
}

base::Status WhisperReachable(const base::Ctx& ctx, const std::string& url,
                              const base::http::ClientOptions& client_opts) {
  base::http::Client client(Fresh(client_opts));
  PARLOX_TRY(client.Do(ctx, base::http::Request{"GET", url}, 64 * 1024));
  return base::Ok();
}

}  // namespace parlox::stt
