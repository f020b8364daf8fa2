/*
 * Talks to Speechmatics in two modes. Live: Open dials the WebSocket, sends StartRecognition built
 * by LiveTranscription, and waits for RecognitionStarted. It then hands the connection with a
 * SpeechmaticsCodec to the shared stream code, which sends audio, ticks and feeds messages to the
 * codec. The codec gathers pieces into a Line and flushes it on a speaker change, a sentence end,
 * idleness or the end of the transcript. Batch: TranscribeFile uploads the recording as a job,
 * polls it until done, fetches the json-v2 transcript and groups its pieces with Utterances, while
 * a scope guard deletes the job on every way out. VerifyKey tests the key by listing one job.
 */
#include "stt/speechmatics.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/unicode.h"
#include "stt/cloud.h"
#include "stt/errors.h"

namespace parlox::stt {

namespace {

constexpr std::string_view kService = "Speechmatics";
constexpr size_t kMaxVocabulary = 1000;
// Limit on the body of the job-creation answer: 1 << 20 bytes, 1 MiB.
constexpr size_t kMaxJobAnswer = 1u << 20;

// The context terms trimmed, empty ones skipped, at most 1000, as vocabulary entries.
base::JSON Vocabulary(const std::vector<std::string>& terms) {
  base::JSON out = base::JSON::array();
  for (const auto& t : terms) {
    // The cap counts only kept entries, so blank terms do not use up places.
    if (out.size() == kMaxVocabulary) break;
    const std::string_view trimmed = base::TrimSpace(t);
    // Entries carry the trimmed text: "  Parlox " is sent as {"content": "Parlox"}.
    if (!trimmed.empty()) out.push_back({{"content", trimmed}});
  }
  return out;
}

base::JSON LiveTranscription(const Options& opts) {
  base::JSON c = base::JSON::object();
  // With no language, or a two-way session, the multilingual config is used, and it sends no
  // vocabulary. A single language adds the enhanced operating point, max_delay and the vocabulary.
  if (opts.lang.empty() || opts.two_way) {
    c["language"] = "multi";
    c["model"] = "melia-1";
    // Partials are off in both branches; the codec handles only AddTranscript.
    c["enable_partials"] = false;
    c["diarization"] = "speaker";
    return c;
  }
  c["language"] = opts.lang;
  c["operating_point"] = "enhanced";
  c["enable_partials"] = false;
  c["max_delay"] = 2;
  c["diarization"] = "speaker";
  if (auto vocab = Vocabulary(opts.context_terms); !vocab.empty()) c["additional_vocab"] = std::move(vocab);
  return c;
}

// An "Error" message's text: a hint by type, the type, ": " and the reason, trimmed.
std::string ErrorText(const base::JSON& msg) {
  const std::string type = base::JSONString(msg, "type");
  std::string hint;
  if (type == "not_authorised") {
    hint = "Speechmatics rejected the API key. ";
  } else if (type == "quota_exceeded") {
    hint = "Speechmatics says the account is out of quota. ";
  } else if (type == "invalid_language") {
    hint = "Speechmatics doesn't support this language live. ";
  }
  // Type "foo" with reason "bar" gives "foo: bar"; a known type is preceded by its hint. Only
  // surrounding whitespace is trimmed, so an empty reason leaves "foo:".
  return std::string(base::TrimSpace(hint + type + ": " + base::JSONString(msg, "reason")));
}

// Whether an error type tells of a passing fault, one a new stream may not
// meet: the service's own fault, its buffers, a session at its time limit or
// idle too long. The others (a refused key, no funds or quota, a request or
// audio it cannot take) would end a new stream alike.
bool PassingErrorType(std::string_view type) {
  static constexpr std::string_view kPassing[] = {"job_error",     "buffer_error",    "timelimit_exceeded",
                                                  "unknown_error", "session_timeout", "idle_timeout"};
  // Types outside this list count as lasting: the codec then passes true as ServiceFailed's second
  // argument.
  return std::find(std::begin(kPassing), std::end(kPassing), type) != std::end(kPassing);
}

// One recognised piece of a transcript: a word or a punctuation mark.
struct Piece {
  std::string type;
  double start = 0, end = 0;
  std::string attaches_to;
  bool is_eos = false;
  std::string content, speaker, language;
};

Piece PieceFromJSON(const base::JSON& j) {
  Piece p;
  p.type = base::JSONString(j, "type");
  p.start = base::JSONNumber(j, "start_time");
  p.end = base::JSONNumber(j, "end_time");
  p.attaches_to = base::JSONString(j, "attaches_to");
  p.is_eos = base::JSONBool(j, "is_eos");
  // Only the first alternative is read; a piece without one keeps empty content, which Line::Add
  // ignores.
  if (const base::JSON* alts = base::JSONMember(j, "alternatives");
      alts && alts->is_array() && !alts->empty() && (*alts)[0].is_object()) {
    const base::JSON& first = (*alts)[0];
    p.content = base::JSONString(first, "content");
    p.speaker = base::JSONString(first, "speaker");
    if (p.speaker == "UU") p.speaker.clear();  // the service's mark for an unidentified speaker
    p.language = base::JSONString(first, "language");
  }
  return p;
}

std::vector<Piece> Pieces(const base::JSON& msg) {
  std::vector<Piece> out;
  if (const base::JSON* results = base::JSONMember(msg, "results"); results && results->is_array()) {
    for (const auto& r : *results)
      if (r.is_object()) out.push_back(PieceFromJSON(r));
  }
  return out;
}

// "S1" gives "1"; an empty speaker an empty label.
std::string SpeakerLabel(const std::string& speaker) { return speaker.starts_with("S") ? speaker.substr(1) : speaker; }

// A line being assembled from pieces.
struct Line {
  std::string text;
  // Set after a piece that attaches to the next, so that piece is joined without a space.
  bool no_space = false;
  std::string speaker;
  double start = 0, end = 0;
  std::string lang;
  bool has_words = false;

