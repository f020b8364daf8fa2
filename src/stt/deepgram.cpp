/*
 * Live and batch transcription through Deepgram. For a live stream, Open dials the WebSocket with
 * the settings in its query and gives each connection a fresh DeepgramCodec. The codec sends audio
 * and keep-alives and gathers final words and transcripts from "Results" messages. Flush turns
 * those held words into results on speech_final, on UtteranceEnd and at stream end. An "Error"
 * message ends the stream, and PassingError decides whether the fault may pass. TranscribeFile
 * posts a recording to the REST listen endpoint and turns its utterances into lines, and VerifyKey
 * lists the key's projects.
 */
#include "stt/deepgram.h"

#include <algorithm>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/number.h"
#include "base/unicode.h"
#include "stt/cloud.h"
#include "stt/errors.h"

namespace parlox::stt {

namespace {

constexpr std::string_view kService = "Deepgram";
constexpr size_t kMaxKeyterms = 50;

// Each term with commas made blanks and trimmed; empty ones skipped; at most 50.
void AddKeyterms(QueryValues& q, const std::vector<std::string>& terms) {
  size_t added = 0;
  for (const auto& term : terms) {
    // The cap is checked before a term is looked at, and skipped blank terms are not counted, so
    // up to 50 non-empty terms go out even when blank ones come first.
    if (added == kMaxKeyterms) break;
    std::string t = term;
    // A term's commas become spaces before trimming, so " a,b " is sent as "a b" and a term of
    // only commas and blanks is skipped.
    std::replace(t.begin(), t.end(), ',', ' ');
    const std::string_view trimmed = base::TrimSpace(t);
    if (trimmed.empty()) continue;
    q.emplace_back("keyterm", std::string(trimmed));
    ++added;
  }
}

// One word of a final result: the plain word, its punctuated form (preferred when runs are built),
// its times in seconds, and a speaker number only when the message carried one.
struct Word {
  std::string word;
  std::string punctuated;
  double start = 0;
  double end = 0;
  std::optional<int64_t> speaker;
};

Word WordFromJSON(const base::JSON& j) {
  Word w;
  w.word = base::JSONString(j, "word");
  w.punctuated = base::JSONString(j, "punctuated_word");
  w.start = base::JSONNumber(j, "start");
  w.end = base::JSONNumber(j, "end");
  w.speaker = OptionalInt(base::JSONMember(j, "speaker"));
  return w;
}

// The speaker number plus one in decimal; empty when that has no value in int64.
std::string RunLabel(int64_t speaker) {
  // For example, speaker 0 is labelled "1" and speaker 2 is labelled "3".
  const auto n = PlusOne(speaker);
  return n ? std::to_string(*n) : "";
}

// The pending words and transcripts of a stream as results: one unlabelled
// result when no word carries a speaker, else one per speaker run.
void Utterances(const std::vector<Word>& words, const std::vector<std::string>& transcripts, std::vector<Result>& out) {
  // With no transcripts there is nothing to report, even if words are held.
  if (transcripts.empty()) return;
  // The choice is made once for all held words: a single word with a speaker switches the whole
  // batch to speaker runs.
  const bool any_speaker = std::any_of(words.begin(), words.end(), [](const Word& w) { return w.speaker; });
  if (!any_speaker) {
    std::string joined;
    for (const auto& t : transcripts) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    const std::string_view text = base::TrimSpace(joined);
    if (text.empty()) return;
    Result r;
    r.text = std::string(text);
    r.final = true;
    // The span runs from the first word's start to the last word's end; with no words, the result
    // keeps its default times.
    if (!words.empty()) std::tie(r.start, r.end) = SecondsSpan(words.front().start, words.back().end);
    out.push_back(std::move(r));
    return;
  }
  // Words before the first word with a speaker stay under -1 and end up labelled by RunLabel(-1).
  int64_t current = -1;
  std::string run;
  double run_start = 0, run_end = 0;
  auto end_run = [&] {
    const std::string_view text = base::TrimSpace(run);
    if (!text.empty()) {
      Result r;
      r.text = std::string(text);
      r.speaker = RunLabel(current);
      r.final = true;
      std::tie(r.start, r.end) = SecondsSpan(run_start, run_end);
      out.push_back(std::move(r));
    }
    run.clear();
  };
  for (const auto& w : words) {
    // A word without a speaker joins the current run. For example, speakers 0, 0, none, 1 give two
    // runs: three words for 0 and one for 1.
    const int64_t speaker = w.speaker.value_or(current);
    // A run ends only when the speaker changes and the run already holds text.
    if (speaker != current && !run.empty()) end_run();
    if (run.empty()) run_start = w.start;
    run_end = w.end;
    current = speaker;
    if (!run.empty()) run += ' ';
    run += w.punctuated.empty() ? w.word : w.punctuated;
  }
  // The last run is still open after the loop and is emitted here.
  end_run();
}

// Whether the words of an "Error" message tell of a passing fault, one a new
// stream may not meet: a network or timeout fault ("NET-0001"), throttling
// or a fault of the service's own (a status 408, 429 or 5xx, or words that
// say so). Anything else (a refused key, no credit, audio it cannot take,
// "DATA-0000") would end a new stream alike.
bool PassingError(const base::JSON& j) {
  std::string said;
  // The three fields are joined with spaces and lowercased, so a match may come from any of them.
  for (const char* key : {"variant", "message", "description"}) said += base::JSONString(j, key) + " ";
  const std::string lower = base::ASCIILower(said);
  if (lower.find("net-") != std::string::npos) return true;
  static constexpr std::string_view kPassing[] = {"timeout",    "timed out",   "too many requests", "rate limit",
                                                  "overloaded", "unavailable", "internal error",    "try again"};
  for (const auto words : kPassing)
    if (lower.find(words) != std::string::npos) return true;
  // A status code among the words, as three digits standing alone.
  for (size_t i = 0; i + 3 <= lower.size(); ++i) {
    auto digit = [&](size_t at) { return lower[at] >= '0' && lower[at] <= '9'; };
    // The digits must not touch other digits, so "error 503" counts but "15030" does not.
    const bool alone = (i == 0 || !digit(i - 1)) && (i + 3 == lower.size() || !digit(i + 3));
    if (!alone) continue;
    if (auto n = base::ParseInt64(std::string_view(lower).substr(i, 3)); n && PassingStatus(*n)) return true;
  }
  return false;
}

// A codec lives for one connection. The reader fills words_ and transcripts_, and Flush empties
// them.
class DeepgramCodec final : public WsStreamCodec {
 public:
  explicit DeepgramCodec(const DeepgramSettings& settings)
      : keep_alive_(settings.keep_alive), end_wait_(settings.end_wait) {}

