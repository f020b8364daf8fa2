#include "stt/soniox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "stt/live_stream.h"
#include "support/confined.h"
#include "support/strict.h"
#include "support/wait.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::WsSession;
using namespace std::chrono_literals;
using testing::Drain;
using testing::SendAndDrain;

std::string Tok(const std::string& text, bool final, const std::string& speaker, const std::string& status, int start,
                int end) {
  base::JSON t = {{"text", text}, {"is_final", final}, {"start_ms", start}, {"end_ms", end}};
  if (!speaker.empty()) t["speaker"] = speaker;
  if (!status.empty()) t["translation_status"] = status;
  return base::DumpJSON(t);
}
std::string Msg(std::initializer_list<std::string> toks) {
  std::string s = R"({"tokens":[)";
  bool first = true;
  for (const auto& t : toks) {
    if (!first) s += ",";
    s += t;
    first = false;
  }
  return s + "]}";
}

class SonioxLiveTest : public ::testing::Test {
 protected:
  FakeServer server_;
  std::shared_ptr<SonioxEngine> engine_ = NewSonioxEngine("sk-live", server_.WsBaseURL() + "/transcribe-websocket");

  // Serves: config, one audio frame, then `messages`, then waits for the end
  // of audio and closes normally.
  void Script(std::vector<std::string> messages) {
    server_.WebSocket("/transcribe-websocket", [messages](WsSession& s) {
      if (!s.Read()) return;  // config
      if (!s.Read()) return;  // audio
      for (const auto& m : messages) s.SendText(m);
      s.Read();  // end of audio
      s.Close(1000, "");
    });
  }

  std::vector<Result> Run(const Options& opts) { return SendAndDrain(*engine_, opts, {PCM(640, 1)}); }

  // Streams on `engine`, translating into German: the first result on its
  // own, then, once `first_out` lets the service go on, the rest.
  static std::vector<Result> RunPastFirst(SonioxEngine& engine, test::Notification& first_out) {
    auto ctx = base::WithCancel(base::Background());
    auto q = engine.Stream(ctx, Options{.translate_to = "de"});
    std::vector<Result> rs;
    if (!q || !q->audio->Send(ctx, PCM(640, 1))) {
      ADD_FAILURE() << "the stream did not start";
      first_out.Notify();
      return rs;
    }
    auto first = q->results->RecvFor(ctx, test::kPatience);
    first_out.Notify();
    if (first) {
      rs.push_back(*first);
    } else {
      ADD_FAILURE() << "no first result on its own";
    }
    q->audio->Close();
    for (auto& r : Drain(*q, ctx)) rs.push_back(r);
    ctx->Cancel();
    return rs;
  }
};

