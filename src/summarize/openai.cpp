/*
 * Talks to OpenAI-compatible chat servers. Complete posts a chat completion that asks for a
 * structured reply, then reads the first choice's message content. The format_ member holds how
 * much structure to ask for. When a server rejects the response_format, Complete lowers it and
 * retries, and the lower setting stays for later calls on the same object. Summarize and FindFlows
 * check the setup, then pass this object to the shared runners.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "base/url.h"
#include "summarize/errors.h"
#include "summarize/exchange.h"
#include "summarize/flows.h"
#include "summarize/providers.h"

namespace parlox::summarize {

using base::JSON;

// Only 400 and 422 qualify, and only when the lower-cased body names one of the phrases. A 400
// saying "Unsupported response_format" matches; a 500 never does.
bool RejectsResponseFormat(int status, std::string_view body) {
  if (status != 400 && status != 422) return false;
  const std::string lower = base::ToLower(body);
  for (std::string_view phrase : {"response_format", "json_schema", "json_object", "structured output"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kUnreadable = "The summary server sent a reply Parlox couldn't read.";

// Missing or null choices, an empty list, a null first choice, a missing message and null content
// all give an empty answer; only a wrong type is an error. Choices after the first are ignored.
base::Result<std::string> OpenAIContent(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(Failed(std::string(kUnreadable), j.error()));
  if (!j->is_object()) return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: not an object")));
  const JSON* choices = base::JSONMember(*j, "choices");
  if (!choices || choices->is_null()) return std::string();
  if (!choices->is_array()) {
    return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: choices is not a list")));
  }
  if (choices->empty()) return std::string();
  const JSON& first = (*choices)[0];
  if (first.is_null()) return std::string();
  if (!first.is_object()) return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: bad choice")));
  const JSON* msg = base::JSONMember(first, "message");
  if (!msg || msg->is_null()) return std::string();
  if (!msg->is_object()) return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: bad message")));
  const JSON* content = base::JSONMember(*msg, "content");
  if (!content || content->is_null()) return std::string();
  if (!content->is_string()) return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: bad content")));
  return content->get<std::string>();
}

// `body`: the answer's body as a message gives it (BodyText).
base::Error OpenAIStatusError(std::string_view base_url, int status, std::string_view body) {
  auto cause = base::Errorf("openai-compatible: status {}: {}", status, body);
  // 401 and 403 point at the key and 404 at the address or model, and all three are reported as
  // NotReady. 429 and every other status are plain failures.
  switch (status) {
    case 401:
    case 403: return NotReady("The summary server rejected the API key. Check it in Settings → Summaries.", cause);
    case 404:
      return NotReady(fmt::format("The summary server at {} doesn't know this address or model. Check both in "
                                  "Settings → Summaries.",
                                  base::URLForDisplay(base_url)),
                      cause);
    case 429: return Failed("The summary server is rate limiting requests. Try again in a minute.", cause);
    default: return Failed("The summary server couldn't write the summary.", cause);
  }
}

}  // namespace

base::Result<std::string> OpenAI::Complete(const base::Ctx& ctx, const ReplyFormat& format, std::string_view system,
                                           std::string_view user) {
  // Each pass rebuilds the request with the current format_. A rejected format steps from
  // kJSONSchema to kJSONObject to kNone, and at kNone there is no retry, so at most three requests
  // are sent.
  while (true) {
    JSON body = JSON::object();
    body["model"] = model;
    body["messages"] = JSON::array({JSON{{"role", "system"}, {"content", std::string(system)}},
                                    JSON{{"role", "user"}, {"content", std::string(user)}}});
    // With no_temperature set, the temperature field is left out entirely.
    if (!no_temperature) body["temperature"] = 0;
    if (format_ == ResponseFormat::kJSONSchema) {
      // Sends the strict schema, in which every property is required; "strict": true asks the
      // server to enforce it.
      auto schema = SchemaJSON(format.strict);
      if (!schema) return base::Fail(Failed("Couldn't build the summary request.", schema.error()));
      JSON js = JSON::object();
      js["name"] = format.name;
      js["strict"] = true;
      js["schema"] = std::move(*schema);
      body["response_format"] = JSON{{"type", "json_schema"}, {"json_schema", std::move(js)}};
    } else if (format_ == ResponseFormat::kJSONObject) {
      body["response_format"] = JSON{{"type", "json_object"}};
    }

    base::http::Request req;
    req.method = "POST";
    req.url = JoinURL(base_url, "/chat/completions");
    req.headers = {{"Content-Type", "application/json"}};
    // Without a key, no Authorization header is sent.
    if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key);
    req.body = base::DumpJSON(body);

    const auto x = RunExchange(ctx, http ? *http : base::http::DefaultClient(), req, kMaxModelAnswer);
    if (auto failed = ExchangeFailure(
            x, {.bad_address = fmt::format("The server address {} isn't valid. Fix it in Settings → Summaries.",
                                           base::Quote(base::URLForDisplay(base_url))),
                .transport = fmt::format("Can't reach the summary server at {}. Check that it's running.",
                                         base::URLForDisplay(base_url)),
                .read = "Lost the connection to the summary server.",
                .service = "the summary server"})) {
      return base::Fail(std::move(*failed));
    }
    if (x.status == 200) {
      // Truncation is checked only on success; an error body is judged as it was read.
      if (x.truncated) {
        return base::Fail(
            Failed(std::string(kUnreadable), base::Errorf("answer longer than {} bytes", kMaxModelAnswer)));
      }
      return OpenAIContent(x.body);
    }
    // Matching uses the full raw body, while the error message below keeps only a shortened
    // BodyText.
    if (format_ != ResponseFormat::kNone && RejectsResponseFormat(x.status, x.body)) {
      // Because format_ is a member, the lowered format also applies to every later request from
      // this object.
      format_ = format_ == ResponseFormat::kJSONSchema ? ResponseFormat::kJSONObject : ResponseFormat::kNone;
      continue;
    }
    return base::Fail(OpenAIStatusError(base_url, x.status, BodyText(x.content_type, x.body, 500)));
  }
}

base::Result<Analysis> OpenAI::Summarize(const base::Ctx& ctx, const Input& in) {
  if (base_url.empty() || model.empty()) {
    return base::Fail(NotReady("Set up your AI provider (API key and model) in Settings → Summaries."));
  }
  return RunLLM(ctx, *this, in, kOpenAIBudget);
}

base::Result<List<Flow>> OpenAI::FindFlows(const base::Ctx& ctx, const Input& in, const Analysis& stored) {
  if (base_url.empty() || model.empty()) {
    return base::Fail(NotReady("Set up your AI provider (API key and model) in Settings → Summaries."));
  }
  return RunFlows(ctx, *this, kOpenAIBudget, in, stored);
}

}  // namespace parlox::summarize
