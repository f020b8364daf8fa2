/*
 * Drives the Soniox batch engine against a fake HTTP server. A recording is uploaded and a
 * transcription job is created, then its status is polled until done, the transcript is fetched,
 * and the job and the file are deleted. The fixture swaps the engine's sleep for a hook that
 * records each pause and returns at once, so the tests check how long the pauses are and how they
 * grow, cap and follow Retry-After without waiting. Other tests cover which failures delete what,
 * how tokens become lines, the clean-up of stale items across listing pages, and the engine's
 * defaults.
 */
#include "stt/soniox_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/poll_script.h"
#include "support/temp_dir.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testing::CommonPollCases;
using testing::ExpectPollEnd;
using testing::PollCase;
using testing::PollScript;
using testing::Throttled;

// Each test gets a fresh fake server, a temporary directory holding a 5000-byte file, and an
// engine built on the server's URL whose pauses are recorded in sleeps_.
class SonioxAsyncTest : public ::testing::Test {
 protected:
  FakeServer server_;
  test::TempDir base_dir_{"soniox-async"};
  // The directory's name reappears as the job's client reference, parlox- followed by it, in both
  // the upload and the create request.
  std::filesystem::path dir_ = base_dir_ / "3f9a0c1d2e4b5a6f";
  std::filesystem::path wav_ = dir_ / "audio.wav";
  // Every pause the engine asked for, in order; the hook appends to it under mu_.
  std::vector<Duration> sleeps_;
  std::mutex mu_;
  std::shared_ptr<SonioxAsyncEngine> engine_;

  void SetUp() override {
    std::filesystem::create_directories(dir_);
    // These bytes have no audio header of this program's format, so the recording length comes
    // from the size: 5000 bytes count as 2.5 s, which the case where the limit grows with the
    // recording relies on.
    std::ofstream(wav_, std::ios::binary) << std::string(5000, 'w');
    engine_ = NewSonioxAsyncEngine("sk-async", server_.BaseURL(), {[this](SonioxAsyncEngine& e) {
                                     // The hook never waits: it records the pause and fails only
                                     // when the context is already done, so a cancelled job still
                                     // ends with the context's error.
                                     e.sleep_with_context = [this](const base::Ctx& ctx, Duration d) -> base::Status {
                                       std::lock_guard l(mu_);
                                       sleeps_.push_back(d);
                                       if (ctx->Done()) return base::Fail(*ctx->Err());
                                       return base::Ok();
                                     };
                                   }});
  }