TEST_F(SonioxLiveTest, ConfigurationFrame) {
  struct Case {
    Options opts;
    std::string translation;  // the expected "translation" member, or "" for none
  } cases[] = {
      {Options{}, ""},
      {Options{.lang = "en"}, ""},
      {Options{.lang = "en", .two_way = true}, R"({"type":"two_way","language_a":"en"})"},
      {Options{.lang = "en", .translate_to = "fr", .language_b = "vi", .two_way = true},
       R"({"type":"two_way","language_a":"en","language_b":"vi"})"},
      {Options{.translate_to = "de"}, R"({"type":"one_way","target_language":"de"})"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    std::string got_config;
    server_.WebSocket("/transcribe-websocket", [&](WsSession& s) {
      if (auto f = s.Read()) got_config = f->data;
      s.Read();
      s.Read();
      s.Close(1000, "");
    });
    Run(c.opts);
    std::string want =
        R"({"api_key":"sk-live","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
        R"("enable_language_identification":true,"enable_speaker_diarization":true)";
    want += c.translation.empty() ? "}" : R"(,"translation":)" + c.translation + "}";
    EXPECT_EQ(got_config, want);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-live");
    EXPECT_EQ(reqs[0].target, "/transcribe-websocket");
  }
}

TEST_F(SonioxLiveTest, AudioFramesAndEndOfStream) {
  std::vector<fakes::WsFrame> frames;
  server_.WebSocket("/transcribe-websocket", [&](WsSession& s) {
    for (int i = 0; i < 4; ++i) s.Read();
    frames = s.Frames();
    s.Close(1000, "");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  PCM a(640, 7), b(320, 9);
  ASSERT_TRUE(q->audio->Send(ctx, a));
  ASSERT_TRUE(q->audio->Send(ctx, b));
  q->audio->Close();
  Drain(*q, ctx);
  ctx->Cancel();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_TRUE(frames[1].binary);
  EXPECT_EQ(frames[1].data, std::string(640, 7));
  EXPECT_EQ(frames[2].data, std::string(320, 9));
  EXPECT_TRUE(frames[3].binary);
  EXPECT_EQ(frames[3].data, "");
  EXPECT_EQ(engine_->EngineStatus().state, "streaming");
  EXPECT_EQ(engine_->EngineStatus().err, "");
}

TEST_F(SonioxLiveTest, ResultsWithoutTranslation) {
  Script({
      Msg({Tok("Hel", false, "1", "", 0, 100)}),
      Msg({Tok("Hello", true, "1", "", 0, 400), Tok(" world", true, "1", "", 400, 800),
           Tok("<end>", true, "", "", 0, 0)}),
      R"({"tokens":[]})",
      "not json",
      Msg({Tok("Hi", true, "2", "", 900, 900)}),
  });
  auto rs = Run({});
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].text, "");
  EXPECT_FALSE(rs[0].final);
  EXPECT_EQ(rs[1].text, "Hello world");
  EXPECT_TRUE(rs[1].final);
  EXPECT_EQ(rs[1].speaker, "1") << "the speaker comes from tokens that are not translations";
  EXPECT_EQ(rs[1].start, 0ms);
  EXPECT_EQ(rs[1].end, 800ms);
  EXPECT_TRUE(rs[1].Timed());
  EXPECT_EQ(rs[2].text, "Hi");
  EXPECT_FALSE(rs[2].Timed()) << "tokens with start == end give no time";
}

TEST_F(SonioxLiveTest, OriginalsWaitForTheirTranslation) {
  Script({
      Msg({Tok("non-final", false, "1", "original", 0, 10)}),  // nothing
      Msg({Tok("Lone", true, "", "translation", 0, 0)}),       // no line is owed one: out as is
      Msg({Tok("Hello.", true, "1", "original", 0, 500),
           Tok("Xin chào.", true, "", "translation", 9000, 9900)}),  // both
      Msg({Tok("First", true, "1", "original", 600, 900)}),          // held
      Msg({Tok("Second", true, "2", "original", 1000, 1500)}),       // both held
      Msg({Tok("Thứ hai", true, "", "translation", 1000, 1500)}),    // timed on Second: First out untranslated
      Msg({Tok("<end>", true, "", "", 0, 0)}),                       // Second complete
      Msg({Tok("Tail", true, "3", "original", 2000, 2500)}),         // Second out with its translation; held
  });
  auto rs = Run(Options{.lang = "en", .language_b = "vi", .two_way = true});
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].text, "");
  EXPECT_EQ(rs[0].translated, "Lone");
  EXPECT_FALSE(rs[0].final);
  EXPECT_EQ(rs[1].text, "Hello.");
  EXPECT_EQ(rs[1].translated, "Xin chào.");
  EXPECT_EQ(rs[1].end, 500ms) << "translation tokens never move the span";
  EXPECT_EQ(rs[2].text, "First");
  EXPECT_EQ(rs[2].translated, "");
  EXPECT_EQ(rs[3].text, "Second");
  EXPECT_EQ(rs[3].translated, "Thứ hai");
  EXPECT_EQ(rs[3].speaker, "2");
  EXPECT_EQ(rs[4].text, "Tail");
  EXPECT_EQ(rs[4].speaker, "3");
}

// What a line of a translating stream carries.
struct Translated {
  std::string text, translated;
  bool operator==(const Translated&) const = default;
  friend void PrintTo(const Translated& t, std::ostream* os) {
    *os << "{\"" << t.text << "\", \"" << t.translated << "\"}";
  }
};

std::vector<Translated> TranslatedLines(const std::vector<Result>& rs) {
  std::vector<Translated> out;
  for (const auto& r : rs) out.push_back({r.text, r.translated});
  return out;
}

// A final original token said in `lang`.
std::string Said(const std::string& text, const std::string& speaker, int start, int end,
                 const std::string& lang = "en") {
  return base::DumpJSON({{"text", text},
                         {"is_final", true},
                         {"speaker", speaker},
                         {"language", lang},
                         {"translation_status", "original"},
                         {"start_ms", start},
                         {"end_ms", end}});
}
// A final translation token as the service sends it: no times, the language
// it translates into and that of its original.
std::string Tr(const std::string& text, const std::string& from = "en", const std::string& to = "de") {
  return base::DumpJSON({{"text", text},
                         {"is_final", true},
                         {"language", to},
                         {"source_language", from},
                         {"translation_status", "translation"}});
}

