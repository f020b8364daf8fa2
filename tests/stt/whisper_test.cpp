#include "stt/whisper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audio/wav.h"
#include "base/scope_guard.h"
#include "fakes/fake_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

// A steady tone of `ms` milliseconds (440 Hz at the given peak), loud
// enough to be sound at any noise floor.
PCM Tone(int ms, double peak = 0.1) {
  PCM out;
  const size_t samples = size_t(ms) * 16;
  for (size_t i = 0; i < samples; ++i) {
    const auto v = int16_t(std::lround(peak * 32767 * std::sin(2 * M_PI * 440 * double(i) / 16000.0)));
    out.push_back(uint8_t(uint16_t(v) & 0xff));
    out.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return out;
}

// Audio in the mixer's 20 ms windows (the last one shorter when it must be).
std::vector<PCM> Windows(const PCM& audio) {
  std::vector<PCM> out;
  for (size_t at = 0; at < audio.size(); at += 640) {
    out.emplace_back(audio.begin() + std::ptrdiff_t(at),
                     audio.begin() + std::ptrdiff_t(std::min(audio.size(), at + 640)));
  }
  return out;
}

// Where each request's audio ends, with the requests put in the order of the
// audio (the last requests go out at once, beside one in flight, and reach
// the server in any order; else in the order they came); nullopt unless the
// requests together are the audio, each sample once.
std::optional<std::vector<Duration>> EndsInAudioOrder(const std::vector<RecordedRequest>& requests, const PCM& audio) {
  std::vector<std::string> pieces;
  for (const auto& r : requests) {
    const auto* f = r.FindPart("file");
    if (!f || f->data.size() <= 44) return std::nullopt;
    pieces.push_back(f->data.substr(44));
  }
  const std::string_view all(reinterpret_cast<const char*>(audio.data()), audio.size());
  std::vector<bool> placed(pieces.size());
  std::vector<Duration> ends;
  size_t at = 0;
  while (ends.size() < pieces.size()) {
    size_t k = 0;
    while (k < pieces.size() && (placed[k] || all.substr(at, pieces[k].size()) != pieces[k])) ++k;
    if (k == pieces.size()) return std::nullopt;
    placed[k] = true;
    at += pieces[k].size();
    ends.push_back(audio::Duration(at));
  }
  if (at != all.size()) return std::nullopt;
  return ends;
}

// The length of each request's audio, as they came, for a failure message.
std::string Lengths(const std::vector<RecordedRequest>& requests) {
  std::string out;
  for (const auto& r : requests) {
    const auto* f = r.FindPart("file");
    out += fmt::format("{}{} ms", out.empty() ? "" : ", ",
                       f ? audio::Duration(f->data.size() - 44).count() / 1'000'000 : -1);
  }
  return out;
}

// A stream's results as a reader takes them, and how many it has taken.
struct Reader {
  Reader(const StreamQueues& q, const base::Ctx& ctx)
      : thread([this, q, ctx] {
          while (auto r = q.results->Recv(ctx)) {
            std::lock_guard l(mu);
            out.push_back(*r);
          }
        }) {}
  size_t Count() {
    std::lock_guard l(mu);
    return out.size();
  }
  std::vector<Result> Join() {
    thread.join();
    return out;
  }
  std::mutex mu;
  std::vector<Result> out;
  std::thread thread;
};

// Hands the chunks over at the pace of speech to a server that keeps up:
// whenever a request's worth of audio (`request_bytes`) waits, no more is
// handed over until that request is answered, as while speech goes on at its
// own pace. Every request here holds sound, so each gives one result.
void HandInStep(const StreamQueues& q, const base::Ctx& ctx, const FakeServer& server, Reader& reader,
                const std::vector<PCM>& chunks, size_t request_bytes) {
  size_t waiting = 0, requests = 0;
  for (const auto& c : chunks) {
    ASSERT_TRUE(q.audio->Send(ctx, c));
    waiting += c.size();
    if (waiting < request_bytes) continue;
    ++requests;
    ASSERT_TRUE(server.WaitForRequests(requests));
    ASSERT_TRUE(test::WaitUntil([&] { return reader.Count() == requests; })) << "request " << requests;
    const auto sent = server.Requests("POST", "/inference");
    const auto* f = sent.at(requests - 1).FindPart("file");
    ASSERT_NE(f, nullptr);
    waiting -= f->data.size() - 44;
  }
}

class WhisperLiveTest : public ::testing::Test {
 protected:
  ~WhisperLiveTest() override { held_->Notify(); }

  // The server answers every request with the text "x", the first one only
  // once the returned notification is given (or the test ends).
  std::shared_ptr<test::Notification> HoldFirstRequest() {
    auto n = std::make_shared<std::atomic<int>>(0);
    server_.Route("POST", "/inference", [n, held = held_](const RecordedRequest&) {
      if (++*n == 1) held->WaitFor();
      return Reply::JSON(R"({"text":"x"})");
    });
    return held_;
  }

  FakeServer server_;
  std::shared_ptr<WhisperEngine> engine_ = NewWhisperEngine(server_.BaseURL());
  std::shared_ptr<test::Notification> held_ = std::make_shared<test::Notification>();

  // The stream's results when the chunks come at the pace of speech (HandInStep).
  std::vector<Result> FeedInStep(const Options& opts, const std::vector<PCM>& chunks,
                                 size_t request_bytes = WhisperEngine::kMaxRequestBytes) {
    auto ctx = base::WithCancel(base::Background());
    auto q = engine_->Stream(ctx, opts);
    EXPECT_TRUE(q);
    Reader reader(*q, ctx);
    HandInStep(*q, ctx, server_, reader, chunks, request_bytes);
    q->audio->Close();
    auto out = reader.Join();
    ctx->Cancel();
    return out;
  }

  std::vector<Result> Feed(const Options& opts, const std::vector<PCM>& chunks) {
    auto ctx = base::WithCancel(base::Background());
    auto q = engine_->Stream(ctx, opts);
    EXPECT_TRUE(q);
    std::vector<Result> out;
    std::thread reader([&] {
      while (auto r = q->results->Recv(ctx)) out.push_back(*r);
    });
    for (const auto& c : chunks) EXPECT_TRUE(q->audio->Send(ctx, c));
    q->audio->Close();
    reader.join();
    ctx->Cancel();
    return out;
  }
};

TEST_F(WhisperLiveTest, GathersChunksIntoRequestsOfAFewSecondsTimedByOffsets) {
  std::atomic<int> n{0};
  server_.Route("POST", "/inference", [&](const RecordedRequest&) {
    return Reply::JSON(R"({"text":" part )" + std::to_string(++n) + R"("})");
  });
  // 8 s of a tone in 20 ms windows at speech's pace: requests of 2 to 4 s and the remainder.
  auto rs = FeedInStep({}, Windows(Tone(8000)));
  auto reqs = server_.Requests("POST", "/inference");
  ASSERT_GE(reqs.size(), 2u);
  size_t total = 0;
  for (const auto& r : reqs) {
    const auto* f = r.FindPart("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "chunk.wav");
    ASSERT_GE(f->data.size(), 44u);
    EXPECT_EQ(f->data.substr(0, 4), "RIFF");
    EXPECT_EQ(f->data.substr(0, 44), audio::Header(uint32_t(f->data.size() - 44)));
    EXPECT_EQ(r.FindPart("language"), nullptr);
    total += f->data.size() - 44;
  }
  EXPECT_EQ(total, 400u * 640u) << "every sample is sent exactly once";
  ASSERT_EQ(rs.size(), reqs.size());
  Duration at{0};
  for (size_t i = 0; i < rs.size(); ++i) {
    const auto& r = rs[i];
    EXPECT_EQ(r.start, at);
    EXPECT_GT(r.end, r.start);
    EXPECT_LE(r.end - r.start, 4s);
    if (i + 1 < rs.size()) {
      EXPECT_GE(r.end - r.start, 2s) << "no request but the last under a couple of seconds";
    }
    EXPECT_TRUE(r.final);
    at = r.end;
  }
  EXPECT_EQ(at, 8s);
  EXPECT_EQ(rs[0].text, "part 1");
}

// Speech-like audio: bursts of a voiced sound (a 150 Hz tone with two
// harmonics whose loudness rises and falls four times a second, as syllables
// do) between pauses of faint noise. Lengths in milliseconds; a negative
// length is a pause. `gain` makes all of it quieter.
PCM SpeechLike(const std::vector<int>& pieces_ms, double gain = 1) {
  PCM out;
  uint32_t noise = 12345;
  for (int piece : pieces_ms) {
    const bool speech = piece > 0;
    const size_t samples = size_t(std::abs(piece)) * 16;
    for (size_t i = 0; i < samples; ++i) {
      const double t = double(i) / 16000.0;
      double x;
      if (speech) {
        const double envelope = 0.65 + 0.35 * std::sin(2 * M_PI * 4 * t);
        x = 0.3 * envelope *
            (std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t) + 0.25 * std::sin(2 * M_PI * 450 * t));
      } else {
        noise = noise * 1664525u + 1013904223u;
        x = 0.003 * (double(noise >> 16) / 32768.0 - 1.0);
      }
      const auto v = int16_t(std::lround(std::clamp(x * gain, -1.0, 1.0) * 32767));
      out.push_back(uint8_t(uint16_t(v) & 0xff));
      out.push_back(uint8_t(uint16_t(v) >> 8));
    }
  }
  return out;
}

// White noise of `ms` milliseconds whose samples stay within +-peak.
PCM Noise(int ms, double peak) {
  PCM out;
  uint32_t state = 777;
  for (size_t i = 0; i < size_t(ms) * 16; ++i) {
    state = state * 1664525u + 1013904223u;
    const auto v = int16_t(std::lround(peak * (double(state >> 16) / 32768.0 - 1.0) * 32767));
    out.push_back(uint8_t(uint16_t(v) & 0xff));
    out.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return out;
}

PCM Silence(int ms) { return PCM(size_t(ms) * 32, 0); }

PCM Joined(std::initializer_list<PCM> parts) {
  PCM out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Requests end in the pauses between bursts, or at 4 s where a burst goes on;
// the requests put together are the audio, byte for byte. While the server
// lags, the audio that waited goes out in longer requests, still cut in the
// pauses.
TEST_F(WhisperLiveTest, RequestsAreCutWhereTheSpeakerPauses) {
  struct Case {
    const char* name;
    std::vector<int> pieces_ms;
    std::chrono::milliseconds server_delay;
    std::vector<Duration> cuts;  // expected request ends; empty: each in a pause
    Duration longest = 4s;       // of a request
  } cases[] = {
      {"bursts and short pauses",
       {900,  -150, 1300, -120, 700,  -200, 1500, -180, 1100, -130, 800, -160,
        1400, -110, 1000, -190, 1200, -140, 600,  -170, 1500, -150, 900},
       0ms,
       {}},
      {"the same while the server lags, so audio waits for it",
       {900,  -150, 1300, -120, 700,  -200, 1500, -180, 1100, -130, 800, -160,
        1400, -110, 1000, -190, 1200, -140, 600,  -170, 1500, -150, 900},
       300ms,
       {},
       30s},  // a pass of the model (WhisperEngine::kMaxPassBytes)
      {"a pause shorter than 100 ms is not one", {1500, -60, 1500, -60, 1500, -60, 1500}, 0ms, {4s}},
      {"speech without a pause", {10000}, 0ms, {4s, 8s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.Route("POST", "/inference", [&](const RecordedRequest&) {
      std::this_thread::sleep_for(c.server_delay);
      return Reply::JSON(R"({"text":"x"})");
    });
    WhisperEngine engine(server.BaseURL());
    const PCM audio = SpeechLike(c.pieces_ms);
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, {});
    ASSERT_TRUE(q);
    Reader reader(*q, ctx);
    if (c.server_delay > 0ms) {
      // All of it at once, while the server is slow to answer.
      for (const auto& w : Windows(audio)) ASSERT_TRUE(q->audio->Send(ctx, w));
    } else {
      HandInStep(*q, ctx, server, reader, Windows(audio), WhisperEngine::kMaxRequestBytes);
    }
    q->audio->Close();
    const auto out = reader.Join();
    ctx->Cancel();

    const auto requests = server.Requests("POST", "/inference");
    auto in_order = EndsInAudioOrder(requests, audio);
    ASSERT_TRUE(in_order) << "the requests are not the audio, each sample once: " << Lengths(requests);
    auto ends = *in_order;
    ASSERT_EQ(out.size(), ends.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].end, ends[i]);
    ends.pop_back();  // the end of the audio
    if (!c.cuts.empty()) {
      EXPECT_EQ(ends, c.cuts);
      continue;
    }
    // Where each pause lies on the clock.
    std::vector<std::pair<Duration, Duration>> pauses;
    Duration t{0};
    for (int piece : c.pieces_ms) {
      const Duration len = std::chrono::milliseconds(std::abs(piece));
      if (piece < 0) pauses.emplace_back(t, t + len);
      t += len;
    }
    Duration prev{0};
    for (Duration end : ends) {
      const bool in_pause =
          std::any_of(pauses.begin(), pauses.end(), [&](const auto& p) { return p.first <= end && end <= p.second; });
      EXPECT_TRUE(in_pause) << "a request ends at " << end.count() / 1'000'000 << " ms, inside a burst";
      EXPECT_GE(end - prev, 2s);
      EXPECT_LE(end - prev, c.longest);
      prev = end;
    }
  }
}

TEST_F(WhisperLiveTest, FailedBatchCostsOnlyItsResultAndPartialIsNotFinal) {
  engine_->SetMaxRequestBytes(640);
  server_.RouteSequence(
      "POST", "/inference",
      {Reply::JSON(R"({"text":"a"})"), Reply::JSON("{}", 500), Reply::JSON(R"({"text":" b","partial":true})")});
  auto rs = FeedInStep(Options{.lang = "vi"}, Windows(Tone(60)), 640);
  auto reqs = server_.Requests("POST", "/inference");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    ASSERT_NE(r.FindPart("language"), nullptr);
    EXPECT_EQ(r.FindPart("language")->data, "vi");
  }
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs[0].text, "a");
  EXPECT_EQ(rs[0].start, 0ms);
  EXPECT_EQ(rs[0].end, 20ms);
  // The failed request's audio is a stretch without lines, and why.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[1].text, "");
  ASSERT_TRUE(rs[1].gap.has_value());
  EXPECT_EQ(*rs[1].gap, (Gap{GapCause::kFailed, "whisper server: status 500"}));
  EXPECT_EQ(rs[1].start, 20ms);
  EXPECT_EQ(rs[1].end, 40ms);
  EXPECT_EQ(rs[2].text, "b");
  EXPECT_FALSE(rs[2].final);
  EXPECT_EQ(rs[2].start, 40ms);
  EXPECT_EQ(rs[2].end, 60ms);
}

TEST_F(WhisperLiveTest, OneRequestInFlightAndTheCallerNeverWaitsForTheServer) {
  // The first request is held until the caller has handed off the rest of the audio.
  struct Service {
    test::Notification release;
    std::mutex mu;
    int in_flight = 0, max_in_flight = 0;
  };
  auto service = std::make_shared<Service>();
  const base::ScopeGuard released([&] { service->release.Notify(); });
  server_.Route("POST", "/inference", [service](const RecordedRequest&) {
    {
      std::lock_guard l(service->mu);
      service->max_in_flight = std::max(service->max_in_flight, ++service->in_flight);
    }
    service->release.WaitFor();
    {
      std::lock_guard l(service->mu);
      --service->in_flight;
    }
    return Reply::JSON(R"({"text":"x"})");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  std::vector<Result> out;
  std::thread reader([&] {
    while (auto r = q->results->Recv(ctx)) out.push_back(*r);
  });
  // A hand-off that waited for the held server would wait for ever: they run under a limit.
  const auto handing = base::WithTimeout(ctx, test::kPatience);
  // 5 s of audio cut the first request (4 s at most), which the service holds; then another
  // 5 s while it is held, which goes out once the first is answered.
  const auto windows = Windows(Tone(10000));
  int handed = 0;
  while (handed < 250 && q->audio->Send(handing, windows[size_t(handed)])) ++handed;
  const bool first_arrived = server_.WaitForRequests(1, test::kPatience);
  while (handed < 500 && q->audio->Send(handing, windows[size_t(handed)])) ++handed;
  service->release.Notify();
  const bool second_arrived = server_.WaitForRequests(2, test::kPatience);
  q->audio->Close();
  reader.join();
  ctx->Cancel();
  EXPECT_TRUE(first_arrived);
  EXPECT_TRUE(second_arrived);
  EXPECT_EQ(handed, 500) << "hand-offs must not wait for the server";
  EXPECT_EQ(service->max_in_flight, 1);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back().end, 10s);
}

TEST_F(WhisperLiveTest, CancelEndsTheStreamPromptly) {
  // The service never answers, so only the cancellation can end the stream.
  server_.Route("POST", "/inference", Reply::Stall());
  engine_->SetMaxRequestBytes(640);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  ctx->Cancel();
  while (q->results->RecvFor(nullptr, test::kPatience)) {
  }
  EXPECT_TRUE(q->results->Drained()) << "the cancelled stream did not end";
  q->audio->Close();
}

// A loopback listener whose queue of connections waiting to be accepted is
// full: the kernel drops every further opening, so a client's connect never
// completes, as with a server that has dropped off the network.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // One connection fills a queue of length 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

// A live request that gets no answer gives up at the request limit, whether
// the server never answers or the connection never opens, and says so.
TEST(WhisperRequestLimitTest, ARequestWithoutAnAnswerGivesUp) {
  FakeServer silent;
  silent.Route("POST", "/inference", Reply::Stall());
  FullListener full;
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"the server takes the request and never answers", silent.BaseURL()},
      {"the connection never opens", full.BaseURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperEngine engine(c.url);
    engine.SetRequestLimit(300ms);
    // The test's own bound, far above the limit: only reached when the request does not give up.
    auto r = engine.Transcribe(base::WithTimeout(base::Background(), test::kPatience), PCM(640, 0), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "whisper server: no answer within 300 ms");
  }
}

// A request the server does not answer in time is not given up at once: its
// audio goes out again in the next request (the server may only be slower
// than the limit). Audio that gets no answer twice costs its own lines and
// no more: the stream goes on with the next request. Meanwhile the status
// says why, and the next answered request makes it "streaming" again.
TEST_F(WhisperLiveTest, AnUnansweredRequestIsSentAgainOnceThenCostsOnlyItsLines) {
  engine_->SetMaxRequestBytes(640);
  engine_->SetMaxPassBytes(640);
  engine_->SetRequestLimit(300ms);
  // The status as the third request comes, after the first two got no answer.
  auto failing = std::make_shared<EngineStatusInfo>();
  auto n = std::make_shared<std::atomic<int>>(0);
  server_.Route("POST", "/inference", [n, failing, engine = engine_](const RecordedRequest&) {
    const int i = ++*n;
    if (i <= 2) return Reply::Stall();
    if (i == 3) *failing = engine->EngineStatus();
    return Reply::JSON(R"({"text":"line )" + std::to_string(i) + R"("})");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  std::vector<Result> out;
  std::thread reader([&] {
    while (auto r = q->results->Recv(ctx)) out.push_back(*r);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->audio->Send(ctx, Tone(20, 0.1 * (i + 1))));
  const bool third_in = server_.WaitForRequests(3);
  q->audio->Close();
  const bool ended = test::WaitUntil([&] { return q->results->Drained(); });
  ctx->Cancel();
  reader.join();
  ASSERT_TRUE(third_in) << "the stream went no further than the unanswered request";
  EXPECT_EQ(failing->state, "error");
  EXPECT_EQ(failing->err, "whisper server: no answer within 300 ms");
  ASSERT_TRUE(ended);
  const auto sent = server_.Requests("POST", "/inference");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].FindPart("file")->data, sent[0].FindPart("file")->data) << "the unanswered audio went out again";
  ASSERT_EQ(out.size(), 3u);
  // The audio that got no answer twice is a stretch without lines, and why.
  ASSERT_TRUE(out[0].gap.has_value());
  EXPECT_EQ(*out[0].gap, (Gap{GapCause::kFailed, "whisper server: no answer within 300 ms"}));
  EXPECT_EQ(out[0].start, 0ms);
  EXPECT_EQ(out[0].end, 20ms);
  EXPECT_EQ(out[1].text, "line 3");
  EXPECT_EQ(out[1].start, 20ms);
  EXPECT_EQ(out[1].end, 40ms);
  EXPECT_EQ(out[2].text, "line 4");
  EXPECT_EQ(out[2].end, 60ms);
  EXPECT_EQ(engine_->EngineStatus().state, "streaming");
  EXPECT_EQ(engine_->EngineStatus().err, "");
}

// A server slower than the request limit keeps up: the request that first
// finds it slower goes out again with its audio, the next requests wait for
// the server at its own pace (learned from its answers), and every piece of
// the audio gets its line. Here the server takes 400 ms a request against a
// limit of 300 ms, and speech comes a request's worth (100 ms) at a time.
TEST_F(WhisperLiveTest, AServerSlowerThanTheLimitKeepsUpAtItsOwnPace) {
  engine_->SetMaxRequestBytes(5 * 640);
  engine_->SetMaxPassBytes(30 * 640);
  engine_->SetRequestLimit(300ms);
  server_.Route("POST", "/inference", [](const RecordedRequest&) {
    Reply r = Reply::JSON(R"({"text":"words"})");
    r.delay = 400ms;
    return r;
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  Reader reader(*q, ctx);
  const auto windows = Windows(Tone(500));
  for (size_t i = 0; i < windows.size(); ++i) {
    ASSERT_TRUE(q->audio->Send(ctx, windows[i]));
    // Each 100 ms waits for the result of the 100 ms before it, as speech
    // at its own pace would.
    if ((i + 1) % 5 == 0) {
      ASSERT_TRUE(test::WaitUntil([&] { return reader.Count() == (i + 1) / 5; }));
    }
  }
  q->audio->Close();
  const auto out = reader.Join();
  ctx->Cancel();
  std::vector<std::tuple<std::string, Duration, Duration>> got;
  for (const auto& r : out) got.emplace_back(r.gap ? std::string(WireText(r.gap->cause)) : r.text, r.start, r.end);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, Duration, Duration>>{{"words", 0ms, 100ms},
                                                                           {"words", 100ms, 200ms},
                                                                           {"words", 200ms, 300ms},
                                                                           {"words", 300ms, 400ms},
                                                                           {"words", 400ms, 500ms}}));
}

// Once the audio has ended, the last request does not wait behind one the
// server is slow to answer: it goes out beside it, and the lines still come
// in the order of their audio. (The server answers the first request only
// once the last one is in.)
TEST_F(WhisperLiveTest, AtTheEndTheLastRequestGoesOutBesideOneInFlight) {
  engine_->SetMaxRequestBytes(640);
  auto last_in = std::make_shared<test::Notification>();
  const base::ScopeGuard released([&] { last_in->Notify(); });
  auto n = std::make_shared<std::atomic<int>>(0);
  server_.Route("POST", "/inference", [n, last_in](const RecordedRequest&) {
    if (++*n == 1) {
      last_in->WaitFor(2 * WhisperEngine::kRequestLimit);
      return Reply::JSON(R"({"text":"first"})");
    }
    last_in->Notify();
    return Reply::JSON(R"({"text":"last"})");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  std::vector<Result> out;
  std::thread reader([&] {
    while (auto r = q->results->Recv(ctx)) out.push_back(*r);
  });
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20)));
  q->audio->Close();
  reader.join();
  ctx->Cancel();
  std::vector<std::tuple<std::string, Duration, Duration>> got;
  for (const auto& r : out) got.emplace_back(r.text, r.start, r.end);
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, Duration, Duration>>{{"first", 0ms, 20ms}, {"last", 20ms, 40ms}}));
}