  // Routes every step of a successful job; the status route answers the given statuses one per
  // poll, in order, and every DELETE under /v1 succeeds.
  void HappyRoutes(std::vector<std::string> statuses, std::string transcript) {
    server_.Route("POST", "/v1/files", Reply::JSON(R"({"id":"file-1","filename":"audio.wav"})", 201));
    server_.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":"tr-1","status":"queued"})", 201));
    std::vector<Reply> polls;
    for (const auto& s : statuses) polls.push_back(Reply::JSON(R"({"id":"tr-1","status":")" + s + R"("})"));
    server_.RouteSequence("GET", "/v1/transcriptions/tr-1", polls);
    server_.Route("GET", "/v1/transcriptions/tr-1/transcript", Reply::JSON(std::move(transcript)));
    server_.Route("DELETE", "/v1/*", Reply::Text("", 204));
  }

  // Method and target of each recorded request, in order; the target carries the query string.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(SonioxAsyncTest, UploadCreatePollFetchDeleteSequence) {
  // The third token is a translation: it carries translation_status and the target language, and
  // ends up as the line's translated text instead of joining its words; spk_1 becomes Speaker 1.
  HappyRoutes({"queued", "processing", "completed"},
              R"({"tokens":[{"text":"Hello","speaker":"spk_1","language":"en","start_ms":0,"end_ms":500},)"
              R"({"text":" there.","speaker":"spk_1","language":"en","start_ms":500,"end_ms":900},)"
              R"({"text":"Xin chào.","translation_status":"translation","language":"vi","start_ms":0,"end_ms":900}]})");
  // translate_to asks for a one-way translation, title becomes the context's topic and
  // context_terms its terms; lang is the only language hint.
  Options opts{.lang = "en", .translate_to = "vi", .title = "Weekly sync", .context_terms = {"Parlox", "Ann"}};
  auto lines = engine_->TranscribeFile(base::Background(), wav_.string(), opts);
  ASSERT_TRUE(lines) << lines.error().Message();
  // The job is deleted before the file, and both only after the transcript is fetched.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST /v1/files", "POST /v1/transcriptions",
                                               "GET /v1/transcriptions/tr-1", "GET /v1/transcriptions/tr-1",
                                               "GET /v1/transcriptions/tr-1", "GET /v1/transcriptions/tr-1/transcript",
                                               "DELETE /v1/transcriptions/tr-1", "DELETE /v1/files/file-1"}));
  // Three polls, two pauses: the poll interval starts at 1 s and grows by half each time, 1 s ×
  // 1.5 = 1.5 s.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{1s, 1500ms}));
  auto reqs = server_.Requests();
  // The API key goes as a bearer token on every request, the deletes included.
  for (const auto& r : reqs) EXPECT_EQ(r.Header("authorization"), "Bearer sk-async");
  // The upload is multipart: the recording under the field file with its own file name, then the
  // client reference.
  ASSERT_EQ(reqs[0].parts.size(), 2u);
  EXPECT_EQ(reqs[0].parts[0].name, "file");
  EXPECT_EQ(reqs[0].parts[0].filename, "audio.wav");
  EXPECT_EQ(reqs[0].parts[0].data, std::string(5000, 'w'));
  EXPECT_EQ(reqs[0].parts[1].name, "client_reference_id");
  EXPECT_EQ(reqs[0].parts[1].data, "parlox-3f9a0c1d2e4b5a6f");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  // Members come in a fixed order, so the body is compared as one whole string.
  EXPECT_EQ(reqs[1].body,
            R"({"model":"stt-async-v5","file_id":"file-1","language_hints":["en"],"enable_speaker_diarization":true,)"
            R"("enable_language_identification":true,"translation":{"type":"one_way","target_language":"vi"},)"
            R"("context":{"general":[{"key":"topic","value":"Weekly sync"}],"terms":["Parlox","Ann"]},)"
            R"("client_reference_id":"parlox-3f9a0c1d2e4b5a6f"})");
  // Both word tokens fall into one line with one speaker; its times run from the first token's
  // start to the last one's end, counted from the zero time.
  ASSERT_EQ(lines->size(), 1u);
  const auto& u = (*lines)[0];
  EXPECT_EQ(u.seq, 1);
  EXPECT_EQ(u.speaker, "Speaker 1");
  EXPECT_EQ(u.text, "Hello there.");
  EXPECT_EQ(u.translated, "Xin chào.");
  EXPECT_EQ(u.lang, "en");
  EXPECT_EQ(u.at, base::Time());
  EXPECT_EQ(u.end, base::Time().Add(900ms));
}

// Each optional member of the create request appears only when its option is set: language hints
// list lang and then language_b, two_way sends both languages instead of a target, and context
// holds general only for a title and terms only for context terms.
TEST_F(SonioxAsyncTest, CreateRequestOptionalMembers) {
  struct Case {
    Options opts;
    std::string want_middle;  // between the diarization flags and client_reference_id
    std::string hints;
  } cases[] = {
      {Options{}, "", ""},
      {Options{.lang = "en", .language_b = "vi", .two_way = true},
       R"("translation":{"type":"two_way","language_a":"en","language_b":"vi"},)", R"("language_hints":["en","vi"],)"},
      {Options{.title = "T"}, R"("context":{"general":[{"key":"topic","value":"T"}]},)", ""},
      {Options{.language_b = "vi", .context_terms = {"x"}}, R"("context":{"terms":["x"]},)",
       R"("language_hints":["vi"],)"},
  };
  // A 200 answer is accepted as well as a 201.
  server_.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":"t"})"));
  for (const auto& c : cases) {
    // Cleared for each case, so Requests()[0] is this case's create request.
    server_.ClearRequests();
    // Called directly with a file id and a client reference; it returns the job id from the
    // answer.
    auto id = engine_->CreateTranscription(base::Background(), "f", "parlox-x", c.opts);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "t");
    EXPECT_EQ(server_.Requests()[0].body,
              R"({"model":"stt-async-v5","file_id":"f",)" + c.hints +
                  R"("enable_speaker_diarization":true,"enable_language_identification":true,)" + c.want_middle +
                  R"("client_reference_id":"parlox-x"})");
  }
}

