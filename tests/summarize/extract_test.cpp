/*
 * Tests how a transcript is costed and split into parts, and how model replies are read and
 * repaired into an Analysis. They also test how RunLLM retries, extracts each part and merges the
 * parts, and how ids are renumbered across parts. Scripted is handed its replies, or failures, in
 * the order the calls should get them. It records each call's system prompt, user text and format,
 * and the tests inspect those records.
 */
#include "summarize/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "summarize/keys.h"
#include "summarize/prompts.h"
#include "summarize/scripted.h"

namespace parlox::summarize {
namespace {

using ::testing::HasSubstr;
using testing::Scripted;
using ::testing::StartsWith;

// Splitting must lose no bytes, so the parts joined back together must equal the input.
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// ---- cost and splitting ----

TEST(Cost, QuarterTokensByCharacterClass) {
  // Under QuarterTokens an ASCII letter costs 1, "ệ" costs 2 (21,000 of them make 42,000), and
  // "中", the emoji and an invalid byte cost 4 each. RuneUTF16 counts UTF-16 units: 2 for the emoji
  // plus 1 for "a".
  EXPECT_EQ(CostOf(std::string(42000, 'a'), QuarterTokens), 42000);
  std::string vi;
  for (int i = 0; i < 21000; ++i) vi += "ệ";
  EXPECT_EQ(CostOf(vi, QuarterTokens), 42000);
  EXPECT_EQ(CostOf("中", QuarterTokens), CostOf("abcd", QuarterTokens));
  EXPECT_EQ(CostOf("😀", QuarterTokens), 4);
  EXPECT_EQ(CostOf("\xff", QuarterTokens), 4);  // one U+FFFD
  EXPECT_EQ(CostOf("😀a", RuneUTF16), 3);
  // These expectations fit the quarter-token cost divided by four, rounded down, plus one: empty
  // gives 1, 7 gives 1+1=2, 8 gives 2+1=3.
  EXPECT_EQ(EstimateTokens(""), 1);
  EXPECT_EQ(EstimateTokens("abcdefg"), 2);
  EXPECT_EQ(EstimateTokens("abcdefgh"), 3);
}

TEST(Split, WholeTextWithinTheLimitIsOnePart) {
  // An empty transcript still gives one empty part, and a text whose cost equals the limit is not
  // split.
  EXPECT_EQ(SplitTranscript("", 10, QuarterTokens), std::vector<std::string>{""});
  const std::string text(42000, 'a');
  EXPECT_EQ(SplitTranscript(text, 42000, QuarterTokens).size(), 1u);
  EXPECT_GE(SplitTranscript(text + "\nb", 42000, QuarterTokens).size(), 2u);
}

TEST(Split, LinesStayWholeWhenEachFits) {
  const std::string l(39, 'x');
  const std::string text = l + "\n" + l + "\n" + l + "\n";  // 40 each
  // Each line costs 40, so two lines (80) fit the 100 limit and a third would make 120, so it
  // starts the second part.
  auto parts = SplitTranscript(text, 100, QuarterTokens);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], l + "\n" + l + "\n");
  EXPECT_EQ(parts[1], l + "\n");
  // A part whose cost equals the limit stays open.
  auto exact = SplitTranscript(text + "y", 80, QuarterTokens);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0], l + "\n" + l + "\n");
}

TEST(Split, ALongLineIsCutIntoPartsOfItsOwn) {
  const std::string text = "ab\n" + std::string(10, 'c') + " " + std::string(10, 'd') + "\nef\n";
  // The middle line costs 22, over the 16 limit, so it is cut at its blank into two 11-cost
  // pieces. These pieces are not joined with neighbouring lines, even though "ef\n" would fit
  // beside the last one.
  auto parts = SplitTranscript(text, 16, QuarterTokens);
  EXPECT_EQ(Join(parts), text);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "ab\n");
  EXPECT_EQ(parts[1], std::string(10, 'c') + " ");
  EXPECT_EQ(parts[2], std::string(10, 'd') + "\n");
  EXPECT_EQ(parts[3], "ef\n");
}