// A server slower than speech: while it answers one request, the audio that
// comes meanwhile waits, and the next request carries all of it (up to a pass
// of the model), cut where the speaker pauses, rather than requests of a few
// seconds that fall ever further behind.
TEST_F(WhisperLiveTest, ARequestCarriesTheAudioThatWaitedWhileTheServerAnswered) {
  // The first request is answered once 12.8 s more audio has come.
  const auto release = HoldFirstRequest();
  // Bursts of 900 ms between pauses of 150 ms: 16.8 s.
  std::vector<int> pieces;
  for (int i = 0; i < 16; ++i) pieces.insert(pieces.end(), {900, -150});
  const PCM audio = SpeechLike(pieces);
  const auto windows = Windows(audio);
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  Reader reader(*q, ctx);
  size_t i = 0;
  for (; i < 200; ++i) ASSERT_TRUE(q->audio->Send(ctx, windows[i]));
  ASSERT_TRUE(server_.WaitForRequests(1));
  for (; i < windows.size(); ++i) ASSERT_TRUE(q->audio->Send(ctx, windows[i]));
  release->Notify();
  const bool second = server_.WaitForRequests(2);
  q->audio->Close();
  reader.Join();
  ctx->Cancel();
  ASSERT_TRUE(second);
  const auto requests = server_.Requests("POST", "/inference");
  const auto ends = EndsInAudioOrder(requests, audio);
  ASSERT_TRUE(ends) << "the requests are not the audio, each sample once: " << Lengths(requests);
  std::vector<Duration> lengths;
  for (size_t k = 0; k < ends->size(); ++k) lengths.push_back((*ends)[k] - (k > 0 ? (*ends)[k - 1] : Duration{0}));
  ASSERT_GE(lengths.size(), 2u);
  EXPECT_LE(lengths[0], 4s);
  EXPECT_GE(lengths[1], 6400ms) << "the second request carries " << lengths[1].count() / 1'000'000
                                << " ms of the 12.8 s that waited for it";
  // It ends in a pause: 900 ms of sound, then 150 ms of pause, over and over.
  const auto into_cycle = ((*ends)[1] % 1050ms);
  EXPECT_GE(into_cycle, 900ms) << "the second request ends " << (*ends)[1].count() / 1'000'000
                               << " ms in, inside a burst";
}

