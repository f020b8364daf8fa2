// The settings document config.yaml in the application directory.
//
// Load starts from the defaults, reads the file over them and brings old
// layouts up to date; Save writes the whole document back (atomically, mode
// 0600 in a 0700 directory). The document is plain data owned by its caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::config {

// Default values of the document (config.defaults).
inline constexpr std::string_view kDefaultEngine = "whisper";
inline constexpr std::string_view kDefaultUILanguage = "system";
inline constexpr std::string_view kDefaultWhisperURL = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultSonioxURL = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr std::string_view kDefaultTranslateProvider = "ollama";
inline constexpr std::string_view kDefaultOllamaHost = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultLiveModel = "translategemma:4b";
inline constexpr std::string_view kDefaultBatchModel = "translategemma:12b";
inline constexpr std::string_view kDefaultCloudBaseURL = "https://api.parlox.app";
inline constexpr std::string_view kDefaultSummaryProvider = "ollama";
inline constexpr std::string_view kDefaultSummaryModel = "qwen3.5:9b";

// Cloudflare's API base; the "cloudflare" preset and the migration of old
// OpenAI-compatible settings use it.
inline constexpr std::string_view kCloudflareAPIBase = "https://api.cloudflare.com";

struct APIKeyConfig {
  std::string APIKey;
  bool operator==(const APIKeyConfig&) const = default;
};

struct SonioxConfig {
  std::string APIKey;
  std::string URL;
  bool operator==(const SonioxConfig&) const = default;
};

struct TranslateConfig {
  std::string Provider;  // "ollama", "google", "llm" or "none"
  APIKeyConfig Google;   // Google Cloud Translation key
  std::string Host;      // Ollama server (also used by the analysis)
  std::string LiveModel;
  std::string BatchModel;
  bool operator==(const TranslateConfig&) const = default;
};

struct CloudConfig {
  std::string Email;
  std::string AuthSalt;   // standard Base64
  std::string KDFParams;  // JSON text
  std::string APIBaseURL;
  std::string DeviceID;  // 32 lower-case hex characters, empty until made
  bool operator==(const CloudConfig&) const = default;
};

// Legacy OpenAI-compatible block under summary; only read to be moved into llm.
struct OpenAICompatConfig {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  bool Empty() const { return BaseURL.empty() && Model.empty() && APIKey.empty(); }
  bool operator==(const OpenAICompatConfig&) const = default;
};

struct SummaryConfig {
  std::string Provider;  // "ollama", "openai" or "parlox-cloud"
  std::string OllamaModel;
  OpenAICompatConfig OpenAI;  // written only when not empty
  bool CloudConsent = false;
  bool operator==(const SummaryConfig&) const = default;
};

struct LLMResolved {
  std::string BaseURL;
  std::string FastModel;
  std::string StrongModel;
  bool operator==(const LLMResolved&) const = default;
};

// The OpenAI-compatible language-model server.
struct LLMConfig {
  std::string Preset;  // a preset of LLMPresets(), "custom" or empty
  std::string BaseURL;
  std::string AccountID;  // for the "cloudflare" preset
  std::string APIKey;
  std::string FastModel;
  std::string StrongModel;

  // Base URL, fast model and strong model after applying the preset.
  LLMResolved Resolved() const;
  // True when the resolved base URL and fast model and the API key are set.
  bool Ready() const;
  bool operator==(const LLMConfig&) const = default;
};

struct MCPHTTPConfig {
  bool Enabled = false;
  int64_t Port = 0;  // 0: the MCP server's default port
  std::string Token;
  bool operator==(const MCPHTTPConfig&) const = default;
};

struct MCPConfig {
  bool Enabled = false;
  bool AllowWrites = false;
  MCPHTTPConfig HTTP;
  bool operator==(const MCPConfig&) const = default;
};

// The user's identity; each key is written only when not empty.
struct ProfileConfig {
  std::string Name;
  std::vector<std::string> Emails;
  std::vector<std::string> Aliases;
  bool operator==(const ProfileConfig&) const = default;
};

struct Config {
  std::string Setup;  // "cloud", "selfhost", "custom"; empty before first-run set-up
  std::string Engine;
  std::string Lang;
  std::string UILanguage;
  std::string WhisperURL;
  SonioxConfig Soniox;
  APIKeyConfig Deepgram;
  APIKeyConfig ElevenLabs;
  APIKeyConfig Speechmatics;
  APIKeyConfig Gladia;
  TranslateConfig Translate;
  CloudConfig Cloud;
  SummaryConfig Summary;
  LLMConfig LLM;
  MCPConfig MCP;
  ProfileConfig Profile;

  // The engine "soniox" translates itself: translate.provider becomes "none".
  void Normalize();
  bool operator==(const Config&) const = default;
};

struct LLMPreset {
  std::string BaseURL;
  std::string FastModel;
  std::string StrongModel;
};

// The fixed preset table, keyed by preset name ("custom" is not in it).
const std::map<std::string, LLMPreset, std::less<>>& LLMPresets();
// The preset of that name, or nullptr.
const LLMPreset* FindLLMPreset(std::string_view name);

// The document before any file is read.
Config Defaults();

// The application directory: $PARLOX_HOME when set and not empty, else
// ".parlox" in the user's home directory.
base::Result<std::string> HomeDir();
// config.yaml in the application directory.
base::Result<std::string> Path();

// Reads config.yaml (defaults when it does not exist) and migrates it.
base::Result<Config> Load();
// Writes the whole document to config.yaml.
base::Status Save(const Config& cfg);

// The same on an explicit file path.
base::Result<Config> LoadFile(const std::string& path);
base::Status SaveFile(const std::string& path, const Config& cfg);

// The document from YAML text over the defaults, with the migrations of Load
// applied (setup, translate provider, legacy summary block, Normalize).
base::Result<Config> Parse(std::string_view yaml_text);
// The YAML text that Save writes.
base::Result<std::string> Encode(const Config& cfg);

}  // namespace parlox::config