  base::Status SendAudio(ws::Conn& conn, const PCM& chunk) override {
    auto st = WsStreamCodec::SendAudio(conn, chunk);
    // Only a successful send resets the keep-alive clock, so after failed sends keep-alives still
    // go out.
    if (st) last_audio_ = base::Clock::now();
    return st;
  }
  // The sender is ticked at the keep-alive interval. With 5 s, audio last sent at t=0 brings a
  // keep-alive at the tick at 5 s or later.
  Duration SenderTick() const override { return keep_alive_; }
  void OnSenderTick(ws::Conn& conn) override {
    // A failed keep-alive write is ignored here.
    if (base::Clock::now() - last_audio_ >= keep_alive_) (void)conn.WriteText(R"({"type":"KeepAlive"})");
  }
  // The service sends its last results and closes; one that does not is cut
  // off after the end wait, so that the words it left held are flushed.
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)conn.WriteText(R"({"type":"CloseStream"})");
    link.AwaitEnd(end_wait_);
  }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink& link) override {
    auto j = base::ParseJSON(msg.data);
    // A message that is not a JSON object is skipped, and the stream goes on.
    if (!j || !j->is_object()) return Step::kGoOn;
    const std::string type = base::JSONString(*j, "type");
    if (type == "Results") {
      OnResults(*j, out, link);
    } else if (type == "UtteranceEnd") {
      Flush(out);
    } else if (type == "Error") {
      std::string text = base::JSONString(*j, "description");
      // The description is preferred, and the message is used when the description is empty.
      if (text.empty()) text = base::JSONString(*j, "message");
      // The flag passed is true only when PassingError finds no sign of a passing fault.
      link.ServiceFailed("deepgram: " + text, !PassingError(*j));
    }
    return Step::kGoOn;
  }

  // Held words become results, and both lists are cleared so no word is reported twice.
  void Flush(std::vector<Result>& out) override {
    Utterances(words_, transcripts_, out);
    words_.clear();
    transcripts_.clear();
  }

  std::string_view Name() const override { return "deepgram"; }
  std::string SendErrorText(const base::Error& err) override { return "deepgram: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override {
    return "deepgram: connection closed: " + CloseReason(err);
  }

 private:
  void OnResults(const base::JSON& j, std::vector<Result>& out, WsStreamLink& link) {
    const base::JSON* alts = nullptr;
    if (const base::JSON* channel = base::JSONMember(j, "channel"); channel && channel->is_object())
      alts = base::JSONMember(*channel, "alternatives");
    // Only final results with a first alternative are kept; interim results add nothing.
    if (base::JSONBool(j, "is_final") && alts && alts->is_array() && !alts->empty() && (*alts)[0].is_object()) {
      const base::JSON& first = (*alts)[0];
      const std::string transcript = base::JSONString(first, "transcript");
      // A blank transcript skips its words as well, so words are held only alongside a transcript.
      if (!base::TrimSpace(transcript).empty()) {
        if (const base::JSON* ws = base::JSONMember(first, "words"); ws && ws->is_array()) {
          for (const auto& w : *ws)
            if (w.is_object()) words_.push_back(WordFromJSON(w));
        }
        transcripts_.push_back(transcript);
      }
    }
    // A final result covers its stretch of the audio, words or none.
    if (base::JSONBool(j, "is_final")) {
      // For example, start 12.5 and duration 2.0 confirm the audio up to 14.5 s.
      const double start = base::JSONNumber(j, "start"), duration = base::JSONNumber(j, "duration");
      if (start >= 0 && duration > 0) link.Confirmed(SecondsDuration(start + duration));
    }
    // The flush comes after this message's words are stored, so they are included.
    if (base::JSONBool(j, "speech_final")) Flush(out);
  }

  const Duration keep_alive_, end_wait_;
  // The clock starts when the codec is built, so with no audio the first keep-alive follows one
  // interval after connecting.
  base::Clock::time_point last_audio_ = base::Clock::now();
  std::vector<Word> words_;
  std::vector<std::string> transcripts_;
};

