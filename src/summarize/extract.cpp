/*
 * Splits transcripts into parts sized for a model and cleans model replies down to their JSON
 * object before decoding them as Analysis records. Costs are counted per character through a
 * CharCost function: quarter-tokens for token estimates, or UTF-16 units for the cloud limit.
 * RunLLM extracts each part and renumbers the results so ids stay unique across parts. MergeLLM
 * then asks the model to merge them, and falls back to MergeAnalyses when the input is too large
 * or the model fails.
 */
#include "summarize/extract.h"

#include <unordered_map>

#include "base/json.h"
#include "base/unicode.h"
#include "summarize/analysis_json.h"
#include "summarize/keys.h"
#include "summarize/merge.h"
#include "summarize/sanitize.h"

namespace parlox::summarize {

// Counts quarters of a token: ASCII costs 1, other characters below U+2E80 cost 2, and the rest
// cost 4; EstimateTokens divides the sum by 4.
int QuarterTokens(char32_t c) {
  if (c <= 0x7F) return 1;
  if (c < 0x2E80) return 2;
  return 4;
}

int RuneUTF16(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Decodes the string rune by rune and sums each rune's cost, moving forward by the decoder's
// length.
int64_t CostOf(std::string_view s, CharCost cost) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    n += cost(r.cp);
    i += static_cast<size_t>(r.len);
  }
  return n;
}

// Rounds down and adds 1, so the empty string estimates 1 token and "abcd" estimates 2.
int64_t EstimateTokens(std::string_view s) { return CostOf(s, QuarterTokens) / 4 + 1; }

// Cuts one over-long line into pieces that each cost at most limit. A cut goes just after the last
// space in the current piece when there is one, else right before the character that overflows.
// Limits below 4 are raised to 4, which every single character fits within.
std::vector<std::string> SplitLine(std::string_view line, int64_t limit, CharCost cost) {
  if (limit < 4) limit = 4;
  std::vector<std::string> out;
  size_t s = 0;
  int64_t n = 0;
  std::optional<size_t> blank;
  for (size_t i = 0; i < line.size();) {
    auto r = base::DecodeRune(line, i);
    const int k = cost(r.cp);
    if (n + k > limit) {
      // With limit 10, "hello world again" becomes "hello ", "world " and "again"; the space stays
      // at the end of its piece.
      size_t cut = (blank && *blank > s) ? *blank + 1 : i;
      if (cut > i) cut = i;
      out.emplace_back(line.substr(s, cut - s));
      s = cut;
      n = CostOf(line.substr(cut, i - cut), cost);
      blank.reset();
      // The text kept after a cut at a blank may still not leave room for
      // this character: cut again right before it.
      if (n + k > limit && i > s) {
        out.emplace_back(line.substr(s, i - s));
        s = i;
        n = 0;
      }
    }
    if (r.cp == U' ') blank = i;
    n += k;
    i += static_cast<size_t>(r.len);
  }
  if (s < line.size()) out.emplace_back(line.substr(s));
  return out;
}

// Fits whole lines, each with its newline, into parts that cost at most limit. A line over the
// limit closes the open part and goes through SplitLine on its own. Text within the limit comes
// back as one part, and empty text as one empty part.
std::vector<std::string> SplitTranscript(std::string_view text, int64_t limit, CharCost cost) {
  if (limit < 4) limit = 4;
  if (CostOf(text, cost) <= limit) return {std::string(text)};
  std::vector<std::string> parts;
  std::string open;
  int64_t n = 0;
  auto close = [&] {
    if (!open.empty()) {
      parts.push_back(std::move(open));
      open.clear();
    }
    n = 0;
  };
  size_t pos = 0;
  // pos may equal the size, so text ending in a newline reads one last empty line, which adds
  // nothing.
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    const int64_t c = CostOf(line, cost);
    if (c > limit) {
      close();
      for (auto& piece : SplitLine(line, limit, cost)) parts.push_back(std::move(piece));
    } else {
      // A line that would overflow the open part starts a new part; an empty open part is never
      // closed and takes the line instead.
      if (n + c > limit && !open.empty()) close();
      open.append(line);
      n += c;
    }
    if (nl == std::string_view::npos) break;
    pos = end;
  }
  close();
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::vector<std::string> SplitTokens(std::string_view text, int64_t tokens) {
  // Token counts become quarter-token limits; for example, 1,000 tokens allows a cost of 4,000.
  return SplitTranscript(text, tokens * 4, QuarterTokens);
}

// Removes each complete <think>…</think> block; from an opening tag that has no closing tag
// onward, the text is kept as it is, tag included.
std::string RemoveThink(std::string_view s) {
  static constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t o = s.find(kOpen, pos);
    if (o == std::string_view::npos) break;
    const size_t c = s.find(kClose, o + kOpen.size());
    if (c == std::string_view::npos) break;
    out.append(s.substr(pos, o - pos));
    pos = c + kClose.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Removes one surrounding ``` fence, together with any text on the opening fence line, so
// "```json\n{...}\n```" gives "{...}"; text without a fence is only trimmed.
std::string StripFences(std::string_view s) {
  s = base::TrimSpace(s);
  if (!base::HasPrefix(s, "```")) return std::string(s);
  s.remove_prefix(3);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
  s = base::TrimSpace(s);
  if (base::HasSuffix(s, "```")) s.remove_suffix(3);
  return std::string(base::TrimSpace(s));
}