// While requests wait on a slow server the status says how far behind the
// stream is: the audio of the request in flight and the audio waiting. Past
// the most audio that may wait, the oldest is let go, and the stream says
// which stretch got no lines because transcription was behind.
TEST_F(WhisperLiveTest, TheStatusSaysHowFarBehindAndAudioLetGoIsSaid) {
  engine_->SetMaxPassBytes(8 * 32000);
  engine_->SetMaxWaitingBytes(10 * 32000);
  const auto release = HoldFirstRequest();
  const auto windows = Windows(Tone(20000));
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  Reader reader(*q, ctx);
  EXPECT_EQ(engine_->EngineStatus().behind, 0s);
  size_t i = 0;
  for (; i < 200; ++i) ASSERT_TRUE(q->audio->Send(ctx, windows[i]));
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_TRUE(test::WaitUntil([&] { return engine_->EngineStatus().behind == 4s; }))
      << engine_->EngineStatus().behind.count();
  for (; i < windows.size(); ++i) ASSERT_TRUE(q->audio->Send(ctx, windows[i]));
  // 4 s in flight and the 10 s that may wait; the 6 s before them went.
  EXPECT_TRUE(test::WaitUntil([&] { return engine_->EngineStatus().behind == 14s; }))
      << engine_->EngineStatus().behind.count();
  release->Notify();
  q->audio->Close();
  const auto out = reader.Join();
  ctx->Cancel();
  EXPECT_EQ(engine_->EngineStatus().behind, 0s);
  std::vector<std::tuple<std::string, Duration, Duration>> got;
  for (const auto& r : out) got.emplace_back(r.gap ? std::string(WireText(r.gap->cause)) : r.text, r.start, r.end);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, Duration, Duration>>{
                     {"x", 0s, 4s}, {"behind", 4s, 10s}, {"x", 10s, 18s}, {"x", 18s, 20s}}));
}