// The media type of a recording by its extension.
std::string MediaType(const std::string& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".wav", "audio/wav"},  {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"}, {".flac", "audio/flac"}, {".webm", "audio/webm"}, {".mp4", "video/mp4"},
  };
  // The extension is lowercased, so "TALK.WAV" maps to audio/wav; unknown extensions fall back to
  // a generic binary type.
  const std::string ext = base::ASCIILower(base::fs::Extension(path));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace

std::shared_ptr<DeepgramEngine> NewDeepgramEngine(std::string api_key) {
  // Only the key is set; every other setting keeps its default.
  return std::make_shared<DeepgramEngine>(DeepgramSettings{.api_key = std::move(api_key)});
}

base::Result<StreamQueues> DeepgramEngine::Stream(const base::Ctx& ctx, const Options& opts) {
  // The stream dials again with an engine value of its own: it may outlive this one.
  auto self = std::make_shared<DeepgramEngine>(settings_);
  return OpenWsStream(
      ctx, [self, opts](const base::Ctx& dial_ctx) { return self->Open(dial_ctx, opts); }, status_, settings_.stream);
}

base::Result<WsOpened> DeepgramEngine::Open(const base::Ctx& ctx, const Options& opts) const {
  // "multi" is asked for when no language is given or the talk is two-way. linear16, 16000 and 1
  // channel describe the PCM that is sent.
  QueryValues q = {
      {"model", "nova-3"},         {"language", opts.lang.empty() || opts.two_way ? "multi" : opts.lang},
      {"encoding", "linear16"},    {"sample_rate", "16000"},
      {"channels", "1"},           {"punctuate", "true"},
      {"smart_format", "true"},    {"diarize", "true"},
      {"interim_results", "true"}, {"utterance_end_ms", "1000"},
      {"endpointing", "300"},      {"mip_opt_out", "true"},
  };
  AddKeyterms(q, opts.context_terms);
  ws::DialOptions dial = settings_.dial;
  // The headers are added to a copy, so settings_ keeps no key headers between dials.
  for (auto& h : AuthHeaders()) dial.headers.push_back(std::move(h));
  auto conn = ws::Dial(ctx, settings_.stream_url + "?" + EncodeQuery(std::move(q)), dial);
  if (!conn)
    return base::Fail(base::Wrapf(conn.error(), "deepgram: connect: {}", HandshakeError(conn.error(), kService)));
  // A new codec per connection means held words never cross into a redialled connection.
  return WsOpened{*conn, std::make_shared<DeepgramCodec>(settings_)};
}