// n counts bytes, so a cut may split a multi-byte character; "…" is added only when something was
// cut.
std::string Truncate(std::string_view s, size_t n) {
  s = base::TrimSpace(s);
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "…";
  return out;
}

// Takes the span from the first '{' to the last '}', which drops text around a single object; a
// reply without such a span fails, quoting its first 200 bytes.
base::Result<std::string> JSONObject(std::string_view reply) {
  const std::string text = StripFences(RemoveThink(reply));
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    std::string shown = text.size() > 200 ? text.substr(0, 200) + "…" : text;
    // The cut counts bytes; the quoted form shows a split character as \x escapes.
    return base::Fail(base::Errorf("no JSON object in model reply: {}", base::Quote(shown)));
  }
  return text.substr(open, close - open + 1);
}

// Sanitizes the generic JSON before typed decoding; the notes it returns are added to the issues,
// and the version is set to 1.
base::Result<Analysis> ParseReply(std::string_view reply) {
  auto obj = PARLOX_TRY(JSONObject(reply));
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(obj), "parse model JSON");
  if (!j.is_object()) return base::Fail(base::Errorf("parse model JSON: not a JSON object"));
  auto notes = SanitizeReply(j);
  auto a = PARLOX_TRY_WRAP(AnalysisFromJSON(j), "parse model JSON");
  a.summary = std::string(base::TrimSpace(a.summary));
  if (a.summary.empty()) return base::Fail(base::Errorf("model reply has an empty summary"));
  a.version = 1;
  for (auto& n : notes) Present(a.issues).push_back(std::move(n));
  return a;
}

// Numbers topics, decisions and actions across all parts, so two parts with two topics each give
// t1 to t4. Topic references are rewritten through each part's own map from old to new ids. A
// reference to an unknown topic stays as it was, and the first of duplicate old ids wins.
std::vector<Analysis> Renumber(std::vector<Analysis> parts) {
  int topics = 0, decisions = 0, actions = 0;
  for (auto& p : parts) {
    std::unordered_map<std::string, std::string> ids;
    for (auto& t : MutableItems(p.topics)) {
      std::string fresh = "t" + std::to_string(++topics);
      const std::string old = TrimIDs(t.id);
      if (!old.empty()) ids.try_emplace(old, fresh);
      t.id = std::move(fresh);
    }
    auto follow = [&](std::string& ref) {
      if (auto it = ids.find(TrimIDs(ref)); it != ids.end()) ref = it->second;
    };
    for (auto& d : MutableItems(p.decisions)) {
      d.id = "d" + std::to_string(++decisions);
      follow(d.topic);
    }
    for (auto& a : MutableItems(p.actions)) {
      a.id = "a" + std::to_string(++actions);
      follow(a.topic);
    }
  }
  return parts;
}

base::Result<Analysis> MergeLLM(const base::Ctx& ctx, Completer& client, const Input& in,
                                const std::vector<Analysis>& parts, int64_t budget) {
  Analysis fallback = MergeAnalyses(parts);
  const std::string input = MergeInputText(parts);
  // When the parts together would not fit the budget minus kPromptReserve, the plain merge is
  // returned without asking the model.
  if (EstimateTokens(input) > budget - kPromptReserve) return fallback;
  const std::string user = MergeUser(in, input);
  auto merged = WithRetry<Analysis>([&] { return client.Complete(ctx, AnalysisFormat(), MergePrompt(), user); },
                                    ParseReply, kUnusableSummary);
  if (!merged) {
    const Error* e = AsSummaryError(merged.error());
    // Only a Failed-kind error falls back to the plain merge; errors of any other kind are passed
    // on.
    if (e && e->kind == ErrorKind::kFailed) return fallback;
    return base::Fail(merged.error());
  }
  Analysis m = std::move(*merged);
  // Issues from the plain merge come first, followed by the model's issues.
  List<std::string> issues = fallback.issues;
  Present(issues);
  for (auto& s : Items(m.issues)) issues->push_back(std::move(s));
  m.issues = std::move(issues);
  // The people and entities that the plain merge found across the parts are merged back into the
  // model's result through MergeAnalyses.
  Analysis found = AbsentAnalysis();
  found.people = fallback.people;
  found.entities = fallback.entities;
  return MergeAnalyses({std::move(m), std::move(found)});
}

base::Result<Analysis> RunLLM(const base::Ctx& ctx, Completer& client, const Input& in, int64_t budget) {
  // Each part leaves kPromptReserve tokens of the budget for the prompt.
  const auto parts = SplitTokens(in.transcript, budget - kPromptReserve);
  const int n = static_cast<int>(parts.size());
  std::vector<Analysis> results;
  results.reserve(parts.size());
  Input part_in = in;
  for (int i = 0; i < n; ++i) {
    part_in.transcript = parts[static_cast<size_t>(i)];
    // Each part's user text carries its position, i+1 of n.
    const std::string user = ExtractUser(part_in, i + 1, n);
    auto a = PARLOX_TRY(WithRetry<Analysis>(
        [&] { return client.Complete(ctx, AnalysisFormat(), ExtractPrompt(), user); }, ParseReply, kUnusableSummary));
    results.push_back(std::move(a));
  }
  // A single part is returned as extracted, with no renumbering and no merge.
  if (n == 1) return std::move(results.front());
  return MergeLLM(ctx, client, in, Renumber(std::move(results)), budget);
}

}  // namespace parlox::summarize
