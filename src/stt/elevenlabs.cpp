#include "stt/elevenlabs.h"

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <string_view>

#include <boost/beast/core/detail/base64.hpp>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"
#include "stt/cloud.h"
#include "stt/errors.h"

namespace parlox::stt {

namespace {

constexpr std::string_view kService = "ElevenLabs";
constexpr size_t kChunksPerMessage = 10;
constexpr size_t kMaxKeyterms = 100;
constexpr size_t kMaxKeytermBytes = 1000;
constexpr int kMaxMergeSteps = 32;

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kLanguages = {{
    {"en", "eng"}, {"vi", "vie"}, {"es", "spa"}, {"fr", "fra"}, {"de", "deu"}, {"it", "ita"},
    {"pt", "por"}, {"nl", "nld"}, {"ru", "rus"}, {"uk", "ukr"}, {"pl", "pol"}, {"tr", "tur"},
    {"ar", "ara"}, {"fa", "fas"}, {"hi", "hin"}, {"bn", "ben"}, {"th", "tha"}, {"id", "ind"},
    {"ms", "msa"}, {"zh", "zho"}, {"ja", "jpn"}, {"ko", "kor"},
}};

constexpr std::array<std::string_view, 14> kErrorTypes = {
    "error",
    "auth_error",
    "quota_exceeded",
    "rate_limited",
    "commit_throttled",
    "unaccepted_terms",
    "queue_overflow",
    "resource_exhausted",
    "session_time_limit_exceeded",
    "input_error",
    "invalid_request",
    "chunk_size_exceeded",
    "insufficient_audio_activity",
    "transcriber_error",
};

bool IsErrorType(std::string_view type) {
  return std::find(kErrorTypes.begin(), kErrorTypes.end(), type) != kErrorTypes.end();
}

// The error types that tell of a passing fault, one a new stream may not
// meet: throttling, a full queue, the service's own fault, a session at its
// time limit, a stream idle too long. The others (a refused key, no credit,
// terms not accepted, a bad request or audio it cannot take) would end a new
// stream alike.
constexpr std::array<std::string_view, 8> kPassingErrorTypes = {
    "error",
    "rate_limited",
    "resource_exhausted",
    "queue_overflow",
    "commit_throttled",
    "transcriber_error",
    "session_time_limit_exceeded",
    "insufficient_audio_activity",
};

bool PassingErrorType(std::string_view type) {
  return std::find(kPassingErrorTypes.begin(), kPassingErrorTypes.end(), type) != kPassingErrorTypes.end();
}

// The hint before a start failure's type.
std::string_view ErrorHint(std::string_view type) {
  if (type == "auth_error") return "ElevenLabs rejected the API key. ";
  if (type == "quota_exceeded") return "ElevenLabs says the account is out of credit. ";
  if (type == "rate_limited" || type == "resource_exhausted")
    return "ElevenLabs is limiting requests (too many at once). ";
  return "";
}

// Trimmed, non-empty terms while their bytes stay within 1000 (a term that
// does not fit is skipped, a later shorter one may), at most 100.
std::vector<std::string> Keyterms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  size_t bytes = 0;
  for (const auto& t : terms) {
    if (out.size() == kMaxKeyterms) break;
    const std::string_view trimmed = base::TrimSpace(t);
    if (trimmed.empty() || bytes + trimmed.size() > kMaxKeytermBytes) continue;
    bytes += trimmed.size();
    out.emplace_back(trimmed);
  }
  return out;
}

struct Word {
  std::string text;
  std::string type;
  double start = 0, end = 0;
  std::optional<std::string> speaker;
};

std::vector<Word> Words(const base::JSON& msg) {
  std::vector<Word> out;
  const base::JSON* words = base::JSONMember(msg, "words");
  if (!words || !words->is_array()) return out;
  for (const auto& w : *words) {
    if (!w.is_object()) continue;
    Word word{base::JSONString(w, "text"), base::JSONString(w, "type"), base::JSONNumber(w, "start"),
              base::JSONNumber(w, "end"), std::nullopt};
    if (const base::JSON* s = base::JSONMember(w, "speaker_id"); s && s->is_string())
      word.speaker = s->get<std::string>();
    out.push_back(std::move(word));
  }
  return out;
}

// "speaker_<n>" gives n + 1 in decimal; any other id is its own label; an
// n without a successor in int64 gives no label.
std::string SpeakerLabel(const std::string& id) {
  constexpr std::string_view kPrefix = "speaker_";
  if (!id.starts_with(kPrefix)) return id;
  int64_t n = 0;
  const char* first = id.data() + kPrefix.size();
  const auto [end, ec] = std::from_chars(first, id.data() + id.size(), n);
  if (ec == std::errc::result_out_of_range) return "";
  if (ec != std::errc() || end == first) return id;
  const auto next = PlusOne(n);
  return next ? std::to_string(*next) : "";
}

// Follows the speakers' merges, at most 32 steps.
std::string ResolveMerge(std::string id, const std::map<std::string, std::string>& merges) {
  for (int step = 0; step < kMaxMergeSteps; ++step) {
    const auto it = merges.find(id);
    if (it == merges.end()) break;
    id = it->second;
  }
  return id;
}

// Diarised words to one result per speaker run.
void SpeakerRuns(const std::vector<Word>& words, const std::map<std::string, std::string>& merges,
                 std::vector<Result>& out) {
  std::string run, speaker;
  double run_start = -1, run_end = 0;
  auto end_run = [&] {
    const std::string_view text = base::TrimSpace(run);
    if (!text.empty()) {
      Result r;
      r.text = std::string(text);
      r.speaker = SpeakerLabel(speaker);
      r.final = true;
      if (run_start >= 0) std::tie(r.start, r.end) = SecondsSpan(run_start, run_end);
      out.push_back(std::move(r));
    }
    run.clear();
    run_start = -1;
    run_end = 0;
  };
  for (const auto& w : words) {
    if (w.type == "audio_event") continue;
    if (w.type == "word" && w.speaker) {
      std::string resolved = ResolveMerge(*w.speaker, merges);
      if (resolved != speaker) {
        if (!base::TrimSpace(run).empty()) end_run();
        speaker = std::move(resolved);
      }
    }
    if (w.type == "word" && w.end > w.start) {
      if (run_start < 0) run_start = w.start;
      run_end = w.end;
    }
    run += w.text;
  }
  end_run();
}

std::string Base64(std::string_view data) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(data.size()), '\0');
  out.resize(b64::encode(out.data(), data.data(), data.size()));
  return out;
}

