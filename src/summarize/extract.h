// Chunked extraction: text cost in quarter tokens, the transcript splitter,
// the retry wrapper for unusable model replies, the reply readers, and the
// run of extraction calls over the parts of a long transcript with their
// merge.
//
// Everything here runs in the caller's task under the caller's context; no
// state is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "summarize/analysis.h"
#include "summarize/errors.h"
#include "summarize/prompts.h"

namespace parlox::summarize {

// Cost of one character: quarter tokens (1, 2 or 4) or UTF-16 units (1 or 2).
using CharCost = int (*)(char32_t);

// 1 up to U+007F, 2 up to U+2E7F, 4 from U+2E80 up.
int QuarterTokens(char32_t c);
// 2 from U+10000 up, else 1.
int RuneUTF16(char32_t c);
// Sum of the characters' costs; an invalid byte counts as one U+FFFD.
int64_t CostOf(std::string_view s, CharCost cost);
// Quarter-token cost / 4 + 1.
int64_t EstimateTokens(std::string_view s);

// Cuts text into parts of whole lines, each costing at most limit (a limit
// below 4 counts as 4); a line that alone costs more is cut with SplitLine.
// The parts joined give back the text; never empty (an empty text gives one
// empty part).
std::vector<std::string> SplitTranscript(std::string_view text, int64_t limit, CharCost cost);
// Cuts one line after the last blank (U+0020) that fits, else between
// characters; every piece costs at most limit (at least 4).
std::vector<std::string> SplitLine(std::string_view line, int64_t limit, CharCost cost);
// SplitTranscript at tokens * 4 quarter tokens.
std::vector<std::string> SplitTokens(std::string_view text, int64_t tokens);

// A model that answers one system prompt and one user prompt with text.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual base::Result<std::string> Complete(const base::Ctx& ctx, const ReplyFormat& format, std::string_view system,
                                             std::string_view user) = 0;
};

inline constexpr std::string_view kUnusableSummary =
    "The model didn't return a usable summary. Try again, or pick a different model.";

// Two attempts at most: an error of the call ends at once (never repeated);
// a reply the reader refuses is asked for once more; two refusals give a
// "summary_failed" error with message and the second refusal as cause.
template <class T>
base::Result<T> WithRetry(const std::function<base::Result<std::string>()>& call,
                          const std::function<base::Result<T>(std::string_view)>& read, std::string_view message) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = PARLOX_TRY(call());
    auto r = read(reply);
    if (r) return r;
    last = r.error();
  }
  return base::Fail(Failed(std::string(message), last));
}

// Removes every "<think>...</think>" block (an unclosed opening tag stays).
std::string RemoveThink(std::string_view s);
// Trims; drops an opening code fence (with its language line) and a closing one.
std::string StripFences(std::string_view s);
// The text from the first "{" to the last "}" after removing think blocks and
// fences; else "no JSON object in model reply: " and the text's first 200
// bytes (with "…" when longer) quoted by base::Quote.
base::Result<std::string> JSONObject(std::string_view reply);
// A model's analysis reply: object, repair (SanitizeReply), typed decoding,
// a non-blank summary; version 1 and the repair notes appended to issues.
base::Result<Analysis> ParseReply(std::string_view reply);

// The first n bytes of the trimmed text, "…" appended when it was longer.
std::string Truncate(std::string_view s, size_t n);

// Ids unique across parts: topics t1.., decisions d1.., actions a1.., topic
// references followed within each part.
std::vector<Analysis> Renumber(std::vector<Analysis> parts);
// One merge call over the partial analyses (within budget), united with the
// deterministic merge; the deterministic merge alone when the input is too
// large or the call gives a "summary_failed" error.
base::Result<Analysis> MergeLLM(const base::Ctx& ctx, Completer& client, const Input& in,
                                const std::vector<Analysis>& parts, int64_t budget);
// Extraction over the parts of the transcript (budget in tokens, 1,500 of
// them kept from the transcript), then the merge when there are several.
base::Result<Analysis> RunLLM(const base::Ctx& ctx, Completer& client, const Input& in, int64_t budget);

// Tokens of a budget never given to the transcript.
inline constexpr int64_t kPromptReserve = 1500;

}  // namespace parlox::summarize
