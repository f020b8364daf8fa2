#include "stt/soniox.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/number.h"
#include "base/unicode.h"
#include "stt/errors.h"
#include "stt/sentence_marks.h"

namespace parlox::stt {

using namespace detail;

SonioxToken SonioxToken::FromJSON(const base::JSON& j) {
  SonioxToken t;
  t.text = base::JSONString(j, "text");
  t.is_final = base::JSONBool(j, "is_final");
  t.speaker = base::JSONString(j, "speaker");
  t.translation_status = base::JSONString(j, "translation_status");
  t.language = base::JSONString(j, "language");
  t.source_language = base::JSONString(j, "source_language");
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

bool IsTranslation(const SonioxToken& t) { return t.translation_status == "translation"; }
bool IsEndpoint(const SonioxToken& t) { return t.text == "<end>"; }

// A span in milliseconds, or none when the tokens carry no time.
struct Span {
  int64_t start = 0, end = 0;
  bool Has() const { return start < end; }
  int64_t Overlap(const Span& o) const {
    if (!Has() || !o.Has()) return 0;
    return std::max<int64_t>(0, std::min(end, o.end) - std::max(start, o.start));
  }
  void Add(const SonioxToken& t) {
    if (t.start_ms >= t.end_ms) return;
    if (!Has()) {
      start = t.start_ms;
      end = t.end_ms;
      return;
    }
    start = std::min(start, t.start_ms);
    end = std::max(end, t.end_ms);
  }
};

// A line of a translating stream: the original words of one stretch of
// speech, and the service's translation of them.
struct Line {
  enum class Translation {
    kNone,      // none is to come: not asked for, or given to no line
    kAwaiting,  // none has come yet
    kTaking,    // the translation coming now is its
    kHas,       // its translation is complete
    kLost,      // its translation cannot be told apart from another line's: it keeps none
  };
  uint64_t id = 0;
  std::vector<SonioxToken> said;  // its original tokens
  std::string text;               // their texts, joined
  std::string speaker;
  std::vector<std::string> languages;
  Span span;
  bool joined = false;            // goes on with the line before it, cut from it only for its length
  bool complete = false;          // every original word of it is in
  bool out = false;               // handed on
  base::Clock::time_point since;  // when it became complete; while open, its last word
  Translation translation = Translation::kNone;
  std::string translated;
  base::Clock::time_point translated_at;  // the last piece of its translation
  // How much of `translated` came before the next line owed a translation
  // began: that much is surely its own (npos: no such line yet).
  size_t sure = std::string::npos;

  bool Marked() const { return TrailingMark(text) != Mark::kNone; }
  bool Owed() const { return translation == Translation::kAwaiting || translation == Translation::kTaking; }
  // Every piece it took came before the next owed line began.
  bool AllSure() const { return translated.size() <= sure; }
  bool SaysIn(const std::string& lang) const {
    return lang.empty() || languages.empty() || std::ranges::find(languages, lang) != languages.end();
  }
  // Its translation has ended as many sentences as its words, so far as
  // they are in. A line whose words end no sentence has no such end.
  bool TranslationEnds() const {
    if (!Marked() || TrailingMark(translated) == Mark::kNone) return false;
    return SentenceEnds(translated, true) >= std::max<size_t>(1, SentenceEnds(text, false));
  }
};

// The service gives original and translation tokens as one ordered stream,
// cut into messages anyhow: each stretch of speech marked "original" is
// translated, in the order said, in pieces that may come while the stretch
// is still being said or a few stretches later, between any later original
// words. So the translations are matched to the lines by their order alone,
// never by where they fall among the originals: the translation stream is
// given to the oldest line owed one, and goes on to the next once it has
// ended as many sentences as that line's words and a new sentence begins
// (or its pieces' source language or times place them on a later line).
// Lines are cut from the originals where the service ends a stretch: at a
// sentence's end, another speaker, another language of a two-way meeting or
// an endpoint; a line that grows too long without any of these is cut as
// well, and the lines cut from it wait for no translation of their own.
// Where a line's words end no sentence and another line is owed a
// translation, where the one's translation ends and the next one's begins
// cannot be told: both keep none. Lines are handed on in the order said,
// each once its translation is complete, or with none when it does not come
// within the translation wait; the line stays owed it, so that the
// translation, when it comes, goes with no line rather than onto a later one.
class SonioxCodec final : public WsStreamCodec {
 public:
  SonioxCodec(bool translating, bool two_way, const SonioxTimings& timings)
      : translating_(translating), two_way_(two_way), timings_(timings) {}

  // The empty frame ends the audio; the service sends its last tokens, says
  // it has finished and closes. One that does not within the end wait is cut
  // off, so that the lines still waiting are handed on (and what it had not
  // confirmed is named).
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)conn.WriteBinary("");
    link.AwaitEnd(timings_.end_wait);
  }

