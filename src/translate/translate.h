// Translators of transcript lines and the two-language detection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace parlox::translate {

class Translator {
 public:
  virtual ~Translator() = default;
  // The text translated into the language `target` (a code such as "vi").
  virtual base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) = 0;
};

// Which of a two-way meeting's languages `text` is written in: always one of
// the two codes, trimmed and lower-cased.
std::string DetectLanguage(std::string_view text, std::string_view a, std::string_view b);

}  // namespace parlox::translate

namespace parlox::translate {

inline constexpr const char* kGoogleDefaultEndpoint = "https://translation.googleapis.com/language/translate/v2";

inline const base::Error kErrOllamaUnreachable = base::Error::Fixed("ollama unreachable");

// Google Cloud Translation v2. The key travels in the X-Goog-Api-Key header.
struct GoogleTranslator final : Translator {
  std::string api_key;
  std::string endpoint;                      // empty: the public endpoint
  std::optional<base::http::Client> client;  // none: the default client

  GoogleTranslator() = default;
  explicit GoogleTranslator(std::string key, std::string endpoint_url = "",
                            std::optional<base::http::Client> http_client = std::nullopt)
      : api_key(std::move(key)), endpoint(std::move(endpoint_url)), client(std::move(http_client)) {}
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) override;
};

// Any OpenAI-compatible chat-completions server.
struct LLMTranslator final : Translator {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<base::http::Client> client;

  LLMTranslator() = default;
  LLMTranslator(std::string server_url, std::string key, std::string model_name,
                std::optional<base::http::Client> http_client = std::nullopt)
      : base_url(std::move(server_url)),
        api_key(std::move(key)),
        model(std::move(model_name)),
        client(std::move(http_client)) {}
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) override;
};

// A local Ollama server (/api/generate).
struct OllamaTranslator final : Translator {
  std::string host;
  std::string model;

  OllamaTranslator() = default;
  OllamaTranslator(std::string server, std::string model_name)
      : host(std::move(server)), model(std::move(model_name)) {}
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) override;
};

struct ChatMessage {
  std::string role;
  std::string content;
};
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
};

// The English name of a language code from the table, else the code itself.
std::string LanguageName(std::string_view code);

base::Status VerifyGoogle(const base::Ctx& ctx, const base::http::Client* client, std::string_view endpoint,
                          std::string_view key);
base::Result<std::string> ChatComplete(const base::Ctx& ctx, const base::http::Client& client,
                                       std::string_view base_url, std::string_view key, const ChatRequest& req);
base::Status VerifyChat(const base::Ctx& ctx, const base::http::Client* client, std::string_view base_url,
                        std::string_view key, std::string_view model);
base::Result<std::vector<std::string>> ListModels(const base::Ctx& ctx, std::string_view host);
// Downloads a model; progress gets each status line on the calling task.
base::Status Pull(const base::Ctx& ctx, std::string_view host, std::string_view model,
                  const std::function<void(const std::string&)>& progress = nullptr);

}  // namespace parlox::translate
