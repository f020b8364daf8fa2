// The cloud engines' live costs against loopback fakes of their services
// over TLS: an hour of 20 ms chunks through each engine to a fake that reads
// and drops every frame (time per chunk, payload bytes sent: Base64 JSON for
// ElevenLabs against binary frames for the others), and the round trip of one
// long Deepgram or Speechmatics result message (a chunk out, the message's
// line back) beside the bare JSON parse of the same message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/speechmatics.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::WsFrame;
using fakes::WsSession;
using namespace std::chrono_literals;

constexpr int64_t kChunksPerHour = 60 * 60 * 50;
constexpr size_t kChunkBytes = 640;  // 20 ms of 16 kHz 16-bit mono

bool IsText(const WsFrame& f, std::string_view part) { return !f.binary && f.data.find(part) != std::string::npos; }

// Payload bytes and frames the fake received, counted by its handler.
struct Received {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> frames{0};

  void Count(const WsFrame& f) {
    bytes += static_cast<int64_t>(f.data.size());
    ++frames;
  }
};

// One engine with its service's fake: how the engine is made against the
// fake, and the fake's side of a stream that hands every frame to `on_frame`
// until the engine's end of stream.
struct Service {
  std::function<std::shared_ptr<StreamEngine>(FakeServer&)> make;
  std::function<void(FakeServer&, std::function<void(WsSession&)> serve)> route;
  bool answers_opening = false;   // the start message answers the engine's first message
  std::string_view started;       // the service's start message, if any
  std::string_view end_of_audio;  // a part of the engine's end-of-stream message
  std::string_view finished;      // the service's answer to it ("" to close normally)
};

// The service's side of a stream's start; false when the engine went first.
bool Open(WsSession& s, const Service& service) {
  if (service.answers_opening && !s.Read()) return false;
  if (!service.started.empty()) s.SendText(service.started);
  s.ForgetFrames();
  return true;
}

// The service's side of the end of stream, once the engine's end arrived.
void Finish(WsSession& s, const Service& service) {
  if (service.finished.empty()) {
    s.Close(1000, "");
  } else {
    s.SendText(service.finished);
  }
  s.WaitEnd(10s);
}

template <class Settings>
Settings Common(FakeServer& server) {
  Settings s;
  s.api_key = "bench-key";
  s.dial.extra_ca_file = server.CaFile();
  s.http.extra_ca_file = server.CaFile();
  return s;
}

Service Deepgram() {
  return {[](FakeServer& server) -> std::shared_ptr<StreamEngine> {
            auto s = Common<DeepgramSettings>(server);
            s.stream_url = server.WsBaseURL() + "/v1/listen";
            return std::make_shared<DeepgramEngine>(s);
          },
          [](FakeServer& server, std::function<void(WsSession&)> serve) { server.WebSocket("/v1/listen", serve); },
          false,
          "",
          R"({"type":"CloseStream"})",
          ""};
}

Service Gladia() {
  return {[](FakeServer& server) -> std::shared_ptr<StreamEngine> {
            auto s = Common<GladiaSettings>(server);
            s.api_url = server.BaseURL() + "/v2";
            return std::make_shared<GladiaEngine>(s);
          },
          [](FakeServer& server, std::function<void(WsSession&)> serve) {
            server.Route("POST", "/v2/live",
                         Reply::JSON(base::DumpJSON({{"id", "s1"}, {"url", server.WsBaseURL() + "/v2/live/s1"}}), 201));
            server.WebSocket("/v2/live/s1", serve);
          },
          false,
          "",
          R"({"type":"stop_recording"})",
          R"({"type":"end_session"})"};
}

Service Speechmatics() {
  return {[](FakeServer& server) -> std::shared_ptr<StreamEngine> {
            auto s = Common<SpeechmaticsSettings>(server);
            s.stream_url = server.WsBaseURL() + "/v2";
            return std::make_shared<SpeechmaticsEngine>(s);
          },
          [](FakeServer& server, std::function<void(WsSession&)> serve) { server.WebSocket("/v2", serve); },
          true,
          R"({"message":"RecognitionStarted","id":"r1"})",
          "EndOfStream",
          R"({"message":"EndOfTranscript"})"};
}

Service ElevenLabs() {
  return {[](FakeServer& server) -> std::shared_ptr<StreamEngine> {
            auto s = Common<ElevenLabsSettings>(server);
            s.stream_url = server.WsBaseURL() + "/v1/speech-to-text/realtime";
            return std::make_shared<ElevenLabsEngine>(s);
          },
          [](FakeServer& server, std::function<void(WsSession&)> serve) {
            server.WebSocket("/v1/speech-to-text/realtime", serve);
          },
          false,
          R"({"message_type":"session_started","session_id":"s1"})",
          R"("commit":true)",
          R"({"message_type":"committed_transcript","text":""})"};
}

// Reads the stream's results until the engine closes the queue; the count.
size_t Drain(const StreamQueues& q, const base::Ctx& ctx) {
  size_t n = 0;
  while (q.results->Recv(ctx)) ++n;
  return n;
}

