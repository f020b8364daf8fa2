// What the Deepgram, ElevenLabs, Speechmatics and Gladia engines share: their
// query strings, line times and speaker numbers, batch lines, and the shape of their HTTP
// requests, failed answers and key checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "meeting/meeting.h"

namespace parlox::stt {

// Answers are read up to 64 MiB; a refused key check's body up to 64 KiB.
inline constexpr size_t kMaxCloudAnswer = 64u << 20;
inline constexpr size_t kMaxKeyCheckBody = 64u << 10;

// Query keys and their values; a key may repeat.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
// "k=v&k=v…": keys in alphabetical order (the values of one key in the order
// given), keys and values escaped as query values.
std::string EncodeQuery(QueryValues query);

// The zero time value plus `seconds` (saturating).
base::Time ZeroTimePlus(double seconds);

// A JSON integer within int64, or nothing when the value is absent, null or
// anything else.
std::optional<int64_t> OptionalInt(const base::JSON* number);
// n + 1, or nothing when n is absent or has no successor within int64.
std::optional<int64_t> PlusOne(std::optional<int64_t> n);

// The body as a JSON object; the decoder's error, unprefixed, for anything else.
base::Result<base::JSON> DecodeObject(std::string_view body);
// The same for an answer of `service`: a web page in its place is named
// (base::http::PageInstead, unprefixed).
base::Result<base::JSON> DecodeObject(const base::http::Response& resp, std::string_view service);

// The lines of a batch answer's utterances (nothing when `utterances` is not
// an array): each object's text under `text_key`, trimmed (blank ones are
// skipped), its start and end seconds, "Speaker N" for an integer speaker
// counted from 0, and `lang_of` of the object as its language.
std::vector<meeting::Utterance> UtteranceLines(const base::JSON* utterances, std::string_view text_key,
                                               const std::function<std::string(const base::JSON&)>& lang_of);

// Fails with "open <path>: <reason>" when the recording cannot be read.
base::Status CheckReadable(const std::string& path);

// Sends one request of a cloud engine, `what` by name ("upload"), and reads
// at most `max_body` bytes of the answer. A failed exchange gives
// RequestFailure's text (the cause kept).
base::Result<base::http::Response> CloudDo(const base::Ctx& ctx, const base::http::ClientOptions& client,
                                           const base::http::Request& req, size_t max_body, std::string_view prefix,
                                           std::string_view what);

// "<prefix>: " and HTTPErrorText's line for a failed answer.
base::Error CloudStatusError(const base::http::Response& resp, std::string_view prefix, std::string_view service);

// A key check: GET `url` with the engine's headers. None only for the
// service's own answer: status 200 and a JSON object holding `documented`,
// a member its API documents for that answer. A web page in its place is
// named (base::http::PageInstead), any other 200 says what is wrong with it;
// HTTPErrorText's bare line for any other status; a failed exchange as it is.
base::Status VerifyKeyGet(const base::Ctx& ctx, const base::http::ClientOptions& client, const std::string& url,
                          base::http::Headers headers, std::string_view service, std::string_view documented);
// Fails unless the key check's successful answer `resp` is `service`'s own: a
// JSON object holding `documented`. A web page in its place is named
// (base::http::PageInstead); other JSON names the member it lacks, any other
// text is told as it is (base::http::AnswerText).
base::Status CheckDocumented(const base::http::Response& resp, std::string_view service, std::string_view documented);

}  // namespace parlox::stt
