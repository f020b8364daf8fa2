/*
 * Talks to an Ollama server for summaries. Complete sends one non-streamed chat request, with the
 * reply schema as its format and a context size fitted to the prompt. It turns transport failures,
 * error statuses and malformed replies into user-facing errors. Summarize and FindFlows first
 * check that a host and a model are set, then pass this object to the shared runners.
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

namespace {

base::Error TooLong(size_t cap) { return base::Errorf("answer longer than {} bytes", cap); }

// The text member of an object, "" when absent or null; an error for another type.
base::Result<std::string> TextMember(const JSON& o, std::string_view key) {
  const JSON* m = base::JSONMember(o, key);
  // Null and missing both read as empty, so a reply without content is not an error.
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return base::Fail(base::Errorf("json: {} is not a string", key));
  return m->get<std::string>();
}

}  // namespace

// Adds 6144 to the token estimate and rounds up to a multiple of 1024, with 8192 as the floor. An
// estimate of 3000 gives (3000 + 7167) / 1024 * 1024 = 9216, while any estimate up to 2048 stays
// at 8192.
int64_t OllamaNumCtx(std::string_view system, std::string_view user) {
  const int64_t t = EstimateTokens(system) + EstimateTokens(user);
  return std::max<int64_t>(8192, (t + 7167) / 1024 * 1024);
}

base::Result<std::string> Ollama::Complete(const base::Ctx& ctx, const ReplyFormat& format, std::string_view system,
                                           std::string_view user) {
  // Uses the non-strict schema. SchemaJSON fails only on a non-finite number, and it does so
  // before any request is sent.
  auto schema = SchemaJSON(format.schema);
  if (!schema) return base::Fail(Failed("Couldn't build the summary request.", schema.error()));

  JSON body = JSON::object();
  body["model"] = model;
  body["messages"] = JSON::array({JSON{{"role", "system"}, {"content", std::string(system)}},
                                  JSON{{"role", "user"}, {"content", std::string(user)}}});
  body["format"] = std::move(*schema);
  body["stream"] = false;
  body["think"] = false;
  body["options"] = JSON{{"temperature", 0}, {"num_ctx", OllamaNumCtx(system, user)}};

  base::http::Request req;
  req.method = "POST";
  req.url = JoinURL(host, "/api/chat");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJSON(body);

  // An injected client is used when one is set; otherwise the default client is used. The answer
  // is capped at kMaxModelAnswer bytes.
  const auto x = RunExchange(ctx, http ? *http : base::http::DefaultClient(), req, kMaxModelAnswer);
  if (auto failed = ExchangeFailure(
          x, {.bad_address = fmt::format("The Ollama address {} isn't valid. Fix it in Settings → Translation.",
                                         base::Quote(base::URLForDisplay(host))),
              .transport = "Ollama isn't running. Start Ollama, then try again.",
              .read = "Lost the connection to Ollama while summarizing.",
              .service = "Ollama"})) {
    return base::Fail(std::move(*failed));
  }

  // A 404, or an error member that mentions "not found", is read as a model that isn't downloaded
  // yet and reported as NotReady. Any other status is a plain failure, with a shortened body as
  // its cause.
  if (x.status != 200) {
    auto cause = base::Errorf("ollama: status {}: {}", x.status, BodyText(x.content_type, x.body, 500));
    std::string err_text;
    if (auto j = base::ParseJSON(x.body); j && j->is_object()) err_text = base::JSONString(*j, "error");
    if (x.status == 404 || err_text.find("not found") != std::string::npos) {
      return base::Fail(NotReady(
          fmt::format("The summary model {} isn't downloaded yet. Download it in Settings → Summaries.", model),
          cause));
    }
    return base::Fail(Failed("Ollama couldn't write the summary.", cause));
  }

  static constexpr std::string_view kUnreadable = "Ollama sent a reply Parlox couldn't read.";
  // Truncation is checked only after the status, so a cut-off error body still gets its status
  // message.
  if (x.truncated) return base::Fail(Failed(std::string(kUnreadable), TooLong(kMaxModelAnswer)));
  auto j = base::ParseJSON(x.body);
  if (!j) return base::Fail(Failed(std::string(kUnreadable), j.error()));
  if (!j->is_object()) return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: not an object")));
  const JSON* msg = base::JSONMember(*j, "message");
  // A reply without a message yields an empty answer, not an error.
  if (!msg || msg->is_null()) return std::string();
  if (!msg->is_object())
    return base::Fail(Failed(std::string(kUnreadable), base::Errorf("json: message is not an object")));
  auto content = TextMember(*msg, "content");
  if (!content) return base::Fail(Failed(std::string(kUnreadable), content.error()));
  return *content;
}

base::Result<Analysis> Ollama::Summarize(const base::Ctx& ctx, const Input& in) {
  // A missing setting fails here, before any network call.
  if (host.empty() || model.empty()) return base::Fail(NotReady("Pick an Ollama model in Settings → Summaries."));
  return RunLLM(ctx, *this, in, kOllamaBudget);
}

base::Result<List<Flow>> Ollama::FindFlows(const base::Ctx& ctx, const Input& in, const Analysis& stored) {
  if (host.empty() || model.empty()) return base::Fail(NotReady("Pick an Ollama model in Settings → Summaries."));
  return RunFlows(ctx, *this, kOllamaBudget, in, stored);
}

}  // namespace parlox::summarize
