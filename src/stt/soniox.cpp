#include "stt/soniox.h"

#include <algorithm>
#include <deque>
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

// A span in milliseconds, or none when the tokens carry no time.
struct Span {
  int64_t start = 0, end = 0;
  bool Has() const { return start < end; }
  int64_t Overlap(const Span& o) const {
    if (!Has() || !o.Has()) return 0;
    return std::max<int64_t>(0, std::min(end, o.end) - std::max(start, o.start));
  }
};

// The span of the final tokens that `of` picks.
template <class Pick>
Span TokenSpan(const std::vector<SonioxToken>& tokens, Pick of) {
  std::optional<int64_t> lo, hi;
  for (const auto& t : tokens) {
    if (!t.is_final || t.text == "<end>" || !of(t) || t.start_ms >= t.end_ms) continue;
    if (!lo || t.start_ms < *lo) lo = t.start_ms;
    if (!hi || t.end_ms > *hi) hi = t.end_ms;
  }
  return lo && hi ? Span{*lo, *hi} : Span{};
}

bool IsTranslation(const SonioxToken& t) { return t.translation_status == "translation"; }

// On a translating stream, lines are handed on in the order they were said,
// each once its translation has come: a translation goes with the line it
// translates, whatever was said in between. The service translates lines in
// order, so a translation belongs to the oldest line still waiting for one,
// unless its tokens' times place it on a later line (whose translation then
// shows that the lines before it get none). Lines whose tokens are all
// marked "none" wait for nothing. A line that waits longer than the
// translation wait is handed on untranslated; its translation, should it
// come later, is dropped rather than given to another line.
class SonioxCodec final : public WsStreamCodec {
 public:
  SonioxCodec(bool translating, const SonioxTimings& timings) : translating_(translating), timings_(timings) {}

  // The empty frame ends the audio; the service sends its last tokens and
  // closes. One that does not is cut off after the end wait, so that the
  // lines still waiting are handed on.
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)conn.WriteBinary("");
    if (!link.WaitReaderDone(timings_.end_wait)) link.CutAfterEnd();
  }

  Duration ReaderTick() const override { return translating_ ? timings_.tick : Duration::zero(); }
  void OnTick(std::vector<Result>& out) override { Release(out); }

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
    if (!r.text.empty()) {
      Waiting w;
      w.span = TokenSpan(tokens, [](const SonioxToken& t) { return !IsTranslation(t); });
      w.wants = false;
      for (const auto& t : tokens) {
        if (t.is_final && t.text != "<end>" && !IsTranslation(t) && t.translation_status != "none") w.wants = true;
      }
      w.since = base::Clock::now();
      w.line = r;
      w.line.translated.clear();
      waiting_.push_back(std::move(w));
    }
    if (!r.translated.empty()) {
      Result alone = r;
      alone.text.clear();
      alone.final = false;
      Translation(r.translated, TokenSpan(tokens, IsTranslation), std::move(alone), out);
    }
    Release(out);
  }

  void Flush(std::vector<Result>& out) override {
    for (auto& w : waiting_) out.push_back(std::move(w.line));
    waiting_.clear();
  }

  std::string SendErrorText(const base::Error& err) override { return "soniox: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override { return "soniox: connection closed: " + err.Message(); }

 private:
  struct Waiting {
    Result line;
    Span span;
    bool wants = true;  // still waits for its translation
    base::Clock::time_point since;
  };

  // Gives a translation to its line: among the lines handed on without
  // their translation (older) and those waiting for one, the one its span
  // overlaps most, else the first. A translation with no line to go to is
  // handed on alone, as the service gave it.
  void Translation(const std::string& text, const Span& span, Result alone, std::vector<Result>& out) {
    struct Candidate {
      bool owed;
      size_t index;
      Span span;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < owed_.size(); ++i) candidates.push_back({true, i, owed_[i]});
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (waiting_[i].wants) candidates.push_back({false, i, waiting_[i].span});
    }
    if (candidates.empty()) {
      out.push_back(std::move(alone));
      return;
    }
    size_t chosen = 0;
    int64_t best = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (const int64_t o = span.Overlap(candidates[k].span); o > best) {
        best = o;
        chosen = k;
      }
    }
    // The lines before the chosen one get no translation any more.
    size_t owed_done = 0;
    for (size_t k = 0; k <= chosen; ++k) {
      const Candidate& c = candidates[k];
      if (c.owed) {
        ++owed_done;
      } else {
        waiting_[c.index].wants = false;
        if (k == chosen) waiting_[c.index].line.translated = text;
      }
    }
    owed_.erase(owed_.begin(), owed_.begin() + std::ptrdiff_t(owed_done));
  }

  // Hands on, in order, the lines that wait for nothing, and those that
  // have waited past the translation wait.
  void Release(std::vector<Result>& out) {
    const auto now = base::Clock::now();
    while (!waiting_.empty()) {
      Waiting& w = waiting_.front();
      if (w.wants) {
        if (now - w.since < timings_.translation_wait) break;
        owed_.push_back(w.span);
        if (owed_.size() > kMaxOwed) owed_.pop_front();
      }
      out.push_back(std::move(w.line));
      waiting_.pop_front();
    }
  }

  static constexpr size_t kMaxOwed = 16;
  const bool translating_;
  const SonioxTimings timings_;
  std::deque<Waiting> waiting_;
  std::deque<Span> owed_;  // lines handed on before their translation came, oldest first
};

}  // namespace

SonioxEngine::SonioxEngine(std::string api_key, std::string url, SonioxTimings timings)
    : url_(std::move(url)), api_key_(std::move(api_key)), timings_(timings) {}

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
  return RunWsStream(ctx, conn, std::make_shared<SonioxCodec>(translating, timings_), status_);
}

}  // namespace parlox::stt