// Once the audio has ended, the requests left go out each with its own limit,
// beside the one in flight and beside each other: two requests the server
// never answers cost their own audio's lines, which the stream says failed,
// and not the line of the third, which the server answers at once.
TEST_F(WhisperLiveTest, AtTheEndRequestsThatHangCostOnlyTheirOwnLines) {
  engine_->SetMaxRequestBytes(640);
  engine_->SetMaxPassBytes(640);
  engine_->SetRequestLimit(300ms);
  const PCM third = Tone(20, 0.3);
  server_.Route("POST", "/inference", [third](const RecordedRequest& r) {
    const auto* f = r.FindPart("file");
    if (f && f->data.substr(44) == std::string(third.begin(), third.end())) return Reply::JSON(R"({"text":"three"})");
    return Reply::Stall();
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  Reader reader(*q, ctx);
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20, 0.1)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20, 0.2)));
  ASSERT_TRUE(q->audio->Send(ctx, third));
  q->audio->Close();
  const auto out = reader.Join();
  ctx->Cancel();
  std::vector<std::string> lines;
  for (const auto& r : out) {
    if (!r.text.empty()) lines.push_back(r.text);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"three"});
  std::vector<std::tuple<std::string, Duration, Duration>> got;
  for (const auto& r : out) got.emplace_back(r.gap ? std::string(WireText(r.gap->cause)) : r.text, r.start, r.end);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, Duration, Duration>>{
                     {"failed", 0ms, 20ms}, {"failed", 20ms, 40ms}, {"three", 40ms, 60ms}}));
}