  // "Hello" then a "," attaching to the previous piece gives "Hello,". The start comes from the
  // first non-empty piece, the end from the last, and the language from the first piece that has
  // one.
  void Add(const Piece& p) {
    // An empty piece changes nothing, not even the line's times.
    if (p.content.empty()) return;
    const bool attaches_back = p.attaches_to == "previous" || p.attaches_to == "both";
    if (!text.empty() && !no_space && !attaches_back) text += ' ';
    text += p.content;
    no_space = p.attaches_to == "next" || p.attaches_to == "both";
    if (!has_words) {
      start = p.start;
      has_words = true;
    }
    end = p.end;
    if (lang.empty()) lang = p.language;
  }
};

class SpeechmaticsCodec final : public WsStreamCodec {
 public:
  explicit SpeechmaticsCodec(const SpeechmaticsSettings& settings)
      : idle_flush_(settings.idle_flush), tick_(settings.tick), end_wait_(settings.end_wait) {}

  base::Status SendAudio(ws::Conn& conn, const PCM& chunk) override {
    auto st = WsStreamCodec::SendAudio(conn, chunk);
    // Only chunks that were sent are counted; the count goes out as last_seq_no in EndOfStream.
    if (st) ++frames_sent_;
    return st;
  }
  // The service sends its last transcripts, then EndOfTranscript; one that
  // does not within the end wait is cut off.
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)conn.WriteText(base::DumpJSON({{"message", "EndOfStream"}, {"last_seq_no", frames_sent_}}));
    // The stream is cut after end_wait_ unless EndOfTranscript ends it first.
    link.AwaitEnd(end_wait_);
  }

  Duration ReaderTick() const override { return tick_; }
  void OnTick(std::vector<Result>& out, WsStreamLink&) override {
    // A line with words and no new piece for more than idle_flush_ is emitted. Since this check
    // runs each tick_, a line can wait up to idle_flush_ plus tick_.
    if (line_.has_words && base::Clock::now() - last_activity_ > idle_flush_) Flush(out);
  }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink& link) override {
    auto j = base::ParseJSON(msg.data);
    // Messages that are not JSON objects are ignored.
    if (!j || !j->is_object()) return Step::kGoOn;
    const std::string type = base::JSONString(*j, "message");
    if (type == "AddTranscript") {
      // The transcript is final up to its end, words or none (AudioAdded
      // only says that the audio arrived).
      if (const base::JSON* meta = base::JSONMember(*j, "metadata"); meta && meta->is_object()) {
        // end_time is in seconds; only a positive value is reported to the link as confirmed.
        if (const double to = base::JSONNumber(*meta, "end_time"); to > 0) link.Confirmed(SecondsDuration(to));
      }
      for (const auto& p : Pieces(*j)) {
        // A speaker change flushes before the new piece is added; pieces without a speaker keep
        // the current one.
        if (!p.speaker.empty() && line_.has_words && p.speaker != line_.speaker) Flush(out);
        if (!p.speaker.empty()) line_.speaker = p.speaker;
        line_.Add(p);
        last_activity_ = base::Clock::now();
        // An end-of-sentence piece closes the line, so each live line ends at its first sentence
        // end.
        if (p.is_eos) Flush(out);
      }
    } else if (type == "EndOfTranscript") {
      Flush(out);
      return Step::kEnd;
    } else if (type == "Error") {
      // The error does not end this step; the link decides what follows from it.
      link.ServiceFailed("speechmatics: " + ErrorText(*j), !PassingErrorType(base::JSONString(*j, "type")));
    }
    return Step::kGoOn;
  }

  void Flush(std::vector<Result>& out) override {
    const std::string_view text = base::TrimSpace(line_.text);
    // A blank line emits nothing, but it is still reset below.
    if (!text.empty()) {
      Result r;
      r.text = std::string(text);
      r.speaker = SpeakerLabel(line_.speaker);
      r.final = true;
      // SecondsSpan turns the line's seconds into the result's start and end.
      std::tie(r.start, r.end) = SecondsSpan(line_.start, line_.end);
      out.push_back(std::move(r));
    }
    line_ = Line{};
  }

  std::string_view Name() const override { return "speechmatics"; }
  std::string SendErrorText(const base::Error& err) override { return "speechmatics: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override {
    return "speechmatics: connection closed: " + CloseReason(err);
  }

 private:
  const Duration idle_flush_, tick_, end_wait_;
  int64_t frames_sent_ = 0;  // the sender's
  Line line_;                // the reader's, with the time of its last result
  // Set at construction, but it is read only once a line has words, and each added piece refreshes
  // it.
  base::Clock::time_point last_activity_ = base::Clock::now();
};