// A translation goes with the line it translates, whatever was said between
// the line and its translation and however the service cut its messages.
TEST_F(SonioxLiveTest, ATranslationStaysWithItsLine) {
  const std::string line1 = Tok("Line 1.", true, "1", "original", 0, 1000);
  const std::string line2 = Tok("Line 2.", true, "2", "original", 1000, 2000);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<Translated> want;
    Options opts = Options{.translate_to = "de"};
  } cases[] = {
      {"each translation comes after the next line has begun",
       {Msg({line1}), Msg({line2}), Msg({Tok("Zeile 1.", true, "", "translation", 0, 0)}),
        Msg({Tok("Zeile 2.", true, "", "translation", 0, 0)})},
       {{"Line 1.", "Zeile 1."}, {"Line 2.", "Zeile 2."}}},
      {"the same with translations timed as their lines",
       {Msg({line1}), Msg({line2}), Msg({Tok("Zeile 1.", true, "", "translation", 0, 1000)}),
        Msg({Tok("Zeile 2.", true, "", "translation", 1000, 2000)})},
       {{"Line 1.", "Zeile 1."}, {"Line 2.", "Zeile 2."}}},
      {"the next line and the translation of the one before in one message",
       {Msg({line1}), Msg({line2, Tok("Zeile 1.", true, "", "translation", 0, 0)}),
        Msg({Tok("Zeile 2.", true, "", "translation", 0, 0)})},
       {{"Line 1.", "Zeile 1."}, {"Line 2.", "Zeile 2."}}},
      {"a translation timed on a later line: the lines before it get none",
       {Msg({line1}), Msg({line2}), Msg({Tok("Zeile 2.", true, "", "translation", 1000, 2000)})},
       {{"Line 1.", ""}, {"Line 2.", "Zeile 2."}}},
      {"a line the service does not translate waits for nothing but the lines before it",
       {Msg({line1}), Msg({Tok("Hallo.", true, "2", "none", 1000, 1500)}),
        Msg({Tok("Zeile 1.", true, "", "translation", 0, 0)})},
       {{"Line 1.", "Zeile 1."}, {"Hallo.", ""}}},
      {"one message of translation for two lines: each gets its own, and the lines after keep theirs",
       {Msg({Said("Line 1.", "1", 0, 1000)}), Msg({Tr("Zeile 1.")}), Msg({Said(" Line 2.", "1", 1000, 2000)}),
        Msg({Said(" Line 3.", "1", 2000, 3000)}), Msg({Tr(" Zeile 2."), Tr(" Zeile 3.")}),
        Msg({Said(" Line 4.", "1", 3000, 4000)}), Msg({Tr(" Zeile 4.")})},
       {{"Line 1.", "Zeile 1."}, {" Line 2.", " Zeile 2."}, {" Line 3.", " Zeile 3."}, {" Line 4.", " Zeile 4."}}},
      {"a translation in two messages stays whole",
       {Msg({Said("Line 1.", "1", 0, 1000)}), Msg({Tr("Zeile")}), Msg({Tr(" 1.")}),
        Msg({Said(" Line 2.", "1", 1000, 2000)}), Msg({Tr("Zeile")}), Msg({Tr(" 2.")})},
       {{"Line 1.", "Zeile 1."}, {" Line 2.", "Zeile 2."}}},
      {"a line said over two messages is one line with one translation",
       {Msg({Said("Line", "1", 0, 500)}), Msg({Said(" 1.", "1", 500, 1000)}), Msg({Tr("Zeile 1.")}),
        Msg({Said(" Line 2.", "1", 1000, 2000)}), Msg({Tr(" Zeile 2.")})},
       {{"Line 1.", "Zeile 1."}, {" Line 2.", " Zeile 2."}}},
      {"translations a line behind, in messages with the next lines' words, across speaker changes",
       {Msg({Said("Line 1.", "1", 0, 1000), Said(" Line", "2", 1000, 1500)}),
        Msg({Said(" 2.", "2", 1500, 2000), Tr("Zeile 1.")}), Msg({Tr(" Zeile")}),
        Msg({Tr(" 2."), Said(" Line 3.", "1", 2000, 3000)}), Msg({Tr(" Zeile 3.")})},
       {{"Line 1.", "Zeile 1."}, {" Line 2.", " Zeile 2."}, {" Line 3.", " Zeile 3."}}},
      {"a decimal point cut from its number, in a line and in its translation, ends no sentence",
       {Msg({Said("It costs 3.", "1", 0, 800)}), Msg({Said("5 euros.", "1", 800, 1500)}), Msg({Tr("Es kostet 3.")}),
        Msg({Tr("5 Euro.")}), Msg({Said(" Thanks.", "1", 1500, 2000)}), Msg({Tr(" Danke.")})},
       {{"It costs 3.5 euros.", "Es kostet 3.5 Euro."}, {" Thanks.", " Danke."}}},
      {"a line that ends no sentence, its translation lagging into the next one's: both go without, the lines after "
       "keep theirs",
       {Msg({Said("Hello", "1", 0, 500)}), Msg({Said(" Line 2.", "2", 500, 1000)}), Msg({Tr("Hallo")}),
        Msg({Tr(" Zeile 2.")}), Msg({Said(" Line 3.", "1", 1000, 2000)}), Msg({Tr(" Zeile 3.")})},
       {{"Hello", ""}, {" Line 2.", ""}, {" Line 3.", " Zeile 3."}}},
      {"a line the service leaves untranslated: the translation's source language says whose it is",
       {Msg({Said("Hello.", "1", 0, 1000, "en")}), Msg({Said(" Hallo.", "2", 1000, 2000, "de")}),
        Msg({Tr("Hello.", "de", "en")})},
       {{"Hello.", ""}, {" Hallo.", "Hello."}},
       Options{.lang = "en", .language_b = "de", .two_way = true}},
  };
  // Lines are handed on by what the stream says, not by how long it pauses.
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 10min, .translation_settle = 10min});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.messages);
    EXPECT_EQ(TranslatedLines(SendAndDrain(engine, c.opts, {PCM(640, 1)})), c.want);
  }
}