// The clean-up deletes only what was made: nothing when the upload fails, the file when the create
// fails, and the job and then the file once a job exists. Routes pile up across the cases, so a
// later case relies on routes an earlier one set, and the order of the cases matters.
TEST_F(SonioxAsyncTest, FailuresAndWhatIsDeleted) {
  struct Case {
    std::string name;
    std::function<void()> routes;
    std::string err;
    std::vector<std::string> deletes;
  } cases[] = {
      {"upload rejected",
       [&] { server_.Route("POST", "/v1/files", Reply::JSON("{}", 401)); },
       "Soniox rejected the API key. Check it in Settings \u2192 Transcription.",
       {}},
      {"create fails",
       [&] {
         // This upload route stays in place for every case below.
         server_.Route("POST", "/v1/files", Reply::JSON(R"({"id":"f9"})"));
         server_.Route("POST", "/v1/transcriptions", Reply::JSON("{}", 500));
       },
       "soniox: unexpected status 500",
       {"DELETE /v1/files/f9"}},
      {"job fails",
       [&] {
         server_.Route("POST", "/v1/files", Reply::JSON(R"({"id":"f9"})"));
         server_.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":"t9"})"));
         // An error status without error_type gives the generic text, so the message ends in
         // transcription failed: transcription failed.
         server_.Route("GET", "/v1/transcriptions/t9", Reply::JSON(R"({"status":"error"})"));
       },
       "soniox: transcription failed: transcription failed",
       {"DELETE /v1/transcriptions/t9", "DELETE /v1/files/f9"}},
      {"job fails with type",
       [&] {
         // Only the status route changes; the upload and create routes of the case above still
         // answer.
         server_.Route("GET", "/v1/transcriptions/t9", Reply::JSON(R"({"status":"error","error_type":"bad_audio"})"));
       },
       "soniox: transcription failed: bad_audio",
       {"DELETE /v1/transcriptions/t9", "DELETE /v1/files/f9"}},
      {"fetch fails",
       [&] {
         // error_type and error_message are passed over when the status is completed; the failure
         // comes from the transcript, which is not JSON.
         server_.Route("GET", "/v1/transcriptions/t9",
                       Reply::JSON(R"({"status":"completed","error_type":"x","error_message":"y"})"));
         server_.Route("GET", "/v1/transcriptions/t9/transcript", Reply::JSON("{not json"));
       },
       "soniox: decode response: ",
       {"DELETE /v1/transcriptions/t9", "DELETE /v1/files/f9"}},
  };
  // One DELETE route serves every case.
  server_.Route("DELETE", "/v1/*", Reply::Text("", 204));
  for (auto& c : cases) {
    server_.ClearRequests();
    c.routes();
    auto r = engine_->TranscribeFile(base::Background(), wav_.string(), {});
    ASSERT_FALSE(r) << c.name;
    // Compared by prefix, since the decode error goes on with the parser's own text.
    EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name;
    std::vector<std::string> dels;
    // rfind at position 0 tests for a DELETE prefix.
    for (const auto& call : Calls())
      if (call.rfind("DELETE", 0) == 0) dels.push_back(call);
    EXPECT_EQ(dels, c.deletes) << c.name;
  }
  // A missing recording fails with an open audio error even though the routes left from the cases
  // above are still in place.
  auto missing = engine_->TranscribeFile(base::Background(), (dir_ / "none.wav").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open audio: ", 0), 0u);
}