// Batch pieces to lines: a new line at another speaker's word, or at a word
// more than 0.8 s after a sentence end.
std::vector<meeting::Utterance> Utterances(const std::vector<Piece>& pieces) {
  std::vector<meeting::Utterance> lines;
  Line line;
  // Set by an end-of-sentence piece and cleared only by the next word. For example, after an end
  // at 10.0 s a word at 10.9 s opens a new line, while one at 10.5 s joins the old one.
  bool sentence_end = false;
  auto emit = [&] {
    const std::string_view text = base::TrimSpace(line.text);
    if (!text.empty()) {
      meeting::Utterance u;
      // Blank lines are skipped without using a number, so seq is the 1-based position among
      // emitted lines.
      u.seq = int64_t(lines.size()) + 1;
      u.at = ZeroTimePlus(line.start);
      u.end = ZeroTimePlus(line.end);
      u.text = std::string(text);
      // The label is added only for a known speaker: "S2" gives "Speaker 2".
      if (!line.speaker.empty()) u.speaker = "Speaker " + SpeakerLabel(line.speaker);
      u.lang = line.lang;
      lines.push_back(std::move(u));
    }
    line = Line{};
  };
  for (const auto& p : pieces) {
    const bool word = p.type == "word";
    // Only words can open a new line; punctuation always joins the current one.
    if (line.has_words && word &&
        ((!p.speaker.empty() && p.speaker != line.speaker) || (sentence_end && p.start - line.end > 0.8)))
      emit();
    if (word) sentence_end = false;
    // The speaker is taken from pieces only until the line has words; after that, a different
    // speaker emits the line first.
    if (!p.speaker.empty() && !line.has_words) line.speaker = p.speaker;
    line.Add(p);
    if (p.is_eos) sentence_end = true;
  }
  emit();
  return lines;
}

}  // namespace

std::shared_ptr<SpeechmaticsEngine> NewSpeechmaticsEngine(std::string api_key) {
  // Every other setting keeps its default.
  return std::make_shared<SpeechmaticsEngine>(SpeechmaticsSettings{.api_key = std::move(api_key)});
}

base::Result<StreamQueues> SpeechmaticsEngine::Stream(const base::Ctx& ctx, const Options& opts) {
  // The stream dials again with an engine value of its own: it may outlive this one.
  auto self = std::make_shared<SpeechmaticsEngine>(settings_);
  return OpenWsStream(
      ctx, [self, opts](const base::Ctx& dial_ctx) { return self->Open(dial_ctx, opts); }, status_, settings_.stream);
}

