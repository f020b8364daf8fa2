/*
 * Holds three Translator backends: Google Cloud Translation v2, any chat-completions server, and
 * Ollama's generate endpoint. It also holds checks of a Google key and of a chat model, and the
 * listing and pulling of Ollama models. Each call builds a JSON body, sends it through a
 * base::http client and, on a 200 answer, runs NotAPage first, so a web page answering in place of
 * the service is reported as such. Error answers are searched for the service's own message before
 * falling back to the status or the answer text. LLMTranslator and VerifyChat both go through
 * ChatComplete; the Ollama calls always use DefaultClient.
 */
#include <re2/re2.h>

#include <map>

#include "base/json.h"
#include "base/unicode.h"
#include "translate/translate.h"

namespace parlox::translate {
namespace {

using base::http::DefaultClient;
using base::http::Request;

// The client given to the translator is used when there is one, else the default client.
const base::http::Client& Or(const std::optional<base::http::Client>& c) { return c ? *c : DefaultClient(); }

const RE2& ThinkBlock() {
  // (?s) lets the dot match newlines, and the lazy .*? ends each match at the first closing tag,
  // so two blocks are removed one by one and the text between them stays.
  static const RE2 kThinkBlock("(?s)<think>.*?</think>");
  return kThinkBlock;
}

// The services as a page that answers in their place names them.
constexpr std::string_view kGoogle = "Google Translate";
constexpr std::string_view kChatServer = "the AI model provider";
constexpr std::string_view kOllama = "Ollama";

// The message carries the cause's text, while kErrOllamaUnreachable stays the cause, so IsError
// can still pick out an Ollama that could not be reached.
base::Error Unreachable(const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrOllamaUnreachable.Message(), cause.Message()),
                                kErrOllamaUnreachable);
}

}  // namespace

std::string LanguageName(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"en", "English"},  {"vi", "Vietnamese"}, {"es", "Spanish"},    {"fr", "French"},  {"de", "German"},
      {"it", "Italian"},  {"pt", "Portuguese"}, {"nl", "Dutch"},      {"ru", "Russian"}, {"uk", "Ukrainian"},
      {"pl", "Polish"},   {"tr", "Turkish"},    {"ar", "Arabic"},     {"fa", "Persian"}, {"hi", "Hindi"},
      {"bn", "Bengali"},  {"th", "Thai"},       {"id", "Indonesian"}, {"ms", "Malay"},   {"zh", "Chinese (Simplified)"},
      {"ja", "Japanese"}, {"ko", "Korean"},
  };
  auto it = kNames.find(code);
  // An unknown code such as "sw" comes back as "sw" and goes into the prompt as it is.
  return it == kNames.end() ? std::string(code) : it->second;
}