// A cancel during a pause ends the job with a cancellation error, yet the job and the file are
// still each deleted once.
TEST_F(SonioxAsyncTest, CancelledPollStillDeletes) {
  HappyRoutes({"processing"}, "{}");
  auto ctx = base::WithCancel(base::Background());
  // Cancels the job's context inside the pause and fails with the error of the context the engine
  // passed in.
  engine_->sleep_with_context = [ctx](const base::Ctx& c, Duration) -> base::Status {
    ctx->Cancel();
    return base::Fail(*c->Err());
  };
  auto r = engine_->TranscribeFile(ctx, wav_.string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "soniox: context canceled");
  // The soniox prefix is added without losing the error's cancelled kind.
  EXPECT_TRUE(base::IsError(r.error(), base::kErrCanceled));
  EXPECT_EQ(server_.Count("DELETE", "/v1/transcriptions/tr-1"), 1u);
  EXPECT_EQ(server_.Count("DELETE", "/v1/files/file-1"), 1u);
}

// Six answers that are not completed, unknown statuses included, give six pauses that grow by half
// each time: 1000, 1500, 2250 and 3375 ms, then 5062.5 ms capped to poll_max 5 s, then 5 s again.
TEST_F(SonioxAsyncTest, PollWaitsGrowToTheCap) {
  HappyRoutes({"a", "b", "c", "d", "e", "f", "completed"}, R"({"tokens":[]})");
  auto lines = engine_->TranscribeFile(base::Background(), wav_.string(), {});
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(sleeps_, (std::vector<Duration>{1000ms, 1500ms, 2250ms, 3375ms, 5000ms, 5000ms}));
}

// The pauses of a throttled poll: without Retry-After, twice the last one
// from the poll interval on, up to the longest pause; with it, what it asks
// but never less than the poll interval.
TEST_F(SonioxAsyncTest, ThrottledPollPauses) {
  // The sequence below replaces the status route that HappyRoutes set.
  HappyRoutes({"completed"}, R"({"tokens":[]})");
  const Reply bare = Throttled(std::nullopt);
  // Traced: the five bare 429s wait 1, 2, 4 and 8 s, then 16 s cut to longest_pause 10 s;
  // processing waits the 1 s interval; Retry-After 0 waits the interval, grown to 1.5 s by then;
  // Retry-After 3 waits 3 s; completed ends the polling.
  server_.RouteSequence("GET", "/v1/transcriptions/tr-1",
                        {bare, bare, bare, bare, bare, Reply::JSON(R"({"id":"tr-1","status":"processing"})"),
                         Throttled("0"), Throttled("3"), Reply::JSON(R"({"id":"tr-1","status":"completed"})")});
  // Lowered so that the fifth doubling already reaches the cap.
  engine_->job_limits.longest_pause = 10s;
  auto lines = engine_->TranscribeFile(base::Background(), wav_.string(), {});
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(sleeps_, (std::vector<Duration>{1s, 2s, 4s, 8s, 10s, 1s, 1500ms, 3s}));
}