base::Result<WsOpened> SpeechmaticsEngine::Open(const base::Ctx& ctx, const Options& opts) const {
  // A copy per dial, so the auth headers are not added to settings_ again on each redial.
  ws::DialOptions dial = settings_.dial;
  for (auto& h : AuthHeaders()) dial.headers.push_back(std::move(h));
  auto dialled = ws::Dial(ctx, settings_.stream_url, dial);
  if (!dialled)
    return base::Fail(
        base::Wrapf(dialled.error(), "speechmatics: connect: {}", HandshakeError(dialled.error(), kService)));
  std::shared_ptr<ws::Conn> conn = *dialled;
  // Every return before the Dismiss below closes the connection.
  base::ScopeGuard close_on_failure([&] { conn->Close(); });
  // The audio is declared as raw 16-bit little-endian PCM at 16000 Hz.
  const base::JSON start = {{"message", "StartRecognition"},
                            {"audio_format", {{"type", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", 16000}}},
                            {"transcription_config", LiveTranscription(opts)}};
  PARLOX_TRY_WRAP(conn->WriteText(base::DumpJSON(start)), "speechmatics: start");
  // Messages other than RecognitionStarted and Error return nullopt and are ignored while waiting.
  const base::Status started = AwaitStart(
      ctx, conn, settings_.start_limit,
      [](const ws::Message& msg) -> std::optional<base::Status> {
        auto j = base::ParseJSON(msg.data);
        if (!j || !j->is_object()) return std::nullopt;
        const std::string type = base::JSONString(*j, "message");
        if (type == "RecognitionStarted") return base::Ok();
        if (type == "Error") return base::Fail(base::Error::New(ErrorText(*j)));
        return std::nullopt;
      },
      [](const base::Error& read_error) {
        const auto* info = base::AsError<ws::CloseInfo>(read_error);
        // A close with code 4001 is reported as a refused key; any other read failure as
        // recognition not starting.
        if (info && info->code == 4001)
          return base::Errorf("Speechmatics rejected the API key ({})", CloseReason(read_error));
        return base::Errorf("recognition didn't start: {}", CloseReason(read_error));
      });
  PARLOX_TRY_WRAP(started, "speechmatics");
  close_on_failure.Dismiss();
  // Each connection gets a new codec, so every redial starts with an empty line and a zero frame
  // count.
  return WsOpened{conn, std::make_shared<SpeechmaticsCodec>(settings_)};
}

base::Result<std::string> SpeechmaticsEngine::CreateJob(const base::Ctx& ctx, const std::string& path,
                                                        const std::string& config) const {
  // Checked before the request, so an unreadable recording fails without contacting the service.
  PARLOX_TRY(CheckReadable(path));
  base::http::Request req{"POST", settings_.batch_url + "/jobs", AuthHeaders()};
  req.form.push_back(base::http::FormPart::Field("config", config));
  // The recording is streamed from disk, never held in memory whole.
  req.form.push_back(base::http::FormPart::File("data_file", base::fs::BaseName(path), path));
  const auto resp = PARLOX_TRY(CloudDo(ctx, BatchClient(), req, kMaxJobAnswer, "speechmatics", "upload"));
  // Only 200 and 201 accept the job's creation.
  if (resp.status != 200 && resp.status != 201) return base::Fail(CloudStatusError(resp, "speechmatics", kService));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "speechmatics");
  auto j = base::ParseJSON(resp.body);
  // A body that is not an object or lacks an id gives an empty id, and the error shows the
  // answer's text.
  std::string id = j && j->is_object() ? base::JSONString(*j, "id") : "";
  if (id.empty()) return base::Fail(base::Errorf("speechmatics: no job id in {}", base::http::AnswerText(resp)));
  return id;
}

base::Result<base::http::Response> SpeechmaticsEngine::Get(const base::Ctx& ctx, const std::string& path,
                                                           std::string_view what) const {
  base::http::Request req{"GET", settings_.batch_url + path, AuthHeaders()};
  return CloudDo(ctx, BatchClient(), req, kMaxCloudAnswer, "speechmatics", what);
}

base::Result<base::JSON> SpeechmaticsEngine::GetJSON(const base::Ctx& ctx, const std::string& path,
                                                     std::string_view what) const {
  const auto resp = PARLOX_TRY(Get(ctx, path, what));
  // Only 200 is accepted here; DecodeObject then requires a JSON object.
  if (resp.status != 200) return base::Fail(CloudStatusError(resp, "speechmatics", kService));
  return DecodeObject(resp, kService);
}

base::Result<std::vector<meeting::Utterance>> SpeechmaticsEngine::TranscribeFile(const base::Ctx& ctx,
                                                                                 const std::string& path,
                                                                                 const Options& opts) {
  // "auto" is asked when no language is set or the session is two-way.
  base::JSON transcription = {{"language", !opts.lang.empty() && !opts.two_way ? opts.lang : "auto"},
                              {"operating_point", "enhanced"},
                              {"diarization", "speaker"}};
  if (auto vocab = Vocabulary(opts.context_terms); !vocab.empty()) transcription["additional_vocab"] = std::move(vocab);
  const base::JSON config = {{"type", "transcription"}, {"transcription_config", transcription}};
  const auto id = PARLOX_TRY(CreateJob(ctx, path, base::DumpJSON(config)));
  // The service's id is one path segment, whatever it holds.
  const std::string job_path = "/jobs/" + base::http::QueryEscape(id);
  // From here on every way out deletes the job, under a limit of its own.
  const base::ScopeGuard delete_job([&] {
    // force=true is added to the job's path; the answer is ignored and the request is bounded by
    // delete_limit.
    base::http::Request del{"DELETE", settings_.batch_url + job_path + "?force=true", AuthHeaders()};
    (void)base::http::Client(BatchClient())
        .Do(base::WithTimeout(base::Background(), settings_.delete_limit), del, kMaxKeyCheckBody);
  });
  // The recording's length goes to the poll with the job limits.
  JobPoll poll(ctx, settings_.job_limits, RecordingLength(path), "speechmatics");
  PARLOX_TRY(AwaitJob(poll, job_path));
  // The transcript is the job's too: fetched within its limit, a throttled fetch asked again.
  const auto fetched = PARLOX_TRY(
      poll.Get([&](const base::Ctx& c) { return Get(c, job_path + "/transcript?format=json-v2", "transcript fetch"); },
               settings_.poll));
  if (fetched.status != 200) return base::Fail(CloudStatusError(fetched, "speechmatics", kService));
  PARLOX_TRY_WRAP(base::http::NotAPage(fetched, kService), "speechmatics");
  const auto transcript = PARLOX_TRY(DecodeObject(fetched.body));
  // Silence is an empty list of results; a transcript without the list is none.
  if (const base::JSON* results = base::JSONMember(transcript, "results"); !results || !results->is_array())
    return base::Fail(NoTranscript("speechmatics: the transcript has no results"));
  return Utterances(Pieces(transcript));
}

base::Status SpeechmaticsEngine::AwaitJob(JobPoll& poll, const std::string& job_path) const {
  for (;;) {
    const auto resp =
        PARLOX_TRY(poll.Get([&](const base::Ctx& c) { return Get(c, job_path, "status poll"); }, settings_.poll));
    if (resp.status != 200) return base::Fail(CloudStatusError(resp, "speechmatics", kService));
    const auto status = DecodeObject(resp, kService);
    const base::JSON* job = status ? base::JSONMember(*status, "job") : nullptr;
    const std::string state = job && job->is_object() ? base::JSONString(*job, "status") : "";
    if (state == "done") return base::Ok();
    // These end states fail with the first error's message when the job lists one.
    if (state == "deleted" || state == "expired" || state == "rejected") {
      // A non-empty state implies job points to an object, so this dereference follows from the
      // check above.
      const base::JSON* errors = base::JSONMember(*job, "errors");
      if (errors && errors->is_array() && !errors->empty() && (*errors)[0].is_object())
        return base::Fail(base::Errorf("speechmatics: job {}: {}", state, base::JSONString((*errors)[0], "message")));
      return base::Fail(base::Errorf("speechmatics: job {}", state));
    }
    // Any other status is a step of a running job; an answer without one is counted.
    if (!status) {
      PARLOX_TRY(poll.Unreadable(status.error().Message()));
    } else if (!job || !job->is_object()) {
      PARLOX_TRY(poll.Unreadable("the answer has no job"));
    } else if (state.empty()) {
      PARLOX_TRY(poll.Unreadable("the job has no status"));
    } else {
      poll.Readable();
    }
    PARLOX_TRY(poll.Wait(settings_.poll));
  }
}

base::Status SpeechmaticsEngine::VerifyKey(const base::Ctx& ctx) const {
  // The answer must be the jobs list: anything else (a network's sign-in
  // page, JSON without the list) does not accept the key.
  const auto answer = Get(ctx, "/jobs?limit=1", "key check");
  // CheckDocumented requires the "jobs" member, so a 200 with any other body does not accept the
  // key.
  if (answer && answer->status == 200) return CheckDocumented(*answer, kService, "jobs");
  const base::Error err = answer ? CloudStatusError(*answer, "speechmatics", kService) : answer.error();
  std::string_view text = err.Message();
  // The prefix is dropped from the message, so "speechmatics: X" reads "X", while the original
  // error stays wrapped beneath.
  if (constexpr std::string_view kPrefix = "speechmatics: "; text.starts_with(kPrefix))
    text.remove_prefix(kPrefix.size());
  return base::Fail(base::Wrapf(err, "{}", text));
}

}  // namespace parlox::stt