// Any limit below 4 acts as 4, so a 4-cost character fits alone. "中a" would cost 5, so "a" stays
// apart.
TEST(Split, LimitsBelowFourCountAsFour) {
  for (int limit : {-5, 0, 1, 2, 3}) {
    auto parts = SplitTranscript("中中a", limit, QuarterTokens);
    EXPECT_EQ(parts, (std::vector<std::string>{"中", "中", "a"})) << limit;
  }
}

// The first cut falls after the blank that keeps the piece at 6. Tabs are not blanks, so the
// second line takes a hard cut at 6 characters. A cut at the leading blank would leave an empty
// piece, so that line is cut every 4 characters.
TEST(SplitLine, CutsAtTheLastBlankThatFitsButNeverAtTabsOrALeadingBlank) {
  EXPECT_EQ(SplitLine("aa bb cc", 6, QuarterTokens), (std::vector<std::string>{"aa bb ", "cc"}));
  EXPECT_EQ(SplitLine("aa\tbb\tcc", 6, QuarterTokens), (std::vector<std::string>{"aa\tbb\t", "cc"}));
  EXPECT_EQ(SplitLine(" abcdefgh", 4, QuarterTokens), (std::vector<std::string>{" abc", "defg", "h"}));
  // Never inside a multi-byte character.
  EXPECT_EQ(SplitLine("ệệệ", 4, QuarterTokens), (std::vector<std::string>{"ệệ", "ệ"}));
}

// A cut at a blank can leave a rest that, with the next character, is still
// over the limit; the line is then cut again right before that character.
TEST(SplitLine, NoPieceIsOverItsLimit) {
  // Mixed widths make a cut at a blank leave a rest that, with the following wide character,
  // passes the limit.
  const std::vector<std::pair<std::string, int>> cases = {
      {"a bcdefg中", 8},
      {"x yyyyyyy中中 z中", 8},
      {"a 中中中中", 5},
      {"ab cdefghij😀k l", 10},
      {"Một hai ba 一二三四五六 bốn năm sáu 七八九十 bảy", 9},
  };
  // Both cost functions are checked: each piece must be non-empty and within the limit, and the
  // pieces must join back to the line.
  for (CharCost cost : {QuarterTokens, RuneUTF16}) {
    for (const auto& [line, limit] : cases) {
      auto pieces = SplitLine(line, limit, cost);
      EXPECT_EQ(Join(pieces), line);
      for (const auto& p : pieces) {
        EXPECT_FALSE(p.empty()) << line;
        EXPECT_LE(CostOf(p, cost), limit) << line << " piece " << p;
      }
    }
  }
}

// A fixed-seed linear congruential generator makes the 400 random rounds the same on every run.
// Lines have 1 to 40 atoms and limits run from 4 to 15.
TEST(SplitLine, PropertyOverManyLinesAndLimits) {
  const std::vector<std::string> atoms = {"a", " ", "ệ", "中", "😀", "\t", "bc"};
  uint32_t seed = 7;
  for (int round = 0; round < 400; ++round) {
    std::string line;
    // The shift by 16 uses the generator's higher bits, whose period is longer than the low bits'.
    const int len = 1 + static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 40;
    for (int i = 0; i < len; ++i) line += atoms[((seed = seed * 1103515245 + 12345) >> 16) % atoms.size()];
    const int limit = 4 + static_cast<int>(((seed = seed * 1103515245 + 12345) >> 16) % 12);
    // The line is doubled across a newline so that line splitting and cutting inside a line are
    // exercised together.
    auto parts = SplitTranscript(line + "\n" + line, limit, QuarterTokens);
    EXPECT_EQ(Join(parts), line + "\n" + line);
    for (const auto& p : parts) EXPECT_LE(CostOf(p, QuarterTokens), limit) << line;
  }
}

// ---- reply readers ----