class ElevenLabsCodec final : public WsStreamCodec {
 public:
  explicit ElevenLabsCodec(const ElevenLabsSettings& settings)
      : hold_(settings.hold),
        tick_(settings.tick),
        final_wait_(settings.final_wait),
        settle_(settings.end_settle),
        forced_close_(settings.forced_close) {}

  // Ten chunks go as one message.
  base::Status SendAudio(ws::Conn& conn, const PCM& chunk) override {
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (++buffered_ < kChunksPerMessage) return base::Ok();
    return SendBuffer(conn, false);
  }

  // The rest with the final commit; then, once the reader has its
  // transcript (or after the final wait, which names what it had not
  // confirmed), the close frame; the connection is cut when the service has
  // not closed it soon after.
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)SendBuffer(conn, true);
    if (!link.WaitFinished(final_wait_)) link.GaveUp(final_wait_);
    (void)conn.WriteClose(1000, "");
    link.AwaitEnd(forced_close_);
  }
  // The close after our end answers our own close frame: the service has
  // finished only once the final commit's transcript came.
  bool FinishesByNormalClose() const override { return false; }

  Duration ReaderTick() const override { return tick_; }
  void OnTick(std::vector<Result>& out, WsStreamLink& link) override {
    ReleaseOld(out);
    CheckFinished(link);
  }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink& link) override {
    auto j = base::ParseJSON(msg.data);
    if (!j || !j->is_object()) return Step::kGoOn;
    const std::string type = base::JSONString(*j, "message_type");
    const std::optional<int64_t> segment = OptionalInt(base::JSONMember(*j, "segment_index"));
    if (IsErrorType(type)) {
      link.ServiceFailed("elevenlabs: " + type + ": " + base::JSONString(*j, "error"), !PassingErrorType(type));
    } else if (type == "committed_transcript" || type == "committed_transcript_with_timestamps") {
      const std::string raw = base::JSONString(*j, "text");
      if (const std::string_view text = base::TrimSpace(raw); !text.empty()) {
        // A commit carries no times: its words count as taking the audio sent so far.
        link.Confirmed(Duration(sent_ns_.load()));
        if (segment) {
          held_[*segment] = Held{std::string(text), base::Clock::now()};
        } else {
          out.push_back(Plain(std::string(text)));
        }
      }
      // After our final commit, the service's transcripts of it and of any
      // commit of its own before it come in order; once a moment passes
      // without another, it has finished.
      if (link.Closing()) last_commit_after_end_ = base::Clock::now();
    } else if (type == "diarized_transcript" && segment) {
      const auto it = held_.find(*segment);
      if (it == held_.end()) return Step::kGoOn;  // nothing held: dropped
      const size_t before = out.size();
      SpeakerRuns(Words(*j), merges_, out);
      if (out.size() == before) out.push_back(Plain(std::move(it->second.text)));
      held_.erase(it);
    } else if (type == "speakers_merged") {
      const std::string from = base::JSONString(*j, "from_speaker_id");
      if (!from.empty()) merges_[from] = base::JSONString(*j, "to_speaker_id");
    }
    ReleaseOld(out);
    CheckFinished(link);
    return Step::kGoOn;
  }

  void Flush(std::vector<Result>& out) override {
    for (auto& [segment, held] : held_) out.push_back(Plain(std::move(held.text)));
    held_.clear();
  }

  std::string_view Name() const override { return "elevenlabs"; }
  std::string SendErrorText(const base::Error& err) override { return "elevenlabs: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override {
    return "elevenlabs: connection closed: " + CloseReason(err);
  }

 private:
  struct Held {
    std::string text;
    base::Clock::time_point since;
  };

  static Result Plain(std::string text) {
    Result r;
    r.text = std::move(text);
    r.final = true;
    return r;
  }

  base::Status SendBuffer(ws::Conn& conn, bool commit) {
    std::string msg = R"({"message_type":"input_audio_chunk","audio_base_64":")";
    msg += Base64(buffer_);
    msg += commit ? R"(","commit":true,"sample_rate":16000})" : R"(","commit":false,"sample_rate":16000})";
    const Duration length = audio::Duration(buffer_.size());
    buffer_.clear();
    buffered_ = 0;
    // Counted before the write: the service may answer the audio before the write returns.
    sent_ns_.fetch_add(length.count());
    return conn.WriteText(msg);
  }

  void CheckFinished(WsStreamLink& link) {
    if (last_commit_after_end_ && base::Clock::now() - *last_commit_after_end_ >= settle_) {
      last_commit_after_end_.reset();
      link.Finished();
    }
  }

  // Delivers, without speaker or times, every commit held longer than the hold.
  void ReleaseOld(std::vector<Result>& out) {
    const auto now = base::Clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      if (now - it->second.since > hold_) {
        out.push_back(Plain(std::move(it->second.text)));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Duration hold_, tick_, final_wait_, settle_, forced_close_;
  // The sender's, and the audio it has sent so far (read by the reader).
  std::string buffer_;
  size_t buffered_ = 0;
  std::atomic<int64_t> sent_ns_{0};
  // The reader's: commits by segment index, and the speakers' merges.
  std::map<int64_t, Held> held_;
  std::map<std::string, std::string> merges_;
  std::optional<base::Clock::time_point> last_commit_after_end_;
};

// Batch words to lines: a new line at another speaker, or after a sentence
// end followed by a pause of more than 0.8 s.
std::vector<meeting::Utterance> GroupWords(const std::vector<Word>& words, const std::string& lang) {
  std::vector<meeting::Utterance> lines;
  std::string text, speaker;
  double start = 0, end = 0;
  bool open = false;
  auto emit = [&] {
    const std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) {
      meeting::Utterance u;
      u.seq = int64_t(lines.size()) + 1;
      u.at = ZeroTimePlus(start);
      u.end = ZeroTimePlus(end);
      u.text = std::string(trimmed);
      if (const std::string label = speaker.empty() ? "" : SpeakerLabel(speaker); !label.empty())
        u.speaker = "Speaker " + label;
      u.lang = lang;
      lines.push_back(std::move(u));
    }
    text.clear();
    open = false;
  };
  for (const auto& w : words) {
    if (w.type == "spacing") {
      if (open) text += w.text;
      continue;
    }
    if (w.type == "audio_event") continue;
    const std::string id = w.speaker.value_or("");
    if (open) {
      const std::string_view trimmed = base::TrimSpace(text);
      const bool sentence_end =
          !trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '?' || trimmed.back() == '!');
      if (id != speaker || (sentence_end && w.start - end > 0.8)) emit();
    }
    if (!open) {
      open = true;
      start = w.start;
      speaker = id;
    }
    text += w.text;
    end = w.end;
  }
  if (open) emit();
  return lines;
}

}  // namespace