// Audio that is silent against the meeting's own levels is not sent: a
// Whisper server answers it with a marker or with words nobody said. Quiet
// speech still is, whatever came before it.
TEST_F(WhisperLiveTest, SilenceIsNotSentAndQuietSpeechIs) {
  const std::vector<int> talk = {700, -150, 900, -120, 800, -200, 1130};  // 4 s
  struct Case {
    const char* name;
    PCM audio;
    Duration sound_from;  // where the sound begins; the end of the audio: none
  } cases[] = {
      {"digital silence", Silence(8000), 8s},
      {"a quiet room's noise floor (-59 dBFS)", Noise(8000, 0.002), 8s},
      {"a loud room's hum (-47 dBFS)", Noise(8000, 0.0077), 8s},
      {"quiet speech (-46 dBFS) after silence", Joined({Silence(4000), SpeechLike(talk, 0.03)}), 4s},
      {"quiet speech after a quiet room's noise floor", Joined({Noise(4000, 0.002), SpeechLike(talk, 0.03)}), 4s},
      {"speech after a loud room's hum", Joined({Noise(4000, 0.0077), SpeechLike(talk, 0.2)}), 4s},
      {"a quiet tone (-43 dBFS) after silence", Joined({Silence(4000), Tone(4000, 0.01)}), 4s},
      {"talk from the first moment, without a pause", SpeechLike({8000}), 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.Route("POST", "/inference", Reply::JSON(R"({"text":"words"})"));
    WhisperEngine engine(server.BaseURL());
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, {});
    ASSERT_TRUE(q);
    Reader reader(*q, ctx);
    for (const auto& w : Windows(c.audio)) ASSERT_TRUE(q->audio->Send(ctx, w));
    q->audio->Close();
    const auto out = reader.Join();
    ctx->Cancel();
    const Duration end = audio::Duration(c.audio.size());
    EXPECT_EQ(server.Count("POST", "/inference"), out.size());
    // Every request holds sound; all the sound is sent.
    Duration covered_from = end;
    for (const auto& r : out) {
      EXPECT_GT(r.end, c.sound_from + 100ms) << "a request of silence from " << r.start.count() / 1'000'000 << " ms";
      covered_from = std::min(covered_from, r.start);
    }
    if (c.sound_from < end) {
      ASSERT_FALSE(out.empty()) << "the sound was never sent";
      EXPECT_LE(covered_from, c.sound_from);
      EXPECT_EQ(out.back().end, end);
      for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].start, out[i - 1].end) << "no sound left out";
    }
  }
}