// A Retry-After given as an HTTP date, in the IMF-fixdate form or either
// obsolete one, is waited until; one already past waits the poll interval;
// text that is neither a number nor a date counts as no Retry-After (the
// pause that doubles); a date past the job's limit ends the job at once.
TEST_F(SonioxAsyncTest, RetryAfterDatesAreWaitedUntil) {
  // The date `ahead` seconds from now in the format of strftime.
  const auto date = [](int64_t ahead, const char* format) {
    // Whole seconds from the real clock, shifted by ahead, which may be negative for a date
    // already past.
    const time_t t = time(nullptr) + ahead;
    tm utc{};
    // gmtime_r gives UTC, since HTTP dates are in GMT.
    gmtime_r(&t, &utc);
    char buf[64];
    strftime(buf, sizeof buf, format, &utc);
    return std::string(buf);
  };
  constexpr const char* kIMF = "%a, %d %b %Y %H:%M:%S GMT";
  constexpr const char* kRFC850 = "%A, %d-%b-%y %H:%M:%S GMT";
  // %e pads a one-digit day with a space, as the asctime form does.
  constexpr const char* kAsctime = "%a %b %e %H:%M:%S %Y";
  const Reply running = Reply::JSON(R"({"id":"tr-1","status":"processing"})");
  HappyRoutes({"completed"}, R"({"tokens":[]})");
  // Nine answers give eight pauses: the three dates; 1 s after running; 1.5 s for the past date;
  // 1.5 s after running again; 2.25 s for soon, which counts as no Retry-After and starts the
  // doubling from the interval; and 4.5 s for in a minute.
  server_.RouteSequence("GET", "/v1/transcriptions/tr-1",
                        {Throttled(date(30, kIMF)), Throttled(date(40, kRFC850)), Throttled(date(50, kAsctime)),
                         running, Throttled(date(-30, kIMF)), running, Throttled("soon"), Throttled("in a minute"),
                         Reply::JSON(R"({"id":"tr-1","status":"completed"})")});
  // The 30, 40 and 50 s dates are still waited out in full, so longest_pause bounds only the
  // pauses that double.
  engine_->job_limits.longest_pause = 10s;
  auto lines = engine_->TranscribeFile(base::Background(), wav_.string(), {});
  ASSERT_TRUE(lines) << lines.error().Message();
  // Eight pauses for nine answers, the last being completed.
  ASSERT_EQ(sleeps_.size(), 8u);
  const Duration until[] = {30s, 40s, 50s};
  for (size_t i = 0; i < 3; ++i) {
    // The dates hold whole seconds and some time passes before the engine reads them, so each wait
    // is checked within 2 s below its date.
    EXPECT_GT(sleeps_[i], until[i] - 2s) << "the wait for date " << i;
    EXPECT_LE(sleeps_[i], until[i]) << "the wait for date " << i;
  }
  EXPECT_EQ(std::vector<Duration>(sleeps_.begin() + 3, sleeps_.end()),
            (std::vector<Duration>{1s, 1500ms, 1500ms, 2250ms, 4500ms}))
      << "the poll interval after a running answer and a past date; then a pause that doubles";

  // A date past the job's limit.
  sleeps_.clear();
  // A limit of exactly 1 min that the recording does not grow.
  engine_->job_limits.base = 1min;
  engine_->job_limits.per_recording = 0;
  // The date is two hours ahead; read a moment later it is just under that, hence 1 h 59 min in
  // the message.
  server_.RouteSequence("GET", "/v1/transcriptions/tr-1",
                        {Throttled(date(7200, kIMF)), Reply::JSON(R"({"id":"tr-1","status":"completed"})")});
  auto late = engine_->TranscribeFile(base::Background(), wav_.string(), {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(
      late.error().Message().starts_with("soniox: the service asks to wait 1 h 59 min before the next poll, "
                                         "past the job's limit of 1 min"))
      << late.error().Message();
  // Once the asked wait is past the limit, the job ends before any pause.
  EXPECT_TRUE(sleeps_.empty());
}

// Runs the shared poll cases and Soniox's own through the real SleepContext, so limits and pauses
// take real time, each case on a job of its own.
TEST_F(SonioxAsyncTest, PollingEndsWithinALimitThatFitsTheRecording) {
  const Reply processing = Reply::JSON(R"({"id":"tr-1","status":"processing"})");
  const Reply completed = Reply::JSON(R"({"id":"tr-1","status":"completed"})");
  std::vector<PollCase> cases =
      CommonPollCases({"soniox", processing, completed, Reply::JSON(R"({"status":"paused"})")});
  // The 350 ms limit is 100 ms + 0.1 × 2.5 s of recording. In the last case the unreadable answers
  // never come three in a row, since processing breaks the run, so the job completes after six
  // polls.
  cases.insert(
      cases.end(),
      {
          // The recording here is 5000 bytes of another format, taken as 2.5 s.
          {"the limit grows with the recording",
           {processing},
           {.base = 100ms, .per_recording = 0.1},
           "soniox: the transcription job did not finish within 350 ms"},
          {"no job at all",
           {Reply::JSON("{}")},
           {.base = 1min},
           "soniox: the job's status could not be read (3 answers in a row; the last: the answer has no status)",
           3},
          {"an answer that is not an object",
           {Reply::JSON(R"(["completed"])")},
           {.base = 1min},
           "soniox: the job's status could not be read (3 answers in a row; the last: not a JSON object)",
           3},
          {"unreadable answers between readable ones",
           {Reply::JSON("{}"), Reply::JSON("{}"), processing, Reply::JSON(R"({"status":null})"), Reply::JSON("{}"),
            completed},
           {.base = 1min},
           "",
           6},
      });
  // From here on the pauses really sleep.
  engine_->sleep_with_context = SleepContext;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal start and max keep the interval fixed; a case's own poll replaces the 5 ms default.
    engine_->poll_start = engine_->poll_max = c.poll.count() > 0 ? c.poll : Duration(5ms);
    // A job of its own for each case: a poll that the case before gave up on may be recorded late.
    const std::string job = "tr-" + std::to_string(++n);
    server_.ClearRequests();
    server_.Route("POST", "/v1/files", Reply::JSON(R"({"id":"file-1"})", 201));
    server_.Route("POST", "/v1/transcriptions", Reply::JSON(R"({"id":")" + job + R"("})", 201));
    // Answers this case's polls in order with the last one repeating, up to kPollCap.
    server_.Route("GET", "/v1/transcriptions/" + job, PollScript(c.polls));
    server_.Route("GET", "/v1/transcriptions/" + job + "/transcript",
                  Reply::JSON(R"({"tokens":[{"text":"Hi","start_ms":0,"end_ms":500}]})"));
    server_.Route("DELETE", "/v1/*", Reply::Text("", 204));
    // The whole limits struct is replaced, so any field a case leaves out takes its default.
    engine_->job_limits = c.limits;
    auto lines = engine_->TranscribeFile(base::Background(), wav_.string(), {});
    ExpectPollEnd(c, lines);
    // A zero in polls_made or most_polls means that count is not checked.
    if (c.polls_made) {
      EXPECT_EQ(server_.Count("GET", "/v1/transcriptions/" + job), c.polls_made);
    }
    if (c.most_polls) {
      EXPECT_LE(server_.Count("GET", "/v1/transcriptions/" + job), c.most_polls);
    }
    EXPECT_EQ(server_.Count("DELETE", "/v1/transcriptions/" + job), 1u) << "the job is deleted on every way out";
    EXPECT_EQ(server_.Count("DELETE", "/v1/files/file-1"), 1u);
  }
}

// Grouping rules, traced: a translation before any line is dropped; a gap of up to 1200 ms keeps
// the line and one of 1201 ms starts a new one; a line ends after ?; a translation token goes to
// the line it follows; <end> adds no text; a change of speaker starts a line.
TEST(SonioxGroupTokensTest, Lines) {
  // Builds a token with its second field set to true; status and lang stay empty unless given.
  auto tok = [](std::string text, std::string spk, int s, int e, std::string status = "", std::string lang = "") {
    return SonioxToken{std::move(text), true, std::move(spk), std::move(status), std::move(lang), s, e};
  };
  std::vector<SonioxToken> toks = {
      tok("Early", "", 0, 0, "translation"),  // dropped: no line yet
      tok("Hi", "spk_2", 0, 100, "", "en"),
      tok(" there", "", 100, 200, "", "en"),
      tok(" again", "", 1400, 1500, "", "vi"),  // 1200 ms gap: same line
      tok(" late", "", 2701, 2800, "", "vi"),   // 1201 ms gap: new line
      tok("?", "", 2800, 2800),
      tok("Dịch", "", 0, 0, "translation"),  // joins the line it follows
      tok("Next", "", 2800, 2900),           // after "?": new line
      tok("<end>", "", 0, 0),
      tok("Who", "1", 3000, 3100),  // speaker change
  };
  auto lines = GroupTokens(toks);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "Hi there again");
  EXPECT_EQ(lines[0].speaker, "Speaker 2");
  EXPECT_EQ(lines[0].at, base::Time());
  EXPECT_EQ(lines[0].end, base::Time().Add(1500ms));
  // The line's language stays en even though its last token is vi.
  EXPECT_EQ(lines[0].lang, "en");
  EXPECT_EQ(lines[1].text, "late?");
  EXPECT_EQ(lines[1].translated, "Dịch");
  EXPECT_EQ(lines[1].seq, 2);
  EXPECT_EQ(lines[2].text, "Next");
  // The speaker is not carried over when a new line's first token has none.
  EXPECT_EQ(lines[2].speaker, "");
  EXPECT_EQ(lines[3].speaker, "Speaker 1");
  EXPECT_EQ(lines[3].seq, 4);
  EXPECT_EQ(lines[3].source, "");
  // A token whose start equals its end gives a line with no end time.
  auto single = GroupTokens({tok("x", "", 500, 500)});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FALSE(single[0].end.has_value());
}