// One sentence of a generated stream.
struct Sentence {
  std::string speaker, language;
  std::vector<std::string> said;         // its original tokens
  std::vector<std::string> translation;  // its translation's tokens; none when the service keeps it as it is
  bool endpoint = false;                 // an "<end>" follows it
  bool unmarked = false;                 // ends without a mark, where its speaker, language or an endpoint ends it
};

// A stream of sentences and their translations as the service orders its
// final tokens (each translation after its sentence, up to two sentences
// later, in the middle of a sentence or after an endpoint; with `pieces`,
// in pieces, each as soon as its part of the sentence has been said or
// later), cut into messages at random, each with the service's non-final
// guesses of what comes next. With `unmarked_ends`, a sentence after which
// another speaker or language follows, or an endpoint, may end without a
// mark, and so may its translation.
struct CutStream {
  Options opts;
  std::vector<Sentence> sentences;
  std::vector<std::string> messages;
  std::string shown;  // the messages, for a failure: originals as said, «translations», ~non-final~
};

CutStream RandomCut(uint32_t seed, bool unmarked_ends, bool pieces) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  CutStream out;
  const bool two_way = seed % 2 == 1;
  const bool endpoints = seed % 4 < 2;
  out.opts = two_way ? Options{.lang = "en", .language_b = "de", .two_way = true} : Options{.translate_to = "de"};
  const int n = 6 + pick(10);
  std::string speaker = "1", language = "en";
  for (int i = 0; i < n; ++i) {
    Sentence s;
    if (i > 0 && pick(10) < 4) speaker = std::to_string(1 + (std::stoi(speaker) + pick(2)) % 3);
    if (two_way) {
      if (pick(10) < 3) language = language == "en" ? "de" : "en";
    } else {
      language = pick(8) == 0 ? "de" : "en";  // said in the target language already
    }
    s.speaker = speaker;
    s.language = language;
    const std::string mark = pick(4) == 0 ? "?" : ".";
    const int words = 1 + pick(5);
    for (int w = 0; w < words; ++w)
      s.said.push_back((i == 0 && w == 0 ? "" : " ") + (w == 0 ? "S" + std::to_string(i) : "w" + std::to_string(w)));
    if (pick(2)) {
      s.said.back() += mark;
    } else {
      s.said.push_back(mark);
    }
    if (two_way || language == "en") {
      s.translation.push_back((pick(2) ? " " : "") + ("T" + std::to_string(i)));
      for (int w = pick(4); w > 0; --w) s.translation.push_back(" u" + std::to_string(w));
      s.translation.push_back(mark);
    }
    s.endpoint = endpoints && pick(2);
    out.sentences.push_back(std::move(s));
  }
  for (size_t i = 0; unmarked_ends && i < out.sentences.size(); ++i) {
    Sentence& s = out.sentences[i];
    const bool cut = i + 1 == out.sentences.size() || s.endpoint || out.sentences[i + 1].speaker != s.speaker ||
                     (two_way && out.sentences[i + 1].language != s.language);
    if (!cut || pick(3) > 0) continue;
    s.unmarked = true;
    if (s.said.back() == "." || s.said.back() == "?") {
      s.said.pop_back();
    } else {
      s.said.back().pop_back();
    }
    if (!s.translation.empty()) s.translation.pop_back();
  }

  // The originals in order, each sentence's last token remembered.
  std::vector<base::JSON> said;
  std::vector<size_t> after;  // after[i]: the place right after sentence i (and its endpoint)
  int ms = 0;
  for (const auto& s : out.sentences) {
    for (const auto& text : s.said) {
      said.push_back({{"text", text},
                      {"start_ms", ms},
                      {"end_ms", ms + 120},
                      {"confidence", 0.93},
                      {"is_final", true},
                      {"speaker", s.speaker},
                      {"language", s.language},
                      {"translation_status", s.translation.empty() ? "none" : "original"}});
      ms += 120;
    }
    if (s.endpoint)
      said.push_back({{"text", "<end>"}, {"start_ms", ms}, {"end_ms", ms}, {"confidence", 1.0}, {"is_final", true}});
    after.push_back(said.size());
  }
  // Each translation goes somewhere between the end of its sentence and the
  // end of the second sentence after it, never before the translation of an
  // earlier sentence. With `pieces`, it comes in pieces, each translating a
  // part of the sentence: a piece may come as soon as its part has been
  // said (while the sentence goes on), or up to two sentences later.
  struct Piece {
    size_t sentence, from, to;  // the sentence's translation tokens [from, to)
  };
  std::vector<std::vector<Piece>> at(said.size() + 1);  // translations before said[k]
  size_t earliest = 0;
  for (size_t i = 0; i < out.sentences.size(); ++i) {
    const Sentence& s = out.sentences[i];
    if (s.translation.empty()) continue;
    const size_t m = s.translation.size();
    const size_t parts = pieces ? 1 + size_t(pick(int(std::min<size_t>(3, m)))) : 1;
    const size_t start = i == 0 ? 0 : after[i - 1];
    const size_t words = after[i] - start - (s.endpoint ? 1 : 0);
    const size_t hi_end = after[std::min(i + 2, after.size() - 1)];
    for (size_t p = 0; p < parts; ++p) {
      const size_t part_said = p + 1 == parts ? words : (words * (p + 1) + parts - 1) / parts;
      const size_t lo = std::max(earliest, start + part_said);
      const size_t hi = std::max(lo, hi_end);
      earliest = lo + size_t(pick(int(hi - lo + 1)));
      at[earliest].push_back({i, m * p / parts, m * (p + 1) / parts});
    }
  }
  std::vector<base::JSON> stream;
  for (size_t k = 0; k <= said.size(); ++k) {
    for (const Piece& piece : at[k]) {
      const Sentence& s = out.sentences[piece.sentence];
      for (size_t t = piece.from; t < piece.to; ++t) {
        stream.push_back({{"text", s.translation[t]},
                          {"is_final", true},
                          {"language", s.language == "en" ? "de" : "en"},
                          {"source_language", s.language},
                          {"translation_status", "translation"}});
      }
    }
    if (k < said.size()) stream.push_back(said[k]);
  }

  auto show = [](const base::JSON& t) {
    const std::string text = base::JSONString(t, "text");
    if (!base::JSONBool(t, "is_final")) return "~" + text + "~";
    if (base::JSONString(t, "translation_status") == "translation") return "«" + text + "»";
    return text;
  };
  for (size_t k = 0; k < stream.size();) {
    base::JSON tokens = base::JSON::array();
    if (pick(8) > 0) {
      for (int m = 1 + pick(5); m > 0 && k < stream.size(); --m) tokens.push_back(stream[k++]);
    }
    // The service's guesses: the tokens about to become final, sent again until they are.
    for (size_t g = k, m = size_t(pick(3)); g < stream.size() && m > 0; ++g) {
      if (base::JSONString(stream[g], "text") == "<end>") continue;
      base::JSON guess = stream[g];
      guess["is_final"] = false;
      tokens.push_back(std::move(guess));
      --m;
    }
    out.shown += "|";
    for (const auto& t : tokens) out.shown += show(t);
    out.messages.push_back(base::DumpJSON({{"tokens", tokens}}));
  }
  out.shown += "|";
  return out;
}