TEST(JSONObject, FindsTheObjectInsideThinkBlocksFencesAndProse) {
  // The cases show what JSONObject skips: think blocks, including a "{...}" inside them, code
  // fences with or without a language tag, and surrounding prose. Nested braces stay inside the
  // object, and a "}" in a later think block does not end it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<think>\nhmm {not this}\n</think>\n```json\n{\"summary\":\"x\"}\n```", "{\"summary\":\"x\"}"},
      {"Here you go: {\"a\":{\"b\":1}} hope it helps", "{\"a\":{\"b\":1}}"},
      {"```\n{\"a\":1}```", "{\"a\":1}"},
      {"<think>a</think>{\"a\":1}<think>b}</think>", "{\"a\":1}"},
  };
  for (const auto& [reply, want] : cases) {
    auto got = JSONObject(reply);
    ASSERT_TRUE(got.has_value()) << reply;
    EXPECT_EQ(*got, want);
  }
}

TEST(JSONObject, NoObjectQuotesTheReplyCutTo200Bytes) {
  auto e = JSONObject("sorry, no");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "no JSON object in model reply: \"sorry, no\"");
  auto open = JSONObject("<think>{ still thinking");
  ASSERT_FALSE(open.has_value());  // an unclosed think block stays and holds no "}"
  std::string longer(199, 'x');
  longer += "ệ tail";
  auto cut = JSONObject(longer);
  ASSERT_FALSE(cut.has_value());
  // The 200-byte cut lands inside "ệ", whose lone lead byte is shown as \xe1, followed by an
  // ellipsis.
  EXPECT_EQ(cut.error().Message(), "no JSON object in model reply: \"" + std::string(199, 'x') + "\\xe1…\"");
}

TEST(ParseReply, RepairsRenamedKeysAndRecordsTheNotes) {
  // The reply uses renamed keys ("themes", "tasks" with a "task" text) and evidence as the string
  // "3-4". Parsing maps them onto topics and actions, reads the evidence as [3, 4], trims the
  // summary and sets version 1.
  auto a = ParseReply(
      "```json\n{\"summary\":\"  Plan  \",\"themes\":[{\"id\":\"t1\",\"title\":\"Budget\"}],"
      "\"issues\":[\"model note\"],\"tasks\":[{\"task\":\"Send it\",\"evidence\":\"3-4\"}]}\n```");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(a->summary, "Plan");
  ASSERT_EQ(Items(a->topics).size(), 1u);
  ASSERT_EQ(Items(a->actions).size(), 1u);
  EXPECT_EQ(a->actions->at(0).text, "Send it");
  EXPECT_EQ(a->actions->at(0).evidence, (Seqs{{3, 4}}));
  // The model's own issue stays first, and at least one note about the repairs follows it.
  ASSERT_GE(Items(a->issues).size(), 2u);
  EXPECT_EQ(a->issues->at(0), "model note");
}

TEST(ParseReply, UnusableReplies) {
  // An empty expected prefix marks the one case that must parse. That case is then checked for the
  // replacement character in its summary.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"summary\":\"   \"}", "model reply has an empty summary"},
      {"{\"summary\": 12, }", "parse model JSON: "},
      {"no object", "no JSON object in model reply: "},
      {"{\"summary\":\"Họp kế hoạch c\xe1\xbb", "no JSON object in model reply: "},  // cut inside a character
      {"{\"summary\":\"Họp \xe1\xbb\"}", ""},  // a cut character inside a text reads as U+FFFD
  };
  for (const auto& [reply, prefix] : cases) {
    auto a = ParseReply(reply);
    if (prefix.empty()) {
      ASSERT_TRUE(a.has_value()) << reply;
      EXPECT_EQ(a->summary, "Họp \xEF\xBF\xBD");
      continue;
    }
    ASSERT_FALSE(a.has_value()) << reply;
    EXPECT_THAT(a.error().Message(), StartsWith(prefix)) << reply;
  }
}

// ---- retry ----

const std::string kGood = R"({"summary":"Good","topics":[{"id":"T1","title":"Budget"}]})";

// A blank summary makes the first reply unusable, so exactly one more call is made. A single-part
// transcript gets no "This is part" text, and every call asks for the meeting_extraction format.
TEST(Retry, AnUnusableReplyIsAskedForOnceMore) {
  Scripted m;
  m.replies = {std::string(R"({"summary":" "})"), kGood};
  Input in{.title = "W", .transcript = "[1] a\n"};
  auto a = RunLLM(base::Background(), m, in, 12000);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(a->summary, "Good");
  EXPECT_EQ(a->topics->at(0).id, "T1");  // one part: ids as the model wrote them
  EXPECT_THAT(m.calls[0].user, ::testing::Not(HasSubstr("This is part")));
  EXPECT_EQ(m.calls[0].format, "meeting_extraction");
}