base::Result<std::vector<meeting::Utterance>> DeepgramEngine::TranscribeFile(const base::Ctx& ctx,
                                                                             const std::string& path,
                                                                             const Options& opts) {
  // The file is checked before any request is built.
  PARLOX_TRY(CheckReadable(path));
  QueryValues q = {{"model", "nova-3"}, {"punctuate", "true"},  {"smart_format", "true"},
                   {"diarize", "true"}, {"utterances", "true"}, {"mip_opt_out", "true"}};
  // A known language is sent only for one-way talk; otherwise the service is asked to detect it.
  if (!opts.lang.empty() && !opts.two_way) {
    q.emplace_back("language", opts.lang);
  } else {
    q.emplace_back("detect_language", "true");
  }
  AddKeyterms(q, opts.context_terms);
  base::http::Request req{"POST", settings_.rest_url + "/listen?" + EncodeQuery(std::move(q)), AuthHeaders()};
  req.headers.emplace_back("Content-Type", MediaType(path));
  req.body_file = path;
  const auto client =
      StallGuardedWork(settings_.http, settings_.stall_limit, JobLimit(settings_.job_limits, RecordingLength(path)));
  const auto resp = PARLOX_TRY(CloudDo(ctx, client, req, kMaxCloudAnswer, "deepgram", "transcription request"));
  if (resp.status != 200) return base::Fail(CloudStatusError(resp, "deepgram", kService));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "deepgram");
  const auto answer = PARLOX_TRY_WRAP(DecodeObject(resp.body), "deepgram: decode response");
  // Silence is an empty list of utterances; an answer without the list is no transcript.
  const base::JSON* results = base::JSONMember(answer, "results");
  const base::JSON* utterances = results && results->is_object() ? base::JSONMember(*results, "utterances") : nullptr;
  if (!utterances || !utterances->is_array()) return base::Fail(NoTranscript("deepgram: the answer has no utterances"));
  // The language comes from the first channel only, is empty when absent, and is given to every
  // line.
  std::string lang;
  if (const base::JSON* channels = base::JSONMember(*results, "channels");
      channels && channels->is_array() && !channels->empty() && (*channels)[0].is_object())
    lang = base::JSONString((*channels)[0], "detected_language");
  return UtteranceLines(utterances, "transcript", [&lang](const base::JSON&) { return lang; });
}

base::Status DeepgramEngine::VerifyKey(const base::Ctx& ctx) const {
  // The answer lists the projects the key may see.
  return VerifyKeyGet(ctx, settings_.http, settings_.rest_url + "/projects", AuthHeaders(), kService, "projects");
}

}  // namespace parlox::stt