base::Result<std::string> GoogleTranslator::Translate(const base::Ctx& ctx, std::string_view text,
                                                      std::string_view target) {
  if (api_key.empty()) return base::Fail(base::Error::New("google translate: no API key set"));
  const std::string url = endpoint.empty() ? kGoogleDefaultEndpoint : endpoint;
  // Only "zh" is rewritten, to "zh-CN"; every other code is sent as given.
  const std::string tgt = target == "zh" ? "zh-CN" : std::string(target);
  base::JSON body = base::JSON::object();
  body["q"] = base::JSON::array({std::string(text)});
  body["target"] = tgt;
  body["format"] = "text";
  Request req{"POST", url};
  // The key goes in a header, never in the URL (which may end up in logs and error texts).
  req.headers = {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", api_key}};
  req.body = base::DumpJSON(body);
  // 1u << 20, or 1 MiB, is the size limit handed to the client for this answer.
  auto resp = PARLOX_TRY_WRAP(Or(client).Do(ctx, req, 1u << 20), "google translate");
  if (resp.status == 200) PARLOX_TRY_WRAP(base::http::NotAPage(resp, kGoogle), "google translate");
  auto j = base::ParseJSON(resp.body);
  // An "error" member counts only when it is an object, and then fails the call even when the
  // status is 200.
  const base::JSON* err = j && j->is_object() ? base::JSONMember(*j, "error") : nullptr;
  if (err && !err->is_object()) err = nullptr;
  if (resp.status != 200 || err) {
    std::string detail = err ? base::JSONString(*err, "message") : "";
    if (detail.empty()) detail = base::http::AnswerText(resp);
    return base::Fail(base::Errorf("google translate: status {}: {}", resp.status, detail));
  }
  const base::JSON* data = j && j->is_object() ? base::JSONMember(*j, "data") : nullptr;
  const base::JSON* tr = data && data->is_object() ? base::JSONMember(*data, "translations") : nullptr;
  // A single text was sent in q, so only the first translation is read.
  if (!tr || !tr->is_array() || tr->empty()) return base::Fail(base::Error::New("google translate: empty response"));
  return base::Trimmed(base::JSONString((*tr)[0], "translatedText"));
}

base::Status VerifyGoogle(const base::Ctx& ctx, const base::http::Client* client, std::string_view endpoint,
                          std::string_view key) {
  const std::string ep = endpoint.empty() ? kGoogleDefaultEndpoint : std::string(endpoint);
  // A GET of the language list checks the key without translating anything; its answer is limited
  // to 64 KiB.
  Request req{"GET", ep + "/languages"};
  req.headers = {{"X-Goog-Api-Key", std::string(key)}};
  const auto& c = client ? *client : DefaultClient();
  auto resp = PARLOX_TRY(c.Do(ctx, req, 64 * 1024));
  if (resp.status == 200) {
    // Only the service's own answer, the list of its languages, accepts the key.
    PARLOX_TRY(base::http::NotAPage(resp, kGoogle));
    auto j = base::ParseJSON(resp.body);
    const base::JSON* data = j && j->is_object() ? base::JSONMember(*j, "data") : nullptr;
    if (data && data->is_object()) return base::Ok();
    return base::Fail(base::Errorf("the answer is not {}'s: {}", kGoogle, base::http::AnswerText(resp, 200)));
  }
  // On any other status, the service's error message is used when it has one, else the status
  // alone.
  if (auto j = base::ParseJSON(resp.body); j && j->is_object()) {
    if (const base::JSON* err = base::JSONMember(*j, "error"); err && err->is_object()) {
      const std::string msg = base::JSONString(*err, "message");
      if (!msg.empty()) return base::Fail(base::Errorf("status {}: {}", resp.status, msg));
    }
  }
  return base::Fail(base::Errorf("status {}", resp.status));
}

base::Result<std::string> ChatComplete(const base::Ctx& ctx, const base::http::Client& client,
                                       std::string_view base_url, std::string_view key, const ChatRequest& creq) {
  base::JSON body = base::JSON::object();
  body["model"] = creq.model;
  body["messages"] = base::JSON::array();
  for (const auto& m : creq.messages) body["messages"].push_back({{"role", m.role}, {"content", m.content}});
  body["stream"] = creq.stream;
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  Request req{"POST", std::string(base) + "/chat/completions"};
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(key)}};
  req.body = base::DumpJSON(body);
  // The answer is limited to 4 MiB (4u << 20).
  auto resp = PARLOX_TRY(client.Do(ctx, req, 4u << 20));
  if (resp.status == 200) PARLOX_TRY(base::http::NotAPage(resp, kChatServer));
  auto j = base::ParseJSON(resp.body);
  if (resp.status != 200) {
    std::string detail;
    if (j && j->is_object()) {
      if (const base::JSON* err = base::JSONMember(*j, "error"); err && err->is_object())
        detail = base::JSONString(*err, "message");
    }
    if (detail.empty()) detail = base::http::AnswerText(resp);
    // A detail of more than 300 bytes is cut with CutUTF8 and ends with an ellipsis.
    if (detail.size() > 300) detail = std::string(base::CutUTF8(detail, 300)) + "\u2026";
    return base::Fail(base::Errorf("status {}: {}", resp.status, detail));
  }
  const base::JSON* choices = j && j->is_object() ? base::JSONMember(*j, "choices") : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) return base::Fail(base::Error::New("empty response"));
  std::string content;
  // A first choice without a message object, or a message without content, gives an empty string,
  // which is returned as a success.
  if (const base::JSON* msg = base::JSONMember((*choices)[0], "message"); msg && msg->is_object())
    content = base::JSONString(*msg, "content");
  // Every <think> block is removed before the trimming, so only the text outside those blocks is
  // returned.
  RE2::GlobalReplace(&content, ThinkBlock(), "");
  return base::Trimmed(content);
}

