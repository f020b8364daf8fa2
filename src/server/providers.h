// Pieces of the settings and provider endpoints that other parts of the
// service and the tests use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace parlox::server {

// The settings as the page sees them: every setting but the cloud and MCP
// blocks, with each API key only as a "..._set" flag.
base::JSON SanitizedConfig(const config::Config& c);
// The llm block with its resolved base URL and models.
base::JSON LLMJSON(const config::LLMConfig& l);

// The llm keys of a settings update; each present one changes the block.
struct LLMUpdate {
  std::optional<std::string> preset, base_url, account_id, fast_model, strong_model;
  std::optional<std::string> api_key;  // absent or empty keeps the stored key
};
// Applies the update; a stored key is cleared when the resolved base URL
// changes and no new key comes with the change.
void ApplyLLMUpdate(config::LLMConfig& l, const LLMUpdate& u);

// A base URL without trailing "/": absolute http or https, with a host, no
// user information, query or fragment.
base::Result<std::string> ValidateSummaryBaseURL(std::string_view raw);
// Trimmed, lower-cased, distinct bare addresses; at most 10.
base::Result<std::vector<std::string>> CleanProfileEmails(const std::vector<std::string>& in);
// White space collapsed, distinct ignoring case, at most 80 characters each; at most 10.
base::Result<std::vector<std::string>> CleanProfileAliases(const std::vector<std::string>& in);

// Whether the Ollama server's list holds the model: the name itself, or the
// name followed by ":latest".
bool ModelInstalled(const std::vector<std::string>& listed, std::string_view model);

}  // namespace parlox::server