// Only items whose client reference starts with parlox- and that were created more than an hour
// before now are deleted: edge, exactly an hour old, stays, as do foreign and the files whose
// reference is empty or belongs to another program. Each page's deletions come before the next
// page is listed, and the cursor is percent-encoded so its & and / stay inside the cursor
// parameter.
TEST(SonioxCleanupTest, DeletesOnlyOwnItemsOlderThanAnHourAcrossPages) {
  FakeServer server;
  // The engine's clock is pinned to this time below.
  const auto now = base::Time::ParseRFC3339("2026-03-01T12:00:00Z").value();
  server.Route("GET", "/v1/transcriptions", [](const RecordedRequest& r) {
    if (r.Query("cursor").empty())
      return Reply::JSON(R"({"transcriptions":[)"
                         R"({"id":"old","client_reference_id":"parlox-a","created_at":"2026-03-01T10:00:00Z"},)"
                         R"({"id":"edge","client_reference_id":"parlox-b","created_at":"2026-03-01T11:00:00Z"},)"
                         R"({"id":"foreign","client_reference_id":"other","created_at":"2026-01-01T00:00:00Z"}],)"
                         R"("next_page_cursor":"c1&limit=1/x"})");
    return Reply::JSON(
        R"({"transcriptions":[{"id":"old2","client_reference_id":"parlox-c","created_at":"2026-02-01T00:00:00Z"}],"next_page_cursor":""})");
  });
  server.Route(
      "GET", "/v1/files",
      Reply::JSON(
          R"({"files":[)"
          R"({"id":"f1","filename":"parlox-x.wav","client_reference_id":"","created_at":"2026-03-01T09:00:00Z"},)"
          R"({"id":"f2","filename":"mine.wav","client_reference_id":"","created_at":"2026-03-01T09:00:00Z"},)"
          R"({"id":"f3","filename":"a.wav","client_reference_id":"parlox-q","created_at":"2026-03-01T11:30:00Z"},)"
          R"({"id":"f4","filename":"parlox-y.wav","client_reference_id":"otherapp-7","created_at":"2026-03-01T09:00:00Z"},)"
          R"({"id":"f5","filename":"audio.wav","client_reference_id":"parlox-z","created_at":"2026-03-01T09:00:00Z"}]})"));
  server.Route("DELETE", "/v1/*", Reply::Text("", 500));  // failures are ignored
  auto e = NewSonioxAsyncEngine("k", server.BaseURL(),
                                {[now](SonioxAsyncEngine& engine) { engine.now = [now] { return now; }; }});
  ASSERT_TRUE(e->CleanupStale(base::Background()));
  std::vector<std::string> calls;
  for (const auto& r : server.Requests()) calls.push_back(r.method + " " + r.target);
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /v1/transcriptions?limit=1000", "DELETE /v1/transcriptions/old",
                                             "GET /v1/transcriptions?limit=1000&cursor=c1%26limit%3D1%2Fx",
                                             "DELETE /v1/transcriptions/old2", "GET /v1/files?limit=1000",
                                             "DELETE /v1/files/f5"}))
      << "a file is known as ours by its reference alone, never by its name";
  auto second_page = server.Requests("GET", "/v1/transcriptions")[1];
  // The fake server decodes the query back to the cursor exactly as it was sent.
  EXPECT_EQ(second_page.Query("cursor"), "c1&limit=1/x");
  EXPECT_EQ(second_page.Query("limit"), "1000");

  server.Route("GET", "/v1/transcriptions", Reply::JSON("{}", 401));
  server.ClearRequests();
  auto err = e->CleanupStale(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(server.Count("GET", "/v1/files"), 0u) << "a failed listing ends the clean-up";
}