  Duration ReaderTick() const override { return translating_ ? timings_.tick : Duration::zero(); }
  void OnTick(std::vector<Result>& out, WsStreamLink&) override { Release(out, base::Clock::now()); }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink& link) override {
    // The service says why it ends the stream in a message of its own before
    // it closes: {"error_code": 401, "error_message": "..."}. A timeout,
    // throttling or a fault of the service's own (408, 429, 5xx) would not
    // end a new stream alike; a refused key, no credit or a bad request would.
    auto j = base::ParseJSON(msg.data);
    if (j && j->is_object() && base::JSONMember(*j, "error_code")) {
      const base::JSON& code = *base::JSONMember(*j, "error_code");
      const std::string code_text = code.is_string() ? code.get<std::string>() : base::DumpJSON(code);
      int64_t number = code.is_number_integer() ? code.get<int64_t>() : 0;
      if (code.is_string()) number = base::ParseInt64(base::TrimSpace(code_text)).value_or(0);
      link.ServiceFailed(fmt::format("soniox: {} {}", code_text, base::JSONString(*j, "error_message")),
                         !PassingStatus(number));
      return Step::kGoOn;
    }
    if (!j || !j->is_object()) return Step::kGoOn;
    // How far the service has finished with the audio.
    if (const base::JSON* done = base::JSONMember(*j, "final_audio_proc_ms"); done && done->is_number_integer()) {
      link.Confirmed(std::chrono::milliseconds(std::clamp<int64_t>(done->get<int64_t>(), 0, int64_t{1} << 40)));
    }
    // After the end of the audio, its last message says it has finished.
    if (base::JSONBool(*j, "finished")) link.Finished();
    OnTokens(*j, out);
    return Step::kGoOn;
  }

  void OnTokens(const base::JSON& j, std::vector<Result>& out) {
    const base::JSON* toks = base::JSONMember(j, "tokens");
    if (!toks || !toks->is_array() || toks->empty()) return;
    std::vector<SonioxToken> tokens;
    for (const auto& t : *toks) {
      if (t.is_object()) tokens.push_back(SonioxToken::FromJSON(t));
    }
    if (!translating_) {
      out.push_back(SonioxBuildResult(tokens));
      return;
    }
    const auto now = base::Clock::now();
    for (const auto& t : tokens) {
      if (!t.is_final) continue;  // a guess the service sends again
      if (IsTranslation(t)) {
        TakeTranslation(t, now);
      } else if (IsEndpoint(t)) {
        if (Line* open = Open()) Complete(*open, now);
      } else {
        TakeOriginal(t, now);
      }
    }
    if (!orphan_.empty()) {
      // A translation no line is owed is handed on alone, as the service gave it.
      Result alone;
      alone.translated = std::exchange(orphan_, {});
      out.push_back(std::move(alone));
    }
    Release(out, now);
  }

  void Flush(std::vector<Result>& out) override {
    for (auto& l : lines_) {
      if (l.out) continue;
      Result r = SonioxBuildResult(l.said);
      // Nothing more of any translation comes: one under way is whole.
      const bool whole =
          l.translation == Translation::kHas || (l.translation == Translation::kTaking && !l.translated.empty() &&
                                                 (l.TranslationEnds() || l.AllSure() || !OwedAfter(l.id)));
      if (whole) r.translated = l.translated;
      out.push_back(std::move(r));
    }
    lines_.clear();
  }

  std::string_view Name() const override { return "soniox"; }
  std::string SendErrorText(const base::Error& err) override { return "soniox: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override { return "soniox: connection closed: " + err.Message(); }

 private:
  using Translation = Line::Translation;

  // The line still being said, if any.
  Line* Open() { return lines_.empty() || lines_.back().complete ? nullptr : &lines_.back(); }
  // The first line after `after` (0: from the first) owed a translation.
  Line* NextOwed(uint64_t after) {
    for (auto& l : lines_) {
      if (l.id > after && l.Owed()) return &l;
    }
    return nullptr;
  }
  bool OwedAfter(uint64_t id) { return NextOwed(id) != nullptr; }

  void Complete(Line& l, base::Clock::time_point now) {
    if (l.complete) return;
    l.complete = true;
    l.since = now;
  }

  // Whether the service has ended the open line's stretch before `t`.
  bool Ends(const Line& open, const SonioxToken& t) const {
    if (!t.speaker.empty() && !open.speaker.empty() && t.speaker != open.speaker) return true;
    if (two_way_ && !t.language.empty() && !open.languages.empty() && t.language != open.languages.back()) return true;
    return SentenceBreak(open.text, t.text, false);
  }

  void TakeOriginal(const SonioxToken& t, base::Clock::time_point now) {
    Line* line = Open();
    bool joined = false;
    if (line && Ends(*line, t)) {
      Complete(*line, now);
      line = nullptr;
    } else if (line && line->text.size() >= kMaxLineBytes &&
               ((!t.text.empty() && base::IsSpace(base::DecodeRune(t.text, 0).cp)) ||
                line->text.size() >= 2 * kMaxLineBytes)) {
      Complete(*line, now);
      line = nullptr;
      joined = true;
    }
    if (!line) {
      line = &lines_.emplace_back();
      line->id = ++last_id_;
      line->joined = joined;
    }
    line->said.push_back(t);
    line->text += t.text;
    line->span.Add(t);
    line->since = now;
    if (!t.speaker.empty()) line->speaker = t.speaker;
    if (!t.language.empty() && std::ranges::find(line->languages, t.language) == line->languages.end())
      line->languages.push_back(t.language);
    if (!line->joined && t.translation_status != "none" && line->translation == Translation::kNone) {
      line->translation = Translation::kAwaiting;
      // No piece of this line's translation can have come before its words.
      for (auto& l : lines_)
        if (l.id < line->id && l.Owed() && l.sure == std::string::npos) l.sure = l.translated.size();
    }
  }

  // The translation coming is no longer line `l`'s: it keeps what it took
  // when that is its whole translation (it has ended its sentences, or
  // `whole` says so), else none. Its words are complete.
  void Finish(Line& l, bool whole, base::Clock::time_point now) {
    if (l.translation == Translation::kTaking) {
      l.translation = !l.translated.empty() && (whole || l.TranslationEnds()) ? Translation::kHas : Translation::kLost;
    } else if (l.translation == Translation::kAwaiting) {
      l.translation = Translation::kNone;
    }
    Complete(l, now);
  }

  // The translation coming goes to line `to` from here on; the line taking
  // it so far keeps it when it is whole (`whole`: where it ends is known),
  // and the lines owed one in between get none.
  void MoveTo(Line& to, bool whole, base::Clock::time_point now) {
    for (auto& l : lines_) {
      if (l.id >= to.id) break;
      if (l.Owed()) Finish(l, whole && l.id == taking_, now);
    }
    taking_ = to.id;
    to.translation = Translation::kTaking;
  }

  Line* Taking() {
    for (auto& l : lines_) {
      if (l.id == taking_) return &l;
    }
    return nullptr;
  }

  void TakeTranslation(const SonioxToken& t, base::Clock::time_point now) {
    Line* cur = Taking();
    if (!cur || !cur->Owed()) {
      cur = NextOwed(0);
      if (!cur) {
        orphan_ += t.text;
        return;
      }
      MoveTo(*cur, false, now);
    }
    // A piece timed on a later line begins that line's translation.
    Span times;
    times.Add(t);
    if (times.Has()) {
      Line* best = nullptr;
      int64_t most = 0;
      for (auto& l : lines_) {
        if (l.id < cur->id || (l.id > cur->id && !l.Owed())) continue;
        if (const int64_t o = times.Overlap(l.span); o > most) {
          most = o;
          best = &l;
        }
      }
      if (best && best != cur) {
        // Whole when nothing owed lies between: the pieces so far were cur's.
        MoveTo(*best, NextOwed(cur->id) == best, now);
        cur = best;
      }
    }
    // A piece translated from another language is the translation of the
    // next line said in it, or of none.
    if (!cur->SaysIn(t.source_language)) {
      Line* said_in = nullptr;
      for (auto& l : lines_) {
        if (l.id > cur->id && l.Owed() && l.SaysIn(t.source_language)) {
          said_in = &l;
          break;
        }
      }
      if (!said_in) {
        orphan_ += t.text;
        return;
      }
      MoveTo(*said_in, NextOwed(cur->id) == said_in, now);
      cur = said_in;
    }
    // A new sentence after a translation that has ended its line's sentences
    // begins the next owed line's translation. After a line whose words end
    // no sentence, it may be the next line's as well as its own: both, and
    // every line up to the first that ends a sentence, keep none.
    if (!cur->translated.empty() && TrailingMark(cur->translated) != Mark::kNone &&
        SentenceBreak(cur->translated, t.text, true) && OwedAfter(cur->id)) {
      if (cur->TranslationEnds() || (cur->complete && !cur->Marked() && cur->AllSure())) {
        MoveTo(*NextOwed(cur->id), true, now);
      } else if (cur->complete && !cur->Marked()) {
        Line* l = cur;
        while (l && !l->Marked()) l = NextOwed(l->id);
        Line* next = l ? NextOwed(l->id) : nullptr;
        if (!next) {
          for (auto& o : lines_)
            if (o.id >= cur->id && o.Owed()) Finish(o, false, now);
          taking_ = 0;
          orphan_ += t.text;
          return;
        }
        MoveTo(*next, false, now);
      }
      cur = Taking();
    }
    cur->translation = Translation::kTaking;
    cur->translated += t.text;
    cur->translated_at = now;
    // A translation that has ended the line's sentences says its stretch is over.
    if (cur->TranslationEnds()) Complete(*cur, now);
  }

  // Hands on, in order, each line whose originals are complete and whose
  // translation is complete, will not come, or has not come within the wait.
  void Release(std::vector<Result>& out, base::Clock::time_point now) {
    for (auto& l : lines_) {
      if (l.out) continue;
      if (!l.complete) {
        // The speaker stopped without ending the line: one that waits for
        // no translation, or whose translation has ended its sentences, is
        // taken as complete after a moment; one that waits for its
        // translation (which would have ended it) after the wait, with none.
        const bool ended = l.translation == Translation::kTaking && l.TranslationEnds();
        const bool waits = l.Owed() && !ended;
        const auto last = ended ? std::max(l.since, l.translated_at) : l.since;
        if (now - last < (waits ? timings_.translation_wait : timings_.translation_settle)) break;
        const auto last_word = l.since;
        Complete(l, now);
        l.since = last_word;
      }
      // A translation under way is taken once nothing more of it came for a
      // moment: when it has ended its line's sentences, or, for a line whose
      // words end none, when all of it came before the next line began.
      const bool translated =
          l.translation == Translation::kHas ||
          (l.translation == Translation::kTaking && now - l.translated_at >= timings_.translation_settle &&
           (l.TranslationEnds() || (!l.Marked() && l.sure != std::string::npos && l.AllSure())));
      if (!translated && l.Owed() && now - l.since < timings_.translation_wait) break;
      Result r = SonioxBuildResult(l.said);
      if (translated) r.translated = l.translated;
      out.push_back(std::move(r));
      l.out = true;
      // A line handed on keeps its place among those owed a translation
      // (without its tokens): the translation, when it comes, is its.
      l.said.clear();
    }
    // Only so many lines stay owed; a translation later than that for so
    // many lines is taken as never coming.
    size_t owed = 0;
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!it->out || !it->Owed()) continue;
      if (++owed > kMaxOwed) it->translation = Translation::kNone;
    }
    // Lines handed on that nothing more belongs to go, from the oldest on.
    while (!lines_.empty() && lines_.front().out && !lines_.front().Owed()) lines_.pop_front();
  }

  static constexpr size_t kMaxOwed = 4096;
  // A line without a sentence end is cut at a word after this many bytes
  // (anywhere after twice as many, in a script written without blanks).
  static constexpr size_t kMaxLineBytes = 400;
  const bool translating_;
  const bool two_way_;
  const SonioxTimings timings_;
  std::deque<Line> lines_;  // in the order said: those not handed on, and those still owed a translation
  uint64_t last_id_ = 0;
  uint64_t taking_ = 0;  // the line the translation coming is given to (0: none yet)
  std::string orphan_;   // translation of this message that no line is owed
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
  const std::string config = base::DumpJSON(SonioxConfig(api_key_, opts));
  const bool translating = opts.two_way || !opts.translate_to.empty();
  WsOpener open = [url = url_, d, config, translating, two_way = opts.two_way,
                   timings = timings_](const base::Ctx& dial_ctx) -> base::Result<WsOpened> {
    auto dialled = ws::Dial(dial_ctx, url, d);
    if (!dialled) {
      // A network's sign-in page in place of the service is named as such.
      if (auto page = WebSocketPage(dialled.error(), "Soniox"))
        return base::Fail(base::Wrapf(dialled.error(), "soniox: connect: {}", page->Message()));
      return base::Fail(base::Wrap(dialled.error(), "soniox: connect"));
    }
    auto conn = std::move(*dialled);
    if (auto st = conn->WriteText(config); !st) {
      conn->Close();
      return base::Fail(base::Wrapf(st.error(), "soniox: send config: {}", st.error().Message()));
    }
    return WsOpened{conn, std::make_shared<SonioxCodec>(translating, two_way, timings)};
  };
  return OpenWsStream(ctx, std::move(open), status_, timings_.stream);
}

}  // namespace parlox::stt
