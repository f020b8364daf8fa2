/*
 * Holds the helpers that the cloud speech engines share. EncodeQuery builds sorted query strings.
 * OptionalInt, PlusOne and ZeroTimePlus turn batch JSON into line numbers and times, and
 * UtteranceLines uses them to build transcript lines. CloudDo sends one request and wraps a failed
 * exchange with RequestFailure. The two DecodeObject overloads and CloudStatusError handle the
 * answers. VerifyKeyGet checks a key with one GET and then calls CheckDocumented, which accepts
 * only an object that holds the documented member.
 */
#include "stt/cloud.h"

#include <algorithm>
#include <limits>

#include "base/fs.h"
#include "base/unicode.h"
#include "stt/errors.h"
#include "stt/job_poll.h"
#include "stt/stt.h"

namespace parlox::stt {

std::string EncodeQuery(QueryValues query) {
  // The sort compares keys only, and being stable it keeps the order of a repeated key's values.
  // For example, b=2, a=x, b=1 encodes as "a=x&b=2&b=1".
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += base::http::QueryEscape(key);
    out += '=';
    out += base::http::QueryEscape(value);
  }
  return out;
}

base::Time ZeroTimePlus(double seconds) { return base::Time().Add(SecondsDuration(seconds)); }

std::optional<int64_t> OptionalInt(const base::JSON* number) {
  // A fraction such as 1.5 or any non-number gives nothing.
  if (!number || !number->is_number_integer()) return std::nullopt;
  if (number->is_number_unsigned()) {
    const auto u = number->get<uint64_t>();
    // Unsigned values above int64's maximum give nothing instead of wrapping to a negative.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  return number->get<int64_t>();
}

std::optional<int64_t> PlusOne(std::optional<int64_t> n) {
  // int64's maximum has no successor, so it gives nothing rather than overflowing.
  if (!n || *n == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return *n + 1;
}

base::Result<base::JSON> DecodeObject(std::string_view body) {
  auto j = PARLOX_TRY(base::ParseJSON(body));
  if (!j.is_object()) return base::Fail(base::Error::New("json: the answer is not an object"));
  return j;
}

std::vector<meeting::Utterance> UtteranceLines(const base::JSON* utterances, std::string_view text_key,
                                               const std::function<std::string(const base::JSON&)>& lang_of) {
  std::vector<meeting::Utterance> lines;
  if (!utterances || !utterances->is_array()) return lines;
  for (const auto& u : *utterances) {
    if (!u.is_object()) continue;
    const std::string raw = base::JSONString(u, text_key);
    const std::string_view text = base::TrimSpace(raw);
    if (text.empty()) continue;
    meeting::Utterance line;
    // Only kept lines are counted, so skipped blank utterances leave no gap in seq, which starts
    // at 1.
    line.seq = int64_t(lines.size()) + 1;
    line.at = ZeroTimePlus(base::JSONNumber(u, "start"));
    line.end = ZeroTimePlus(base::JSONNumber(u, "end"));
    line.text = std::string(text);
    line.lang = lang_of(u);
    // Speaker 0 becomes "Speaker 1"; an absent, fractional or maximal speaker leaves the line
    // without one.
    if (auto n = PlusOne(OptionalInt(base::JSONMember(u, "speaker")))) line.speaker = fmt::format("Speaker {}", *n);
    lines.push_back(std::move(line));
  }
  return lines;
}

base::Status CheckReadable(const std::string& path) {
  PARLOX_TRY(base::fs::File::OpenRead(path));
  return base::Ok();
}

base::Result<base::http::Response> CloudDo(const base::Ctx& ctx, const base::http::ClientOptions& client,
                                           const base::http::Request& req, size_t max_body, std::string_view prefix,
                                           std::string_view what) {
  // Each call builds a fresh client from the options and caps the body read at max_body.
  auto resp = base::http::Client(client).Do(ctx, req, max_body);
  if (!resp) return base::Fail(RequestFailure(resp.error(), prefix, what, client));
  return resp;
}

base::Result<base::JSON> DecodeObject(const base::http::Response& resp, std::string_view service) {
  PARLOX_TRY(base::http::NotAPage(resp, service));
  return DecodeObject(resp.body);
}

base::Error CloudStatusError(const base::http::Response& resp, std::string_view prefix, std::string_view service) {
  return base::Errorf("{}: {}", prefix, HTTPErrorText(resp.status, resp.body, service, resp.Header("Content-Type")));
}

base::Status CheckDocumented(const base::http::Response& resp, std::string_view service, std::string_view documented) {
  PARLOX_TRY(base::http::NotAPage(resp, service));
  // A parse failure is not returned; such a body falls through and is quoted as text below.
  const auto answer = base::ParseJSON(resp.body);
  if (answer && answer->is_object()) {
    const base::JSON* member = base::JSONMember(*answer, documented);
    // A member that is present but null fails, the same as a missing one.
    if (member && !member->is_null()) return base::Ok();
    return base::Fail(base::Errorf("the answer is not {}'s: it has no {}", service, base::Quote(documented)));
  }
  // JSON that is not an object and non-JSON text are both told through AnswerText with a limit of
  // 200.
  std::string said = base::http::AnswerText(resp, 200);
  if (said.empty()) said = "an empty answer";
  return base::Fail(base::Errorf("the answer is not {}'s: {}", service, said));
}

base::Status VerifyKeyGet(const base::Ctx& ctx, const base::http::ClientOptions& client, const std::string& url,
                          base::http::Headers headers, std::string_view service, std::string_view documented) {
  base::http::Request req{"GET", url, std::move(headers)};
  // A failed exchange is returned as it is, without RequestFailure's wording.
  const auto resp = PARLOX_TRY(base::http::Client(client).Do(ctx, req, kMaxKeyCheckBody));
  if (resp.status != 200)
    return base::Fail(base::Error::New(HTTPErrorText(resp.status, resp.body, service, resp.Header("Content-Type"))));
  return CheckDocumented(resp, service, documented);
}

}  // namespace parlox::stt