base::Result<std::string> LLMTranslator::Translate(const base::Ctx& ctx, std::string_view text,
                                                   std::string_view target) {
  if (base_url.empty() || api_key.empty() || model.empty())
    return base::Fail(base::Error::New("llm translate: server, model or API key not set"));
  const std::string name = LanguageName(target);
  // Both {0} fields take the language's English name from LanguageName.
  const std::string system = fmt::format(
      "You translate meeting transcript lines into {0}. Reply with only the translation of the user's text: no "
      "quotes, notes or explanations. Keep names, numbers and technical terms as they are. If the text is already "
      "in {0}, repeat it unchanged.",
      name);
  ChatRequest req{model, {{"system", system}, {"user", std::string(text)}}, false};
  auto r = PARLOX_TRY_WRAP(ChatComplete(ctx, Or(client), base_url, api_key, req), "llm translate");
  return r;
}

base::Status VerifyChat(const base::Ctx& ctx, const base::http::Client* client, std::string_view base_url,
                        std::string_view key, std::string_view model) {
  // Any reply that ChatComplete does not fail passes; what it says is ignored.
  ChatRequest req{std::string(model), {{"user", "Reply with OK."}}, false};
  PARLOX_TRY(ChatComplete(ctx, client ? *client : DefaultClient(), base_url, key, req));
  return base::Ok();
}

base::Result<std::string> OllamaTranslator::Translate(const base::Ctx& ctx, std::string_view text,
                                                      std::string_view target) {
  // The Ollama prompt names the target by its raw code, not by LanguageName.
  const std::string prompt = fmt::format(
      "Translate the following text to {}. Respond with only the translation, no commentary or explanation.\n\n{}",
      target, text);
  base::JSON body = base::JSON::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["stream"] = false;
  Request req{"POST", host + "/api/generate"};
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJSON(body);
  // No size limit or custom client is passed here, unlike the Google and chat calls.
  auto resp = PARLOX_TRY(DefaultClient().Do(ctx, req));
  if (resp.status == 200) PARLOX_TRY_WRAP(base::http::NotAPage(resp, kOllama), "ollama");
  if (resp.status != 200) {
    // Ollama says what went wrong in "error" ("model … not found").
    std::string detail;
    if (auto e = base::ParseJSON(resp.body); e && e->is_object()) detail = base::JSONString(*e, "error");
    // Without an "error" text in the body, only the status is reported.
    if (detail.empty()) return base::Fail(base::Errorf("ollama: status {}", resp.status));
    return base::Fail(base::Errorf("ollama: status {}: {}", resp.status, base::CutUTF8(detail, 300)));
  }
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(resp.body), "ollama: decode response");
  if (!j.is_object()) return base::Fail(base::Error::New("ollama: decode response: not a JSON object"));
  const base::JSON* response = base::JSONMember(j, "response");
  // A "response" member that is missing or is not a string fails the call instead of giving an
  // empty translation.
  if (!response || !response->is_string()) return base::Fail(base::Error::New("ollama: the answer has no response"));
  return base::Trimmed(response->get<std::string>());
}