std::string ElevenLabsLanguage(const std::string& code) {
  for (const auto& [two, three] : kLanguages)
    if (two == code) return std::string(three);
  return code;
}

std::string ISO6391(const std::string& code) {
  for (const auto& [two, three] : kLanguages)
    if (three == code) return std::string(two);
  return code;
}

std::shared_ptr<ElevenLabsEngine> NewElevenLabsEngine(std::string api_key) {
  return std::make_shared<ElevenLabsEngine>(ElevenLabsSettings{.api_key = std::move(api_key)});
}

base::Result<StreamQueues> ElevenLabsEngine::Stream(const base::Ctx& ctx, const Options& opts) {
  // The stream dials again with an engine value of its own: it may outlive this one.
  auto self = std::make_shared<ElevenLabsEngine>(settings_);
  return OpenWsStream(
      ctx, [self, opts](const base::Ctx& dial_ctx) { return self->Open(dial_ctx, opts); }, status_, settings_.stream);
}

base::Result<WsOpened> ElevenLabsEngine::Open(const base::Ctx& ctx, const Options& opts) const {
  QueryValues q = {
      {"model_id", "scribe_v3_live"}, {"audio_format", "pcm_16000"}, {"commit_strategy", "vad"}, {"diarize", "true"}};
  if (!opts.lang.empty() && !opts.two_way) q.emplace_back("language_code", ElevenLabsLanguage(opts.lang));
  for (auto& term : Keyterms(opts.context_terms)) q.emplace_back("keyterms", std::move(term));
  ws::DialOptions dial = settings_.dial;
  for (auto& h : KeyHeaders()) dial.headers.push_back(std::move(h));
  auto dialled = ws::Dial(ctx, settings_.stream_url + "?" + EncodeQuery(std::move(q)), dial);
  if (!dialled)
    return base::Fail(
        base::Wrapf(dialled.error(), "elevenlabs: connect: {}", HandshakeError(dialled.error(), kService)));
  std::shared_ptr<ws::Conn> conn = *dialled;
  auto started = AwaitStart(
      ctx, conn, settings_.start_limit,
      [](const ws::Message& msg) -> std::optional<base::Status> {
        auto j = base::ParseJSON(msg.data);
        if (!j || !j->is_object()) return std::nullopt;
        const std::string type = base::JSONString(*j, "message_type");
        if (type == "session_started") return base::Ok();
        if (IsErrorType(type))
          return base::Fail(base::Errorf("{}{}: {}", ErrorHint(type), type, base::JSONString(*j, "error")));
        return std::nullopt;
      },
      [](const base::Error& read_error) { return base::Errorf("session didn't start: {}", CloseReason(read_error)); });
  if (!started) {
    conn->Close();
    return base::Fail(base::Wrapf(started.error(), "elevenlabs: {}", started.error().Message()));
  }
  return WsOpened{conn, std::make_shared<ElevenLabsCodec>(settings_)};
}