// What a stored line carries.
struct Heard {
  std::string text, speaker, translated;
  bool operator==(const Heard&) const = default;
  friend void PrintTo(const Heard& h, std::ostream* os) {
    *os << "{\"" << h.text << "\", " << h.speaker << ", \"" << h.translated << "\"}";
  }
};

// However the service cuts one ordered stream into messages, every line is
// one sentence of one speaker and carries that sentence's translation, whole,
// and no other. Where a sentence ends without a mark, where its translation
// ends cannot be told from the next one's once both lag: that line, and the
// next one waiting for a translation, may go without.
TEST_F(SonioxLiveTest, EveryLineKeepsItsOwnTranslationHoweverTheStreamIsCut) {
  // Lines are handed on by what the stream says, not by how long it pauses.
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 10min, .translation_settle = 10min});
  // Seeds 1-200: translations whole; 201-300: some sentences unmarked;
  // 301-600: translations in pieces that lag behind later originals, the
  // last 100 with unmarked sentences as well.
  constexpr uint32_t kSeeds = 600;
  std::vector<uint32_t> failed;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    const CutStream cut = RandomCut(seed, (seed > 200 && seed <= 300) || seed > 500, seed > 300);
    server_.WebSocket("/transcribe-websocket", [&cut](WsSession& s) {
      if (!s.Read() || !s.Read()) return;  // config, audio
      for (const auto& m : cut.messages) s.SendText(m);
      s.Read();  // end of audio
      s.SendText(R"({"tokens":[],"finished":true})");
      s.Close(1000, "");
    });
    std::vector<Heard> want, got;
    std::vector<bool> may_lack;  // whether the line may go without its translation
    bool after_unmarked = false;
    for (const auto& s : cut.sentences) {
      std::string text, translated;
      for (const auto& t : s.said) text += t;
      for (const auto& t : s.translation) translated += t;
      want.push_back({text, s.speaker, translated});
      may_lack.push_back(s.unmarked || after_unmarked);
      if (!s.translation.empty()) after_unmarked = s.unmarked;
    }
    for (const auto& r : SendAndDrain(engine, cut.opts, {PCM(640, 1)}))
      got.push_back({r.text, r.speaker, r.translated});
    bool ok = got.size() == want.size();
    for (size_t i = 0; ok && i < got.size(); ++i) {
      ok = got[i] == want[i] || (may_lack[i] && got[i] == Heard{want[i].text, want[i].speaker, ""});
    }
    if (ok) continue;
    failed.push_back(seed);
    ADD_FAILURE() << "seed " << seed << (cut.opts.two_way ? ", two-way" : ", one-way") << ", messages:\n"
                  << cut.shown << "\n"
                  << ::testing::PrintToString(got) << "\nwanted\n"
                  << ::testing::PrintToString(want);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kSeeds
                              << " seeds failed: " << ::testing::PrintToString(failed);
}