base::Result<std::vector<std::string>> ListModels(const base::Ctx& ctx, std::string_view host) {
  Request req{"GET", std::string(host) + "/api/tags"};
  auto resp = DefaultClient().Do(ctx, req);
  if (!resp) {
    // An insecure-URL error is returned as it is; any other failure to get an answer becomes
    // Unreachable, so callers can test for kErrOllamaUnreachable.
    if (base::IsError(resp.error(), base::http::kErrInsecureURL)) return base::Fail(resp.error());
    return base::Fail(Unreachable(resp.error()));
  }
  if (resp->status == 200) PARLOX_TRY_WRAP(base::http::NotAPage(*resp, kOllama), "ollama");
  if (resp->status != 200) {
    // A redirect or a page: something else answers at this address.
    if (resp->status < 400)
      return base::Fail(base::Errorf("ollama: status {}: {}", resp->status, base::http::AnswerText(*resp)));
    return base::Fail(base::Errorf("ollama: status {}", resp->status));
  }
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(resp->body), "ollama: decode response");
  if (!j.is_object()) return base::Fail(base::Error::New("ollama: decode response: not a JSON object"));
  std::vector<std::string> names;
  if (const base::JSON* models = base::JSONMember(j, "models"); models && models->is_array()) {
    // A "models" member that is missing or is not an array gives an empty list.
    for (const auto& m : *models) names.push_back(base::JSONString(m, "name"));
  }
  return names;
}

base::Status Pull(const base::Ctx& ctx, std::string_view host, std::string_view model,
                  const std::function<void(const std::string&)>& progress) {
  base::JSON body = base::JSON::object();
  body["model"] = std::string(model);
  body["stream"] = true;
  Request req{"POST", std::string(host) + "/api/pull"};
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJSON(body);
  auto open = DefaultClient().Open(ctx, req);
  if (!open) {
    if (base::IsError(open.error(), base::http::kErrInsecureURL)) return base::Fail(open.error());
    return base::Fail(Unreachable(open.error()));
  }
  auto& reader = **open;
  // Any status outside 2xx fails before the stream is read.
  if (reader.Status() < 200 || reader.Status() > 299)
    return base::Fail(base::Errorf("ollama: status {}", reader.Status()));
  // first is true only on the first pass; the step runs on continue too, so a blank first line
  // also clears it.
  for (bool first = true;; first = false) {
    auto line = PARLOX_TRY_WRAP(reader.ReadLine(64 * 1024), "ollama: read pull stream");
    // The end of the stream, with no error frame seen, is success.
    if (!line) return base::Ok();
    if (line->empty()) continue;
    auto j = base::ParseJSON(*line);
    // A first line that is not a JSON object is joined with up to 64 KiB of the rest and given to
    // NotAPage. If NotAPage lets it through, the decode error below is returned.
    if (first && (!j || !j->is_object())) {
      // A web page in place of the progress lines is named by its title.
      base::http::Response answer{reader.Status(), reader.ResponseHeaders(), *line + "\n"};
      answer.body += PARLOX_TRY_WRAP(reader.ReadAll(64 * 1024), "ollama: read pull stream");
      PARLOX_TRY_WRAP(base::http::NotAPage(answer, kOllama), "ollama");
    }
    if (!j || !j->is_object()) {
      const std::string why = j ? "not a JSON object" : j.error().Message();
      return base::Fail(base::Errorf("ollama: decode pull frame: {}", why));
    }
    const std::string err = base::JSONString(*j, "error");
    // A frame with an "error" text ends the pull as a failure, even after progress frames.
    if (!err.empty()) return base::Fail(base::Errorf("ollama: pull failed: {}", err));
    // Each frame's "status" text goes to progress, when one is given, on the calling task.
    if (progress) progress(base::JSONString(*j, "status"));
  }
}

}  // namespace parlox::translate
