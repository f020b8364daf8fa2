#include "stt/soniox.h"

#include <limits>
#include <optional>

namespace parlox::stt {

SonioxToken SonioxToken::FromJSON(const base::JSON& j) {
  SonioxToken t;
  t.text = base::JSONString(j, "text");
  t.is_final = base::JSONBool(j, "is_final");
  t.speaker = base::JSONString(j, "speaker");
  t.translation_status = base::JSONString(j, "translation_status");
  t.language = base::JSONString(j, "language");
  t.start_ms = base::JSONInt(j, "start_ms");
  t.end_ms = base::JSONInt(j, "end_ms");
  return t;
}

base::JSON SonioxTranslation(const Options& opts) {
  base::JSON t = base::JSON::object();
  if (opts.two_way) {
    t["type"] = "two_way";
    if (!opts.lang.empty()) t["language_a"] = opts.lang;
    if (!opts.language_b.empty()) t["language_b"] = opts.language_b;
    return t;
  }
  if (!opts.translate_to.empty()) {
    t["type"] = "one_way";
    t["target_language"] = opts.translate_to;
    return t;
  }
  return nullptr;
}

base::JSON SonioxConfig(const std::string& api_key, const Options& opts) {
  base::JSON c = base::JSON::object();
  c["api_key"] = api_key;
  c["model"] = "stt-rt-v5";
  c["audio_format"] = "pcm_s16le";
  c["sample_rate"] = 16000;
  c["num_channels"] = 1;
  c["enable_language_identification"] = true;
  c["enable_speaker_diarization"] = true;
  if (auto t = SonioxTranslation(opts); !t.is_null()) c["translation"] = t;
  return c;
}

Result SonioxBuildResult(const std::vector<SonioxToken>& tokens) {
  Result r;
  std::optional<int64_t> lo, hi;
  for (const auto& t : tokens) {
    if (!t.is_final || t.text == "<end>") continue;
    if (t.translation_status == "translation") {
      r.translated += t.text;
      continue;
    }
    r.text += t.text;
    if (t.start_ms < t.end_ms) {
      if (!lo || t.start_ms < *lo) lo = t.start_ms;
      if (!hi || t.end_ms > *hi) hi = t.end_ms;
    }
    // Every token that is not a translation may carry the speaker; without
    // translation the service marks no token "original".
    if (!t.speaker.empty()) r.speaker = t.speaker;
  }
  r.final = !r.text.empty();
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (lo && hi && *lo >= 0 && *lo < *hi && *hi <= kMaxMs) {
    r.start = std::chrono::milliseconds(*lo);
    r.end = std::chrono::milliseconds(*hi);
  }
  return r;
}

namespace {

class SonioxCodec final : public WsStreamCodec {
 public:
  explicit SonioxCodec(bool translating) : translating_(translating) {}

  void SendEnd(ws::Conn& conn, WsStreamLink&) override { (void)conn.WriteBinary(""); }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink&) override {
    OnTokens(msg, out);
    return Step::kGoOn;
  }

  void OnTokens(const ws::Message& msg, std::vector<Result>& out) {
    auto j = base::ParseJSON(msg.data);
    if (!j || !j->is_object()) return;
    const base::JSON* toks = base::JSONMember(*j, "tokens");
    if (!toks || !toks->is_array() || toks->empty()) return;
    std::vector<SonioxToken> tokens;
    for (const auto& t : *toks) {
      if (t.is_object()) tokens.push_back(SonioxToken::FromJSON(t));
    }
    Result r = SonioxBuildResult(tokens);
    if (!translating_) {
      out.push_back(std::move(r));
      return;
    }
    const bool has_text = !r.text.empty(), has_tr = !r.translated.empty();
    if (!has_text && !has_tr) return;
    if (!has_text) {
      if (held_) {
        held_->translated = r.translated;
        out.push_back(std::move(*held_));
        held_.reset();
      } else {
        out.push_back(std::move(r));
      }
      return;
    }
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    if (!has_tr) {
      held_ = std::move(r);
    } else {
      out.push_back(std::move(r));
    }
  }

  void Flush(std::vector<Result>& out) override {
    if (held_) out.push_back(std::move(*held_));
    held_.reset();
  }

  std::string SendErrorText(const base::Error& err) override { return "soniox: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override { return "soniox: connection closed: " + err.Message(); }

 private:
  const bool translating_;
  std::optional<Result> held_;
};

}  // namespace

SonioxEngine::SonioxEngine(std::string api_key, std::string url) : url_(std::move(url)), api_key_(std::move(api_key)) {}

std::shared_ptr<SonioxEngine> NewSonioxEngine(std::string api_key, std::string url) {
  return std::make_shared<SonioxEngine>(std::move(api_key), std::move(url));
}

base::Result<StreamQueues> SonioxEngine::Stream(const base::Ctx& ctx, const Options& opts) {
  ws::DialOptions d = dial_;
  d.headers.emplace_back("Authorization", "Bearer " + api_key_);
  auto conn = PARLOX_TRY_WRAP(ws::Dial(ctx, url_, d), "soniox: connect");
  const std::string config = base::DumpJSON(SonioxConfig(api_key_, opts));
  if (auto st = conn->WriteText(config); !st) {
    conn->Close();
    return base::Fail(base::Wrapf(st.error(), "soniox: send config: {}", st.error().Message()));
  }
  const bool translating = opts.two_way || !opts.translate_to.empty();
  return RunWsStream(ctx, conn, std::make_shared<SonioxCodec>(translating), status_);
}

}  // namespace parlox::stt