// A sentence said in two pieces whose translation comes in two pieces, each
// one piece of originals late ("Line 1", " Line 2.", "Zeile 1", " Line 3",
// " Zeile 2.", " Line 4.", ...): every line keeps its own sentence's
// translation, for the whole meeting.
TEST_F(SonioxLiveTest, ATranslationLaggingByAPieceStaysWithItsSentence) {
  constexpr int kSentences = 59;
  std::vector<std::string> originals, translations;
  std::vector<Translated> want;
  for (int k = 0; k < kSentences; ++k) {
    const std::string a = std::to_string(2 * k + 1), b = std::to_string(2 * k + 2);
    const std::string lead = k == 0 ? "" : " ";
    originals.push_back(Msg({Said(lead + "Line " + a, "1", k * 2000, k * 2000 + 900)}));
    originals.push_back(Msg({Said(" Line " + b + ".", "1", k * 2000 + 1000, k * 2000 + 1900)}));
    translations.push_back(Msg({Tr(lead + "Zeile " + a)}));
    translations.push_back(Msg({Tr(" Zeile " + b + ".")}));
    want.push_back({lead + "Line " + a + " Line " + b + ".", lead + "Zeile " + a + " Zeile " + b + "."});
  }
  std::vector<std::string> messages;
  for (size_t i = 0; i < originals.size(); ++i) {
    messages.push_back(originals[i]);
    if (i >= 1) messages.push_back(translations[i - 1]);
  }
  messages.push_back(translations.back());
  Script(messages);
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 10min, .translation_settle = 10min});
  EXPECT_EQ(TranslatedLines(SendAndDrain(engine, Options{.translate_to = "de"}, {PCM(640, 1)})), want);
}

// Translations that stall for longer than lines may wait, for more lines
// than any fixed count: the lines are handed on without them, and the
// translations, when they come, go with none of the later lines, which keep
// their own.
TEST_F(SonioxLiveTest, TranslationsLateBeyondTheWaitGoWithNoLaterLine) {
  constexpr int kStalled = 40, kAfter = 5;
  auto handed = std::make_shared<test::Notification>();
  server_.WebSocket("/transcribe-websocket", [handed](WsSession& s) {
    if (!s.Read() || !s.Read()) return;  // config, audio
    for (int i = 1; i <= kStalled; ++i)
      s.SendText(Msg({Said(" Line " + std::to_string(i) + ".", "1", i * 1000, i * 1000 + 900)}));
    handed->WaitFor();
    // The speaker went on meanwhile; then the translations come, in order.
    base::JSON tokens = base::JSON::array();
    for (int i = kStalled + 1; i <= kStalled + kAfter; ++i)
      tokens.push_back(
          base::ParseJSON(Said(" Line " + std::to_string(i) + ".", "1", i * 1000, i * 1000 + 900)).value());
    for (int i = 1; i <= kStalled + kAfter; ++i)
      tokens.push_back(base::ParseJSON(Tr(" Zeile " + std::to_string(i) + ".")).value());
    s.SendText(base::DumpJSON({{"tokens", tokens}}));
    s.Read();  // end of audio
    s.Close(1000, "");
  });
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 100ms, .translation_settle = 20ms, .tick = 10ms});
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, Options{.translate_to = "de"});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_TRUE(q->audio->Send(ctx, PCM(640, 1)));
  std::vector<Result> rs;
  while (rs.size() < size_t(kStalled)) {
    auto r = q->results->RecvFor(ctx, test::kPatience);
    if (!r) break;
    rs.push_back(*r);
  }
  handed->Notify();
  ASSERT_EQ(rs.size(), size_t(kStalled)) << "the stalled lines were not handed on without their translations";
  q->audio->Close();
  for (auto& r : Drain(*q, ctx)) rs.push_back(r);
  ctx->Cancel();
  std::vector<Translated> want;
  for (int i = 1; i <= kStalled + kAfter; ++i) {
    want.push_back({" Line " + std::to_string(i) + ".", i > kStalled ? " Zeile " + std::to_string(i) + "." : ""});
  }
  std::vector<Translated> got;
  for (const auto& r : rs)
    if (r.final) got.push_back({r.text, r.translated});
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

// A speaker who goes on without a sentence end gets lines a reader can take
// in, while the translation of what they say is still to come; the
// translation, when it comes, goes to the first of them.
TEST_F(SonioxLiveTest, ALineStaysReaderSizedWhileItsTranslationLags) {
  std::vector<std::string> messages;
  std::string speech;
  for (int w = 0; w < 300; ++w) {
    const std::string word = (w == 0 ? "Word" : " word") + std::to_string(w);
    speech += word;
    messages.push_back(Msg({Said(word, "1", w * 200, w * 200 + 150)}));
  }
  messages.push_back(Msg({Tr("Eine lange Rede.")}));
  Script(messages);
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 10min, .translation_settle = 10min});
  const auto rs = SendAndDrain(engine, Options{.translate_to = "de"}, {PCM(640, 1)});
  ASSERT_GE(rs.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    joined += rs[i].text;
    EXPECT_LE(rs[i].text.size(), 500u);
    EXPECT_EQ(rs[i].translated, i == 0 ? "Eine lange Rede." : "");
  }
  EXPECT_EQ(joined, speech);
}