// The fake reads, counts and drops every frame up to the end of stream.
void BM_LiveHour(benchmark::State& state, Service service) {
  Received got;
  FakeServer server({.tls = true});
  service.route(server, [&](WsSession& s) {
    if (!Open(s, service)) return;
    while (auto f = s.Read(10s)) {
      got.Count(*f);
      if (IsText(*f, service.end_of_audio)) break;
    }
    Finish(s, service);
  });
  auto engine = service.make(server);
  const PCM chunk(kChunkBytes, 7);
  for (auto _ : state) {
    got.bytes = 0;
    got.frames = 0;
    auto ctx = base::WithCancel(base::Background());
    auto q = engine->Stream(ctx, Options{.lang = "en"});
    if (!q) return state.SkipWithError(q.error().Message().c_str());
    for (int64_t i = 0; i < kChunksPerHour; ++i) {
      if (!q->audio->Send(ctx, chunk)) return state.SkipWithError("the engine stopped taking audio");
    }
    q->audio->Close();
    Drain(*q, ctx);
    ctx->Cancel();
  }
  // A failed write or an error frame shows in the status, not in the stream's end.
  if (engine->ReportsStatus()) {
    if (auto err = engine->EngineStatus().err; !err.empty()) return state.SkipWithError(err.c_str());
  }
  state.counters["chunk_time"] = benchmark::Counter(
      double(kChunksPerHour), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["sent_bytes_per_hour"] = double(got.bytes);
  state.counters["frames_per_hour"] = double(got.frames);
  state.counters["sent_per_pcm_byte"] = double(got.bytes) / double(kChunksPerHour * kChunkBytes);
}
BENCHMARK_CAPTURE(BM_LiveHour, deepgram, Deepgram())->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveHour, gladia, Gladia())->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveHour, speechmatics, Speechmatics())
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveHour, elevenlabs, ElevenLabs())->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A final Deepgram result of `words` words from one speaker, ending the utterance.
std::string LongDeepgramResults(int64_t words) {
  base::JSON ws = base::JSON::array();
  std::string transcript;
  for (int64_t i = 0; i < words; ++i) {
    const double start = double(i) * 0.3;
    ws.push_back({{"word", "word"},
                  {"punctuated_word", "Word,"},
                  {"start", start},
                  {"end", start + 0.25},
                  {"confidence", 0.98},
                  {"speaker", 0},
                  {"speaker_confidence", 0.7}});
    transcript += i ? " Word," : "Word,";
  }
  return base::DumpJSON(
      {{"type", "Results"},
       {"is_final", true},
       {"speech_final", true},
       {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.97}, {"words", ws}}}}}}});
}

// A Speechmatics transcript of `words` words and their commas from one
// speaker, the last word ending the sentence.
std::string LongSpeechmaticsTranscript(int64_t words) {
  base::JSON results = base::JSON::array();
  for (int64_t i = 0; i < words; ++i) {
    const double start = double(i) * 0.3;
    results.push_back({{"type", "word"},
                       {"start_time", start},
                       {"end_time", start + 0.25},
                       {"alternatives", {{{"content", "word"}, {"confidence", 0.98}, {"speaker", "S1"}}}}});
    results.push_back({{"type", "punctuation"},
                       {"start_time", start + 0.25},
                       {"end_time", start + 0.25},
                       {"attaches_to", "previous"},
                       {"is_eos", i + 1 == words},
                       {"alternatives", {{{"content", i + 1 == words ? "." : ","}, {"speaker", "S1"}}}}});
  }
  return base::DumpJSON({{"message", "AddTranscript"},
                         {"format", "2.9"},
                         {"metadata", {{"start_time", 0.0}, {"end_time", double(words) * 0.3}}},
                         {"results", results}});
}

// Each iteration sends one chunk; the fake answers every audio frame with the
// long message, and the iteration ends when its line arrives.
void BM_LongMessage(benchmark::State& state, Service service, std::string (*message)(int64_t)) {
  const std::string long_message = message(state.range(0));
  FakeServer server({.tls = true});
  service.route(server, [&](WsSession& s) {
    if (!Open(s, service)) return;
    while (auto f = s.Read(10s)) {
      if (f->binary) {
        s.SendText(long_message);
      } else if (IsText(*f, service.end_of_audio)) {
        break;
      }
    }
    Finish(s, service);
  });
  auto engine = service.make(server);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine->Stream(ctx, Options{.lang = "en"});
  if (!q) return state.SkipWithError(q.error().Message().c_str());
  const PCM chunk(kChunkBytes, 7);
  for (auto _ : state) {
    if (!q->audio->Send(ctx, chunk)) return state.SkipWithError("the engine stopped taking audio");
    auto line = q->results->Recv(ctx);
    if (!line) return state.SkipWithError("the stream ended");
    benchmark::DoNotOptimize(line->text.data());
  }
  q->audio->Close();
  Drain(*q, ctx);
  ctx->Cancel();
  state.SetBytesProcessed(state.iterations() * int64_t(long_message.size()));
  state.counters["message_bytes"] = double(long_message.size());
}
BENCHMARK_CAPTURE(BM_LongMessage, deepgram, Deepgram(), LongDeepgramResults)
    ->Arg(100)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LongMessage, speechmatics, Speechmatics(), LongSpeechmaticsTranscript)
    ->Arg(100)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The JSON parse alone of the same messages: the floor of the round trips above.
void BM_ParseLongMessage(benchmark::State& state, std::string (*message)(int64_t)) {
  const std::string long_message = message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base::ParseJSON(long_message));
  state.SetBytesProcessed(state.iterations() * int64_t(long_message.size()));
}
BENCHMARK_CAPTURE(BM_ParseLongMessage, deepgram, LongDeepgramResults)
    ->Arg(100)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseLongMessage, speechmatics, LongSpeechmaticsTranscript)
    ->Arg(100)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlox::stt

BENCHMARK_MAIN();
