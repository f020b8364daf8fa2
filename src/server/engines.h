// The engine and translator factories of the local API service: the cloud
// engine table, the live engine factory and the translator factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "stt/stt.h"

namespace parlox::translate {
class Translator;
}

namespace parlox::server {

// One row of the cloud engine table.
struct CloudEngine {
  std::string id;
  std::string label;
  std::function<std::string(const config::Config&)> key;
  std::function<base::Result<std::shared_ptr<stt::StreamEngine>>(const config::Config&)> stream;
  std::function<base::Result<std::shared_ptr<stt::BatchEngine>>(const config::Config&)> batch;
  // Key check (none for Soniox).
  std::function<base::Status(const base::Ctx&, const std::string& key)> verify;
};

// "soniox", "deepgram", "elevenlabs", "speechmatics", "gladia", in that order.
const std::vector<CloudEngine>& CloudEngines();
// The row whose id equals the name exactly, or nullptr.
const CloudEngine* FindCloudEngine(std::string_view id);

// Live engine: an empty name means the settings' engine; "" or "whisper" the
// Whisper server; any other name the cloud table ("unknown stt engine " and
// the name quoted by base::Quote; a missing key gives MissingKeyError with the
// row's label).
base::Result<std::shared_ptr<stt::StreamEngine>> NewEngine(std::string_view name, const config::Config& cfg);
base::Result<std::shared_ptr<stt::StreamEngine>> CloudStream(std::string_view name, const config::Config& cfg);

// Translator by translate.provider ("llm", "none", "google", else Ollama).
base::Result<std::shared_ptr<translate::Translator>> BuildTranslator(const config::Config& cfg, std::string_view model);
inline const base::Error kErrNoTranslationProvider = base::Error::Fixed(
    "no translation provider is set up: only the transcription engine's own translation is available");

// Batch engine: "whisper" the Whisper server; a cloud engine id its row's file
// engine (MissingKeyError without its key); any other name "unknown batch
// engine " and the name quoted.
base::Result<std::shared_ptr<stt::BatchEngine>> NewBatchEngine(const config::Config& cfg, std::string_view name);

// The default key check: a cloud engine's own check, Google Cloud
// Translation's language list, or one chat completion on the LLM server of
// the settings held when it runs (its resolved base URL and fast model).
base::Status VerifyProviderKey(const base::Ctx& ctx, std::string_view provider, const std::string& key,
                               const std::function<std::shared_ptr<const config::Config>()>& current);

}  // namespace parlox::server