// A line before a pause comes out after a moment, without waiting for the
// next line or for the translation wait: once its translation has ended its
// sentence and nothing more of it came, or, when the service keeps it as it
// is, once nothing more of it came.
TEST_F(SonioxLiveTest, ALineBeforeAPauseComesOutAfterAMoment) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;  // the messages before and after the pause
    std::vector<Translated> want;
  } cases[] = {
      {"a translated line",
       {Msg({Said("Line 1.", "1", 0, 1000)}), Msg({Tr("Zeile 1.")})},
       {Msg({Said(" Line 2.", "1", 1000, 2000), Tr(" Zeile 2.")})},
       {{"Line 1.", "Zeile 1."}, {" Line 2.", " Zeile 2."}}},
      {"a line said in the target language",
       {Msg({Tok("Hallo", true, "1", "none", 0, 1000)})},
       {Msg({Said(" Line 2.", "1", 1000, 2000), Tr(" Zeile 2.")})},
       {{"Hallo", ""}, {" Line 2.", " Zeile 2."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first_out = std::make_shared<test::Notification>();
    server_.WebSocket("/transcribe-websocket", [&c, first_out](WsSession& s) {
      if (!s.Read() || !s.Read()) return;  // config, audio
      for (const auto& m : c.before) s.SendText(m);
      first_out->WaitFor();
      for (const auto& m : c.after) s.SendText(m);
      s.Read();  // end of audio
      s.Close(1000, "");
    });
    SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                        SonioxTimings{.translation_wait = 10min, .translation_settle = 50ms, .tick = 10ms});
    EXPECT_EQ(TranslatedLines(RunPastFirst(engine, *first_out)), c.want);
  }
}

// A line whose translation does not come within the wait is handed on
// untranslated; its translation, when it comes later, goes with no other line.
TEST_F(SonioxLiveTest, ALineWaitsForItsTranslationOnlySoLong) {
  auto first_out = std::make_shared<test::Notification>();
  server_.WebSocket("/transcribe-websocket", [first_out](WsSession& s) {
    if (!s.Read() || !s.Read()) return;  // config, audio
    s.SendText(Msg({Tok("Line 1.", true, "1", "original", 0, 1000)}));
    first_out->WaitFor();
    s.SendText(Msg({Tok("Zeile 1.", true, "", "translation", 0, 0)}));
    s.SendText(Msg({Tok("Line 2.", true, "1", "original", 1000, 2000)}));
    s.SendText(Msg({Tok("Zeile 2.", true, "", "translation", 0, 0)}));
    s.Read();  // end of audio
    s.Close(1000, "");
  });
  SonioxEngine engine("sk-live", server_.WsBaseURL() + "/transcribe-websocket",
                      SonioxTimings{.translation_wait = 200ms, .tick = 20ms});
  // The first line comes out on its own, the service holding back its translation meanwhile.
  EXPECT_EQ(TranslatedLines(RunPastFirst(engine, *first_out)),
            (std::vector<Translated>{{"Line 1.", ""}, {"Line 2.", "Zeile 2."}}));
}

TEST_F(SonioxLiveTest, ServiceClosingFirstSetsErrorAndStatusOutlivesAFailedStart) {
  EXPECT_EQ(engine_->EngineStatus().state, "");
  EXPECT_EQ(engine_->EngineStatus().err, "");
  server_.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.SendText(Msg({Tok("held", true, "1", "original", 0, 100)}));
    s.SendText(R"({"error_code":401,"error_message":"bad"})");
    s.Close(4001, "");
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, Options{.translate_to = "vi"});
  ASSERT_TRUE(q);
  auto rs = Drain(*q, ctx);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].text, "held");
  EXPECT_EQ(engine_->EngineStatus().state, "error");
  // The service's own words first, then the close.
  EXPECT_EQ(engine_->EngineStatus().err, "soniox: 401 bad (the service closed the stream: 4001)");
  EXPECT_EQ(rs[1].gap, (Gap{GapCause::kNotSent, "soniox: 401 bad (the service closed the stream: 4001)"}));
  q->audio->Close();
  ctx->Cancel();

  // A failed connection leaves the status as it was.
  server_.WebSocket("/transcribe-websocket", [](WsSession& s) { s.Refuse(401, "no"); });
  auto failed = engine_->Stream(base::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "soniox: connect: websocket: bad handshake (status 401)");
  EXPECT_TRUE(base::IsError(failed.error(), ws::kErrBadHandshake));
  EXPECT_EQ(engine_->EngineStatus().state, "error");
}