// A Whisper server's markers of no speech never become lines: an answer of
// nothing but markers has no text; brackets beside words stay, and the text
// is trimmed.
TEST_F(WhisperLiveTest, NonSpeechMarkersAreNoLines) {
  engine_->SetMaxRequestBytes(640);
  server_.RouteSequence(
      "POST", "/inference",
      {Reply::JSON(R"({"text":" [BLANK_AUDIO]\n"})"), Reply::JSON(R"({"text":" [Speaker 2]: I agree\n"})"),
       Reply::JSON(R"({"text":" (music)\n [ Silence ]\n"})"),
       Reply::JSON(R"({"text":" We said [inaudible] twice.\n"})")});
  auto rs = FeedInStep({}, Windows(Tone(80)), 640);
  std::vector<std::string> texts;
  for (const auto& r : rs) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "[Speaker 2]: I agree", "", "We said [inaudible] twice."}));
}

// Each failed request sets the status to "error" with its reason, and its
// audio is a stretch without lines; the next answered one sets "streaming".
TEST_F(WhisperLiveTest, FailedRequestsSetTheStatusUntilOneIsAnswered) {
  engine_->SetMaxRequestBytes(640);
  server_.RouteSequence("POST", "/inference",
                        {Reply::JSON("{}", 503), Reply::JSON("not json"), Reply::JSON(R"({"text":"back"})")});
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  std::vector<std::string> seen;  // the status after each request, as its result comes
  std::vector<Result> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q->audio->Send(ctx, Tone(20)));
    auto r = q->results->Recv(ctx);
    ASSERT_TRUE(r);
    got.push_back(*r);
    seen.push_back(engine_->EngineStatus().state + ": " + engine_->EngineStatus().err);
  }
  q->audio->Close();
  EXPECT_FALSE(q->results->Recv(ctx));
  ctx->Cancel();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "error: whisper server: status 503");
  EXPECT_EQ(seen[1].rfind("error: whisper server: decode response: ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], "streaming: ");
  ASSERT_TRUE(got[0].gap.has_value());
  EXPECT_EQ(*got[0].gap, (Gap{GapCause::kFailed, "whisper server: status 503"}));
  ASSERT_TRUE(got[1].gap.has_value());
  EXPECT_EQ(got[1].gap->error, seen[1].substr(7));
  EXPECT_EQ(got[1].start, 20ms);
  EXPECT_EQ(got[2].text, "back");
  EXPECT_FALSE(got[2].gap.has_value());
}

TEST_F(WhisperLiveTest, StreamOutlivesTheEngineValue) {
  server_.Route("POST", "/inference", Reply::JSON(R"({"text":"still here"})"));
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  engine_.reset();
  ASSERT_TRUE(q->audio->Send(ctx, Tone(20)));
  q->audio->Close();
  auto r = q->results->Recv(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "still here");
  EXPECT_FALSE(q->results->Recv(ctx));
  ctx->Cancel();
}

TEST_F(WhisperLiveTest, StatusAndCapabilities) {
  EXPECT_EQ(engine_->EngineStatus().state, "streaming");
  EXPECT_EQ(engine_->EngineStatus().err, "");
  EXPECT_FALSE(engine_->SupportsDiarization());
  EXPECT_FALSE(engine_->SupportsTranslation());
}

TEST(WhisperRequestTest, DirectTranscribeErrorsAndTrailingSlash) {
  FakeServer server;
  server.Route("POST", "/inference", Reply::JSON("{}", 500));
  server.Route("POST", "//inference", Reply::JSON("not json"));
  WhisperEngine plain(server.BaseURL());
  auto e = plain.Transcribe(base::Background(), PCM(640, 0), "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "whisper server: status 500");
  WhisperEngine slash(server.BaseURL() + "/");
  auto d = slash.Transcribe(base::Background(), PCM(640, 0), "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("whisper server: decode response: ", 0), 0u);
  EXPECT_EQ(server.Requests()[1].path, "//inference");
}

// Segments become lines timed from zero, trimmed; blank segments and
// segments that are only the server's markers of no speech ("[BLANK_AUDIO]")
// are none, while a marker beside words stays with them.
TEST(WhisperFileTest, SegmentsBecomeLinesTimedFromZero) {
  FakeServer server;
  server.Route(
      "POST", "/inference",
      Reply::JSON(R"({"segments":[{"start":0.0,"end":2.5,"text":" Hello"},{"start":2.5,"end":4.25,"text":""},)"
                  R"js({"start":4.25,"end":30,"text":" [BLANK_AUDIO]"},{"start":30,"end":31,"text":" (music)"},)js"
                  R"({"start":31,"end":33.5,"text":" We said [inaudible] twice."},)"
                  R"({"start":33.5,"end":36,"text":"[MUSIC] Welcome back."}]})"));
  test::TempDir dir("whisper-file");
  const auto path = dir / "audio.wav";
  const auto wav = audio::EncodeWAV(std::vector<uint8_t>(32000, 3));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  WhisperEngine engine(server.BaseURL());
  auto lines = engine.TranscribeFile(base::Background(), path.string(), Options{.lang = "en"});
  ASSERT_TRUE(lines) << lines.error().Message();
  std::vector<std::tuple<int64_t, base::Time, std::optional<base::Time>, std::string>> got;
  for (const auto& u : *lines) got.emplace_back(u.seq, u.at, u.end, u.text);
  const base::Time zero;
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, base::Time, std::optional<base::Time>, std::string>>{
                     {1, zero, zero.Add(2500ms), "Hello"},
                     {2, zero.Add(31s), zero.Add(33500ms), "We said [inaudible] twice."},
                     {3, zero.Add(33500ms), zero.Add(36s), "[MUSIC] Welcome back."}}));
  auto req = server.Requests()[0];
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "file");
  EXPECT_EQ(req.parts[0].filename, "audio.wav");
  EXPECT_EQ(req.parts[0].data.size(), wav.size());
  EXPECT_EQ(req.parts[1].name, "language");
  EXPECT_EQ(req.parts[1].data, "en");
  EXPECT_EQ(req.parts[2].name, "response_format");
  EXPECT_EQ(req.parts[2].data, "verbose_json");
  // Nothing but markers: no lines, not a failure (the refine says nothing was heard).
  server.Route("POST", "/inference",
               Reply::JSON(R"({"text":" [BLANK_AUDIO]","segments":[{"start":0,"end":30,"text":" [BLANK_AUDIO]"}]})"));
  auto none = engine.TranscribeFile(base::Background(), path.string(), {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  server.Route("POST", "/inference", Reply::JSON("{}", 503));
  auto err = engine.TranscribeFile(base::Background(), path.string(), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "whisper server: status 503");
  EXPECT_EQ(server.Requests()[2].FindPart("language"), nullptr);
  EXPECT_FALSE(engine.TranscribeFile(base::Background(), (dir / "missing.wav").string(), {}));
}

TEST(WhisperReachableTest, AnyAnswerCounts) {
  FakeServer server;
  EXPECT_TRUE(WhisperReachable(base::Background(), server.BaseURL() + "/nothing"));  // 404
  FakeServer dead;
  const std::string url = dead.BaseURL();
  dead.Stop();
  EXPECT_FALSE(WhisperReachable(base::Background(), url));
}

}  // namespace
}  // namespace parlox::stt