base::Result<std::vector<meeting::Utterance>> ElevenLabsEngine::TranscribeFile(const base::Ctx& ctx,
                                                                               const std::string& path,
                                                                               const Options& opts) {
  PARLOX_TRY(CheckReadable(path));
  base::http::Request req{"POST", settings_.rest_url + "/speech-to-text", KeyHeaders()};
  using base::http::FormPart;
  req.form = {FormPart::Field("model_id", "scribe_v3"), FormPart::Field("diarize", "true"),
              FormPart::Field("timestamps_granularity", "word"), FormPart::Field("tag_audio_events", "false")};
  if (!opts.lang.empty() && !opts.two_way)
    req.form.push_back(FormPart::Field("language_code", ElevenLabsLanguage(opts.lang)));
  for (auto& term : Keyterms(opts.context_terms)) req.form.push_back(FormPart::Field("keyterms", std::move(term)));
  // The recording is streamed from disk, never held in memory whole.
  req.form.push_back(FormPart::File("file", base::fs::BaseName(path), path));
  const auto client =
      StallGuardedWork(settings_.http, settings_.stall_limit, JobLimit(settings_.job_limits, RecordingLength(path)));
  const auto resp = PARLOX_TRY(CloudDo(ctx, client, req, kMaxCloudAnswer, "elevenlabs", "transcription request"));
  if (resp.status != 200) return base::Fail(CloudStatusError(resp, "elevenlabs", kService));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "elevenlabs");
  const auto answer = PARLOX_TRY_WRAP(DecodeObject(resp.body), "elevenlabs: decode response");
  // Silence is an empty list of words; an answer without the list is no transcript.
  if (const base::JSON* words = base::JSONMember(answer, "words"); !words || !words->is_array())
    return base::Fail(NoTranscript("elevenlabs: the answer has no words"));
  return GroupWords(Words(answer), ISO6391(base::JSONString(answer, "language_code")));
}

base::Status ElevenLabsEngine::VerifyKey(const base::Ctx& ctx) const {
  // The answer is the key's user, with its subscription.
  return VerifyKeyGet(ctx, settings_.http, settings_.rest_url + "/user", KeyHeaders(), kService, "subscription");
}

}  // namespace parlox::stt