// A service that drops the connection: no hand-off of the caller's ever
// hangs, and while the stream is dialled again the status says why.
TEST_F(SonioxLiveTest, FailedAudioWriteSetsErrorAndNeverFreezesTheCaller) {
  auto again = std::make_shared<test::Notification>();
  auto on_redial = std::make_shared<EngineStatusInfo>();
  server_.WebSocket("/transcribe-websocket",
                    [this, again, on_redial, n = std::make_shared<std::atomic<int>>(0)](WsSession& s) {
                      if (++*n == 2) {
                        *on_redial = engine_->EngineStatus();
                        again->Notify();
                      }
                      s.Read();
                      s.Drop();
                    });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  // The reader sees the dropped connection; keep sending: no hand-off may hang.
  std::thread drain([&] { Drain(*q, ctx); });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(q->audio->Send(ctx, PCM(6400, 1))) << "hand-off " << i;
  }
  // The chunks may all have fitted in the socket buffers before the service
  // dropped the connection: the end of audio waits until the drop has shown
  // (the stream dialled again), since a drop after our end of the stream is
  // its normal end.
  EXPECT_TRUE(again->WaitFor());
  q->audio->Close();
  drain.join();
  ctx->Cancel();
  EXPECT_EQ(on_redial->state, "reconnecting");
  EXPECT_TRUE(on_redial->err.starts_with("soniox: connection closed: ")) << on_redial->err;
}

TEST_F(SonioxLiveTest, AnyEndOfTheConnectionAfterOurEndOfAudioEndsTheStreamWell) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> end;
  } cases[] = {
      {"a normal close", [](WsSession& s) { s.Close(1000, ""); }},
      {"a close with another code", [](WsSession& s) { s.Close(4000, "bye"); }},
      {"the connection dropped without a close frame", [](WsSession& s) { s.Drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.WebSocket("/transcribe-websocket", [&c](WsSession& s) {
      if (!s.Read()) return;  // config
      if (!s.Read()) return;  // audio
      s.SendText(Msg({Tok("Last words", true, "1", "", 0, 400), Tok("<end>", true, "", "", 0, 0)}));
      while (auto f = s.Read())
        if (f->binary && f->data.empty()) break;  // our end of audio
      c.end(s);
    });
    auto rs = Run({});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].text, "Last words");
    EXPECT_EQ(engine_->EngineStatus().state, "streaming") << engine_->EngineStatus().err;
    EXPECT_EQ(engine_->EngineStatus().err, "");
  }
}

TEST(SonioxNetworkTest, StreamsToAServiceElsewhereOnTheNetworkOverPlainWs) {
  const auto why = test::OnAnotherHost([](const std::string& address) {
    FakeServer lan({.address = address});
    lan.WebSocket("/transcribe-websocket", [](WsSession& s) {
      if (!s.Read()) return;  // config
      if (!s.Read()) return;  // audio
      s.SendText(Msg({Tok("over the network", true, "1", "", 0, 400), Tok("<end>", true, "", "", 0, 0)}));
      s.Read();  // end of audio
      s.Close(1000, "");
    });
    auto engine = NewSonioxEngine("sk-live", lan.WsBaseURL() + "/transcribe-websocket");
    auto rs = SendAndDrain(*engine, {}, {PCM(640, 1)});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].text, "over the network");
    EXPECT_EQ(engine->EngineStatus().state, "streaming") << engine->EngineStatus().err;
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

TEST_F(SonioxLiveTest, CancelEndsAReaderWaitingOnItsHandOffAtOnce) {
  server_.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.SendText(Msg({Tok("one", true, "1", "", 0, 100)}));
    s.WaitEnd(5000ms);
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  // The reader waits for us to take "one" once it stands in the unbuffered queue.
  ASSERT_TRUE(test::WaitUntil([&] { return q->results->Size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  ctx->Cancel();
  while (q->results->Recv(nullptr)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kCancelGrace) << "the stream ended only when the grace ran out";
  q->audio->Close();
}

TEST_F(SonioxLiveTest, CancelCutsOffAReaderWaitingForAMessageAfterTheGrace) {
  server_.WebSocket("/transcribe-websocket", [](WsSession& s) {
    s.Read();
    s.WaitEnd(30000ms);  // the service says nothing
  });
  auto ctx = base::WithCancel(base::Background());
  auto q = engine_->Stream(ctx, {});
  ASSERT_TRUE(q);
  const auto t0 = std::chrono::steady_clock::now();
  ctx->Cancel();
  while (q->results->Recv(nullptr)) {
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  // Generous for a busy machine, well short of the service's own end.
  EXPECT_LT(took, kCancelGrace + test::kPatience);
  q->audio->Close();
}

TEST(SonioxBuildResultTest, SpeakerAndSpan) {
  std::vector<SonioxToken> toks = {
      {"A", true, "1", "original", "en", 100, 200},
      {"B", true, "2", "", "en", 50, 300},
      {"T", true, "9", "translation", "vi", 0, 5000},
      {"C", false, "3", "", "en", 0, 9000},
  };
  Result r = SonioxBuildResult(toks);
  EXPECT_EQ(r.text, "AB");
  EXPECT_EQ(r.translated, "T");
  EXPECT_EQ(r.speaker, "2");
  EXPECT_EQ(r.start, 50ms);
  EXPECT_EQ(r.end, 300ms);
  EXPECT_TRUE(r.final);
}

}  // namespace
}  // namespace parlox::stt