// The transcription cursors go c1, c2, then back to c1, and the files cursor is same each time; a
// cursor already seen ends each listing, so three transcription pages and two file pages are read
// and the cap of 40 listings is never reached.
TEST(SonioxCleanupTest, ACursorThatRepeatsEndsTheListing) {
  FakeServer server;
  const auto now = base::Time::ParseRFC3339("2026-03-01T12:00:00Z").value();
  auto page = [](const std::string& key, const std::string& id, const std::string& next) {
    return Reply::JSON(
        R"({")" + key + R"(":[{"id":")" + id +
        R"(","client_reference_id":"parlox-a","created_at":"2026-03-01T10:00:00Z"}],"next_page_cursor":")" + next +
        R"("})");
  };
  // Each listing is cut off with a failure after a few dozen pages, so that one
  // that would go round for ever ends.
  auto transcriptions = std::make_shared<std::atomic<int>>(0);
  server.Route("GET", "/v1/transcriptions", [page, transcriptions](const RecordedRequest& r) {
    // Past 40 listings the fake fails, which would make CleanupStale fail instead of going round
    // for ever.
    if ((*transcriptions)++ >= 40) return Reply::JSON("{}", 500);
    const std::string cursor = r.Query("cursor");
    if (cursor.empty()) return page("transcriptions", "t0", "c1");
    if (cursor == "c1") return page("transcriptions", "t1", "c2");
    return page("transcriptions", "t2", "c1");  // back to a page already listed
  });
  auto files = std::make_shared<std::atomic<int>>(0);
  server.Route("GET", "/v1/files", [page, files](const RecordedRequest& r) {
    if ((*files)++ >= 40) return Reply::JSON("{}", 500);
    return page("files", r.Query("cursor").empty() ? "f0" : "f1", "same");  // the same cursor again and again
  });
  server.Route("DELETE", "/v1/*", Reply::Text("", 204));
  auto e = NewSonioxAsyncEngine("k", server.BaseURL(),
                                {[now](SonioxAsyncEngine& engine) { engine.now = [now] { return now; }; }});
  auto st = e->CleanupStale(base::Background());
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> calls;
  for (const auto& r : server.Requests()) calls.push_back(r.method + " " + r.target);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"GET /v1/transcriptions?limit=1000", "DELETE /v1/transcriptions/t0",
                                      "GET /v1/transcriptions?limit=1000&cursor=c1", "DELETE /v1/transcriptions/t1",
                                      "GET /v1/transcriptions?limit=1000&cursor=c2", "DELETE /v1/transcriptions/t2",
                                      "GET /v1/files?limit=1000", "DELETE /v1/files/f0",
                                      "GET /v1/files?limit=1000&cursor=same", "DELETE /v1/files/f1"}));
}

// An empty base URL falls back to the default, and an option changes only the field it sets.
TEST(SonioxAsyncDefaultsTest, DefaultsAndAdjustments) {
  auto e = NewSonioxAsyncEngine("k", "");
  EXPECT_EQ(e->base_url, kSonioxAsyncDefaultBase);
  EXPECT_EQ(e->poll_start, 1s);
  EXPECT_EQ(e->poll_max, 5s);
  auto f = NewSonioxAsyncEngine("k", "", {[](SonioxAsyncEngine& x) { x.poll_start = 2s; }});
  EXPECT_EQ(f->poll_start, 2s);
  EXPECT_EQ(f->base_url, kSonioxAsyncDefaultBase);
  auto ctx = base::WithCancel(base::Background());
  ctx->Cancel();
  // A context that is already cancelled fails the sleep with the cancelled kind, although 10 s was
  // asked.
  auto st = SleepContext(ctx, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsError(st.error(), base::kErrCanceled));
  EXPECT_TRUE(SleepContext(base::Background(), 1ms));
}

}  // namespace
}  // namespace parlox::stt