// The first reply has no JSON and the second has an empty summary; only the second's error becomes
// the cause of the kFailed error.
TEST(Retry, TwoUnusableRepliesFailWithTheSecondAsCause) {
  Scripted m;
  m.replies = {std::string("nope"), std::string(R"({"summary":""})")};
  auto a = RunLLM(base::Background(), m, Input{.transcript = "[1] a\n"}, 12000);
  ASSERT_FALSE(a.has_value());
  const Error* e = AsSummaryError(a.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ErrorKind::kFailed);
  EXPECT_EQ(e->message, kUnusableSummary);
  ASSERT_NE(a.error().Cause(), nullptr);
  EXPECT_EQ(a.error().Cause()->Message(), "model reply has an empty summary");
  EXPECT_EQ(m.calls.size(), 2u);
}

// A call that fails, as opposed to one whose reply is unusable, is not retried. Its error kind
// reaches the caller, and the transcript's second part is never sent.
TEST(Retry, AFailedCallIsNeverRepeatedAndLaterPartsAreNotSent) {
  Scripted m;
  m.replies = {base::Fail(NotReady("Ollama isn't running. Start Ollama, then try again."))};
  Input in{.transcript = std::string(30000, 'a') + "\n" + std::string(30000, 'b') + "\n"};
  auto a = RunLLM(base::Background(), m, in, 12000);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(AsSummaryError(a.error())->kind, ErrorKind::kNotReady);
  EXPECT_EQ(m.calls.size(), 1u);
}

// ---- several parts ----

Input TwoParts() {
  // Ollama: parts of 42,000 quarter tokens.
  return Input{.title = "Long",
               .transcript = "[1] " + std::string(30000, 'a') + "\n[2] " + std::string(30000, 'b') + "\n"};
}

// Three calls are made: one per part, then a merge call with MergePrompt as its system prompt.
TEST(Parts, EachPartIsExtractedThenMergedByTheModel) {
  Scripted m;
  m.replies = {std::string(R"({"summary":"one","topics":[{"id":"t1","title":"Budget"}],
                "decisions":[{"id":"d1","text":"Cut costs","topic":"T1"}],
                "people":[{"key":"person:ann","name":"Ann"}]})"),
               std::string(R"({"summary":"two","topics":[{"id":"t1","title":"Hiring"}],
                "entities":[{"key":"org:acme","name":"Acme","kind":"org"}],"issues":["part note"]})"),
               std::string(R"({"summary":"Merged","topics":[{"id":"t1","title":"Budget"}],"issues":["merge note"]})")};
  auto a = RunLLM(base::Background(), m, TwoParts(), 12000);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_EQ(m.calls.size(), 3u);
  EXPECT_THAT(m.calls[0].user, HasSubstr("This is part 1 of 2 of the transcript"));
  EXPECT_THAT(m.calls[1].user, HasSubstr("This is part 2 of 2 of the transcript"));
  EXPECT_EQ(m.calls[2].system, MergePrompt());
  // The merge input carries the renumbered parts: the second part's topic is t2.
  EXPECT_THAT(m.calls[2].user, HasSubstr("\"t2\""));
  EXPECT_EQ(a->summary, "Merged");
  // People and entities of the parts survive the model's merge.
  ASSERT_EQ(Items(a->people).size(), 1u);
  EXPECT_EQ(a->people->at(0).key, "person:ann");
  ASSERT_EQ(Items(a->entities).size(), 1u);
  // Issues of the parts come before the model's own.
  auto it1 = std::find(Items(a->issues).begin(), Items(a->issues).end(), "part note");
  auto it2 = std::find(Items(a->issues).begin(), Items(a->issues).end(), "merge note");
  ASSERT_NE(it1, Items(a->issues).end());
  ASSERT_NE(it2, Items(a->issues).end());
  EXPECT_LT(it1, it2);
}

