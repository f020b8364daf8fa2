// The five WebSocket engines as loopback stubs of their services see them:
// each one's stream path, its opening, its messages (a line, an error, its
// end of a stream) and the engine pointed at the stub, for tests that run
// one behaviour over every engine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>

#include "audio/wav.h"
#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/soniox.h"
#include "stt/speechmatics.h"
#include "stt/ws_engine.h"

namespace parlox::stt::testing {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;

// What a test sets of an engine: zero keeps the engine's own.
struct Knobs {
  // A connection silent this long is taken as dead.
  std::chrono::milliseconds silence{0};
  // The wait for the service to finish after the end of the audio.
  Duration end_wait{0};
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream = {.cancel_grace = std::chrono::milliseconds(200)};
};

// One engine as its service's stub sees it.
struct Engine {
  std::string name;
  std::string path;
  // What the service says and reads before audio flows.
  std::function<void(WsSession&)> open;
  // The engine pointed at the stub.
  std::function<std::shared_ptr<StreamEngine>(FakeServer&, const std::string& path, const Knobs&)> make;
  // The message in which the service says why it ends the stream ("out of
  // credit"), and what the engine then says; empty for a service without one.
  std::string error_message, says = {};
  // A message that gives the line "hello" over the first 0.5 s of the
  // connection's audio, and how far it confirms that audio.
  std::string hello = {};
  Duration confirms{0};
  // Answers the end of audio as the service does, until the connection ends.
  std::function<void(WsSession&)> finish = {};
  // The messages with which the service ends a stream of its own accord
  // (then it closes normally); empty for a service without them.
  std::string ends = {};
  // Its acknowledgement of the first 30 frames of audio, sent before the
  // line; empty for none.
  std::string ack = {};
  // A message giving the line "w<k>" over the k-th second of the
  // connection's audio, confirming the audio up to its end (a service whose
  // lines carry no times confirms what it was sent).
  std::function<std::string(int k)> line = {};
  // Whether a frame from the engine is its end of the audio.
  std::function<bool(const fakes::WsFrame&)> is_end = {};
  // What the service sends once its last lines are out, after the end of
  // the audio (then it closes normally, or, for a service the engine
  // closes, answers the engine's close).
  std::function<void(WsSession&)> finished = {};
  // Its lines carry no times (they confirm what was sent when they came).
  bool untimed = false;
};

// Reads frames until one holds `marker` (a text frame) or is an empty binary
// frame (`marker` empty); false when the connection ended first.
inline bool ReadUntil(WsSession& s, const std::string& marker) {
  while (auto f = s.Read(10000ms)) {
    if (marker.empty() ? (f->binary && f->data.empty()) : (!f->binary && f->data.find(marker) != std::string::npos))
      return true;
  }
  return false;
}

// A service's answer to the end of audio: once `marker` arrives (see
// ReadUntil), `reply` if any, then a normal close.
inline std::function<void(WsSession&)> EndsWith(std::string marker, std::string reply = "") {
  return [marker, reply](WsSession& s) {
    if (!ReadUntil(s, marker)) return;
    if (!reply.empty()) s.SendText(reply);
    s.Close(1000, "");
  };
}

// Whether a frame holds `marker` (a text frame), or is an empty binary frame (`marker` empty).
inline std::function<bool(const fakes::WsFrame&)> Marks(std::string marker) {
  return [marker](const fakes::WsFrame& f) {
    return marker.empty() ? (f.binary && f.data.empty()) : (!f.binary && f.data.find(marker) != std::string::npos);
  };
}

// The audio a frame from the engine carries: the bytes of a binary frame, or
// the base64 audio of an ElevenLabs chunk.
inline Duration AudioIn(const fakes::WsFrame& f) {
  if (f.binary) return audio::Duration(f.data.size());
  auto j = base::ParseJSON(f.data);
  if (!j || !j->is_object()) return Duration::zero();
  const std::string b64 = base::JSONString(*j, "audio_base_64");
  std::string bytes(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
  const auto [written, read] = boost::beast::detail::base64::decode(bytes.data(), b64.data(), b64.size());
  (void)read;
  return audio::Duration(written);
}

inline const std::vector<Engine>& Engines() {
  static const std::vector<Engine> engines = {
      {"soniox", "/transcribe-websocket", [](WsSession& s) { s.Read(); },  // the configuration
       [](FakeServer& f, const std::string& path, const Knobs& k) {
         SonioxTimings timings{.stream = k.stream};
         if (k.end_wait > 0s) timings.end_wait = k.end_wait;
         auto e = std::make_shared<SonioxEngine>("sk", f.WsBaseURL() + path, timings);
         if (k.silence > 0ms) e->WebSocketOptions().silence = k.silence;
         return e;
       },
       R"({"error_code":402,"error_message":"out of credit"})", "soniox: 402 out of credit",
       R"({"tokens":[{"text":"hello","is_final":true,"start_ms":0,"end_ms":500}],"final_audio_proc_ms":540})", 540ms,
       EndsWith(""), "", "",
       [](int k) {
         return base::DumpJSON({{"tokens",
                                 {{{"text", "w" + std::to_string(k)},
                                   {"is_final", true},
                                   {"start_ms", k * 1000},
                                   {"end_ms", k * 1000 + 1000}}}},
                                {"final_audio_proc_ms", k * 1000 + 1000}});
       },
       Marks(""),
       [](WsSession& s) {
         s.SendText(R"({"tokens":[],"finished":true})");
         s.Close(1000, "");
       }},
      {"deepgram", "/v1/listen", [](WsSession&) {},
       [](FakeServer& f, const std::string& path, const Knobs& k) {
         DeepgramSettings settings{.api_key = "dg", .stream_url = f.WsBaseURL() + path, .stream = k.stream};
         if (k.end_wait > 0s) settings.end_wait = k.end_wait;
         if (k.silence > 0ms) settings.dial.silence = k.silence;
         return std::make_shared<DeepgramEngine>(settings);
       },
       R"({"type":"Error","description":"out of credit"})", "deepgram: out of credit",
       R"({"type":"Results","is_final":true,"speech_final":true,)"
       R"("channel":{"alternatives":[{"transcript":"hello","words":[{"word":"hello","start":0,"end":0.5}]}]}})",
       500ms, EndsWith("CloseStream"), "", "",
       [](int k) {
         const std::string w = "w" + std::to_string(k);
         return base::DumpJSON(
             {{"type", "Results"},
              {"is_final", true},
              {"speech_final", true},
              {"start", k},
              {"duration", 1},
              {"channel",
               {{"alternatives", {{{"transcript", w}, {"words", {{{"word", w}, {"start", k}, {"end", k + 1}}}}}}}}}});
       },
       Marks("CloseStream"),
       [](WsSession& s) {
         s.SendText(R"({"type":"Metadata"})");
         s.Close(1000, "");
       }},
      {"speechmatics", "/v2",
       [](WsSession& s) {
         s.Read();  // StartRecognition
         s.SendText(R"({"message":"RecognitionStarted","id":"r1"})");
       },
       [](FakeServer& f, const std::string& path, const Knobs& k) {
         SpeechmaticsSettings settings{.api_key = "sm", .stream_url = f.WsBaseURL() + path, .stream = k.stream};
         if (k.end_wait > 0s) settings.end_wait = k.end_wait;
         if (k.silence > 0ms) settings.dial.silence = k.silence;
         return std::make_shared<SpeechmaticsEngine>(settings);
       },
       R"({"message":"Error","type":"quota_exceeded","reason":"out of credit"})",
       "speechmatics: Speechmatics says the account is out of quota. quota_exceeded: out of credit",
       R"({"message":"AddTranscript","metadata":{"start_time":0,"end_time":0.6},)"
       R"("results":[{"type":"word","start_time":0,"end_time":0.5,"is_eos":true,"alternatives":[{"content":"hello"}]}]})",
       600ms, EndsWith("EndOfStream", R"({"message":"EndOfTranscript"})"), R"({"message":"EndOfTranscript"})",
       R"({"message":"AudioAdded","seq_no":30})",
       [](int k) {
         return base::DumpJSON({{"message", "AddTranscript"},
                                {"metadata", {{"start_time", k}, {"end_time", k + 1}}},
                                {"results",
                                 {{{"type", "word"},
                                   {"start_time", k},
                                   {"end_time", k + 1},
                                   {"is_eos", true},
                                   {"alternatives", {{{"content", "w" + std::to_string(k)}}}}}}}});
       },
       Marks("EndOfStream"),
       [](WsSession& s) {
         s.SendText(R"({"message":"EndOfTranscript"})");
         s.Close(1000, "");
       }},
      {"elevenlabs", "/v1/speech-to-text/realtime",
       [](WsSession& s) { s.SendText(R"({"message_type":"session_started","session_id":"s1"})"); },
       [](FakeServer& f, const std::string& path, const Knobs& k) {
         ElevenLabsSettings settings{.api_key = "xi", .stream_url = f.WsBaseURL() + path, .stream = k.stream};
         if (k.end_wait > 0s) settings.final_wait = k.end_wait;
         if (k.silence > 0ms) settings.dial.silence = k.silence;
         return std::make_shared<ElevenLabsEngine>(settings);
       },
       R"({"message_type":"quota_exceeded","error":"out of credit"})", "elevenlabs: quota_exceeded: out of credit",
       R"({"message_type":"committed_transcript","text":"hello"})", 0ms,
       [](WsSession& s) {
         if (!ReadUntil(s, R"("commit":true)")) return;
         s.SendText(R"({"message_type":"committed_transcript","text":"bye"})");  // the last words end the stream
         while (s.Read()) {
         }
       },
       "", "",
       [](int k) {
         return base::DumpJSON({{"message_type", "committed_transcript"}, {"text", "w" + std::to_string(k)}});
       },
       Marks(R"("commit":true)"),
       [](WsSession& s) {
         // The engine closes the stream once the service has been quiet a moment.
         while (s.Read()) {
         }
       },
       true},
      {"gladia", "/v2/live/s1", [](WsSession&) {},
       [](FakeServer& f, const std::string& path, const Knobs& k) {
         f.Route("POST", "/v2/live",
                 fakes::Reply::JSON(base::DumpJSON({{"id", "s1"}, {"url", f.WsBaseURL() + path}}), 201));
         GladiaSettings settings{.api_key = "gl", .api_url = f.BaseURL() + "/v2", .stream = k.stream};
         if (k.end_wait > 0s) settings.end_wait = k.end_wait;
         if (k.silence > 0ms) settings.dial.silence = k.silence;
         return std::make_shared<GladiaEngine>(settings);
       },
       "", "",
       R"({"type":"transcript","data":{"id":"u1","is_final":true,"utterance":{"text":"hello","start":0,"end":0.5}}})",
       500ms, EndsWith("stop_recording", R"({"type":"end_session"})"), R"({"type":"end_session"})", "",
       [](int k) {
         return base::DumpJSON({{"type", "transcript"},
                                {"data",
                                 {{"id", "u" + std::to_string(k)},
                                  {"is_final", true},
                                  {"utterance", {{"text", "w" + std::to_string(k)}, {"start", k}, {"end", k + 1}}}}}});
       },
       Marks("stop_recording"),
       [](WsSession& s) {
         s.SendText(R"({"type":"end_session"})");
         s.Close(1000, "");
       }},
  };
  return engines;
}

// A window of the live pipeline: 20 ms of audio.
inline PCM Window() { return PCM(640, 1); }

// Feeds a stream a window every 2 ms, as the live pipeline does, from a
// thread of its own until Stop (or until the stream takes no more audio),
// then closes the stream's audio queue.
class Feeder {
 public:
  Feeder(const StreamQueues& q, const base::Ctx& ctx)
      : thread_([this, audio = q.audio, ctx] {
          while (feeding_ && audio->Send(ctx, Window())) std::this_thread::sleep_for(2ms);
          audio->Close();
        }) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() { Stop(); }
  // Stops feeding and joins the thread (a stream that holds a hand-off needs its context cancelled first).
  void Stop() {
    feeding_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> feeding_{true};
  std::thread thread_;
};

// The stretches without lines among a stream's results.
inline std::vector<Result> Gaps(const std::vector<Result>& results) {
  std::vector<Result> gaps;
  for (const auto& r : results)
    if (r.gap) gaps.push_back(r);
  return gaps;
}

// Serves a stream as a service `lag` behind the audio: each whole second of
// audio (and the rest at the end) gets its line `lag` after that audio came;
// once the end of the audio is in and every line is out, the service says
// it has finished.
inline void ServeBehind(WsSession& s, const Engine& e, std::chrono::milliseconds lag) {
  using Clock = std::chrono::steady_clock;
  e.open(s);
  Duration got{0};
  int lines = 0;
  std::vector<std::pair<int, Clock::time_point>> due;
  bool ended = false;
  for (;;) {
    const auto now = Clock::now();
    while (!due.empty() && due.front().second <= now) {
      s.SendText(e.line(due.front().first));
      due.erase(due.begin());
    }
    if (ended && due.empty()) break;
    const auto wait = due.empty() ? std::chrono::milliseconds(10000)
                                  : std::chrono::ceil<std::chrono::milliseconds>(due.front().second - now);
    if (ended) {
      std::this_thread::sleep_for(wait);  // the service's own pace
      continue;
    }
    const auto f = s.Read(wait);
    if (!f) {
      if (Clock::now() - now < wait) return;  // the connection ended
      continue;
    }
    got += AudioIn(*f);
    while (got >= (lines + 1) * Duration(1s)) due.emplace_back(lines++, Clock::now() + lag);
    if (e.is_end(*f)) {
      ended = true;
      if (got > lines * Duration(1s)) due.emplace_back(lines++, Clock::now() + lag);
    }
  }
  e.finished(s);
}

// The texts of a stream's lines, in order.
inline std::vector<std::string> Texts(const std::vector<Result>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results)
    if (!r.gap && r.final && !r.text.empty()) texts.push_back(r.text);
  return texts;
}

}  // namespace parlox::stt::testing