// Both merge replies are unusable, so the merge is asked for once more and then done without the
// model. Action texts that differ only in case, spacing and a final period count as one. The kept
// actions are renumbered from a1.
TEST(Parts, TwoUnusableMergeRepliesGiveTheDeterministicMerge) {
  Scripted m;
  m.replies = {std::string(R"({"summary":"one","actions":[{"text":"Send report"}]})"),
               std::string(R"({"summary":"two","actions":[{"text":"send  report."},{"text":"Book room"}]})"),
               std::string("garbage"), std::string("more garbage")};
  auto a = RunLLM(base::Background(), m, TwoParts(), 12000);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(m.calls.size(), 4u);
  EXPECT_EQ(m.Count(MergePrompt()), 2u);
  ASSERT_EQ(Items(a->actions).size(), 2u);  // united by text
  EXPECT_EQ(a->actions->at(0).id, "a1");
}

// Unlike unusable merge replies, a failed merge call gives no fallback: its error ends the run.
TEST(Parts, AMergeCallThatFailsOtherwiseEndsTheAnalysis) {
  Scripted m;
  m.replies = {std::string(R"({"summary":"one"})"), std::string(R"({"summary":"two"})"),
               base::Fail(NotReady("Ollama isn't running. Start Ollama, then try again."))};
  auto a = RunLLM(base::Background(), m, TwoParts(), 12000);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(AsSummaryError(a.error())->kind, ErrorKind::kNotReady);
}

// Each part has 3,000 decisions, so the merge input exceeds the limit. No merge call is made, and
// all 3,000 distinct decisions are kept.
TEST(Parts, AMergeInputOverTheLimitIsMergedWithoutTheModel) {
  Scripted m;
  std::string big = R"({"summary":"s","decisions":[)";
  for (int i = 0; i < 3000; ++i)
    big += fmt::format("{}{{\"text\":\"decision number {} of the part\"}}", i ? "," : "", i);
  big += "]}";
  m.replies = {big, big};
  auto a = RunLLM(base::Background(), m, TwoParts(), 12000);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(Items(a->decisions).size(), 3000u);
}

// Topic ids are numbered in one sequence across all parts, and the empty middle part takes no
// number. Repeated ids each get their own new id, and ids are matched after trimming and
// regardless of case.
TEST(Renumber, IdsContinueAcrossPartsAndReferencesFollowTheirPart) {
  auto topics = [](std::vector<std::string> ids) {
    List<Topic> l{std::in_place};
    for (auto& id : ids) l->push_back(Topic{id, "x", "", {{}}});
    return l;
  };
  std::vector<Analysis> parts(3);
  parts[0].topics = topics({"t1", "t2"});
  parts[0].decisions = {AnalysisDecision{"d1", "a", "t2", "", {{}}}};
  parts[2].topics = topics({"t1", "t1", " T2 "});
  parts[2].decisions = {AnalysisDecision{"x", "b", "T1", "", {{}}}, AnalysisDecision{"y", "c", "pricing", "", {{}}}};
  parts[2].actions = {AnalysisAction{.id = "a9", .text = "d", .topic = "t2"}};
  // A reference maps to the first topic with that id in its own part, so part 2's "T1" becomes t3.
  // An unknown reference such as "pricing" is left as written. Decision and action ids also
  // continue across parts: part 0 holds d1, so part 2's first decision becomes d2.
  auto out = Renumber(parts);
  EXPECT_EQ(out[0].topics->at(1).id, "t2");
  EXPECT_EQ(out[2].topics->at(0).id, "t3");
  EXPECT_EQ(out[2].topics->at(1).id, "t4");
  EXPECT_EQ(out[2].topics->at(2).id, "t5");
  EXPECT_EQ(out[0].decisions->at(0).topic, "t2");
  EXPECT_EQ(out[2].decisions->at(0).id, "d2");
  EXPECT_EQ(out[2].decisions->at(0).topic, "t3");  // the first topic with that id wins
  EXPECT_EQ(out[2].decisions->at(1).topic, "pricing");
  EXPECT_EQ(out[2].actions->at(0).id, "a1");
  EXPECT_EQ(out[2].actions->at(0).topic, "t5");
}

}  // namespace
}  // namespace parlox::summarize
