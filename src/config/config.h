// The settings document config.yaml in the application directory.
//
// Load starts from the defaults, reads the file over them and brings old
// layouts up to date; Save writes the whole document back (atomically; a new
// file gets mode 0600 and a new directory 0700, an existing one keeps its
// own), keeping the keys of the file it replaces that the document has no
// place for. The document is plain data owned by its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "config/choice.h"

namespace parlox::config {

// Default values of the document (config.defaults).
inline constexpr Engine kDefaultEngine = Engine::kWhisper;
inline constexpr std::string_view kDefaultUILanguage = "system";
inline constexpr std::string_view kDefaultWhisperURL = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultSonioxURL = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr TranslateProvider kDefaultTranslateProvider = TranslateProvider::kOllama;
inline constexpr std::string_view kDefaultOllamaHost = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultLiveModel = "translategemma:4b";
inline constexpr std::string_view kDefaultBatchModel = "translategemma:12b";
inline constexpr std::string_view kDefaultCloudBaseURL = "https://api.parlox.app";
inline constexpr SummaryProvider kDefaultSummaryProvider = SummaryProvider::kOllama;
inline constexpr std::string_view kDefaultSummaryModel = "qwen3.5:9b";

// Cloudflare's API base; the "cloudflare" preset and the migration of old
// OpenAI-compatible settings use it.
inline constexpr std::string_view kCloudflareAPIBase = "https://api.cloudflare.com";

struct APIKeyConfig {
  std::string api_key;
  bool operator==(const APIKeyConfig&) const = default;
};

struct SonioxConfig {
  std::string api_key;
  std::string url;
  bool operator==(const SonioxConfig&) const = default;
};

struct TranslateConfig {
  Choice<TranslateProvider> provider;
  APIKeyConfig google;  // Google Cloud Translation key
  std::string host;     // Ollama server (also used by the analysis)
  std::string live_model;
  std::string batch_model;
  bool operator==(const TranslateConfig&) const = default;
};

struct CloudConfig {
  std::string email;
  std::string auth_salt;   // standard Base64
  std::string kdf_params;  // JSON text
  std::string api_base_url;
  std::string device_id;  // 32 lower-case hex characters, empty until made
  bool operator==(const CloudConfig&) const = default;
};

// Legacy OpenAI-compatible block under summary; only read to be moved into llm.
struct OpenAICompatConfig {
  std::string base_url;
  std::string model;
  std::string api_key;
  bool Empty() const { return base_url.empty() && model.empty() && api_key.empty(); }
  bool operator==(const OpenAICompatConfig&) const = default;
};

struct SummaryConfig {
  Choice<SummaryProvider> provider;  // empty means Ollama (ProviderOf)
  std::string ollama_model;
  OpenAICompatConfig openai;  // written only when not empty
  bool cloud_consent = false;
  bool operator==(const SummaryConfig&) const = default;
};

struct LLMResolved {
  std::string base_url;
  std::string fast_model;
  std::string strong_model;
  bool operator==(const LLMResolved&) const = default;
};

// The OpenAI-compatible language-model server.
struct LLMConfig {
  Choice<LLMPreset> preset;  // empty when none was chosen
  std::string base_url;
  std::string account_id;  // for the "cloudflare" preset
  std::string api_key;
  std::string fast_model;
  std::string strong_model;

  // Base URL, fast model and strong model after applying the preset.
  LLMResolved Resolved() const;
  // True when the resolved base URL and fast model and the API key are set.
  bool Ready() const;
  bool operator==(const LLMConfig&) const = default;
};

struct MCPHTTPConfig {
  bool enabled = false;
  int64_t port = 0;  // 0: the MCP server's default port
  std::string token;
  bool operator==(const MCPHTTPConfig&) const = default;
};

struct MCPConfig {
  bool enabled = false;
  bool allow_writes = false;
  MCPHTTPConfig http;
  bool operator==(const MCPConfig&) const = default;
};

// The user's identity; each key is written only when not empty.
struct ProfileConfig {
  std::string name;
  std::vector<std::string> emails;
  std::vector<std::string> aliases;
  bool operator==(const ProfileConfig&) const = default;
};

struct Config {
  Choice<Setup> setup;  // empty before first-run set-up
  Choice<Engine> engine;
  std::string lang;
  std::string ui_language;
  std::string whisper_url;
  SonioxConfig soniox;
  APIKeyConfig deepgram;
  APIKeyConfig elevenlabs;
  APIKeyConfig speechmatics;
  APIKeyConfig gladia;
  TranslateConfig translate;
  CloudConfig cloud;
  SummaryConfig summary;
  LLMConfig llm;
  MCPConfig mcp;
  ProfileConfig profile;

  // The engine "soniox" translates itself: translate.provider becomes "none".
  void Normalize();
  bool operator==(const Config&) const = default;
};

// The summary provider in use: summary.provider, Ollama when it is empty.
Choice<SummaryProvider> SummaryProviderOf(const Config& cfg);

// What a preset sets.
struct LLMPresetValues {
  std::string base_url;
  std::string fast_model;
  std::string strong_model;
};

// The fixed preset table, keyed by preset name: every LLMPreset but kCustom.
const std::map<std::string, LLMPresetValues, std::less<>>& LLMPresets();
// The preset of that name, or nullptr.
const LLMPresetValues* FindLLMPreset(std::string_view name);

// The document before any file is read.
Config Defaults();

// The application directory: $PARLOX_HOME when set and not empty, else
// ".parlox" in the user's home directory.
base::Result<std::string> HomeDir();
// config.yaml in the application directory.
base::Result<std::string> Path();

// Reads config.yaml (defaults when it does not exist) and migrates it.
base::Result<Config> Load();
// Writes the whole document to config.yaml (SaveFile on config.yaml).
base::Status Save(const Config& cfg);

// Loads the settings file at path as Load does.
base::Result<Config> LoadFile(const std::string& path);

// What a settings save lets a test do between its steps, as another program
// would: those of the file's read and replacement (the waits and the clock
// of the look at a file that is being written, the moment right after the
// new file took config.yaml's place, before the file it pushed out is
// checked, and the moment before a pushed-out file goes back in place), and
// the moment before the new file is put in place.
struct SaveHooks : base::fs::HeldFile::Hooks {
  // After the change is made, before the file is replaced.
  std::function<void()> before_write;
};

// What a settings save left in config.yaml.
struct Saved {
  Config doc;        // the document the file gives now
  std::string text;  // the file's bytes
};

struct UpdateOptions {
  // The document that a text of the settings file gives (none: there is no
  // file); FromFileText when unset. A caller that holds the document of the
  // text it last saved hands it out here.
  std::function<base::Result<Config>(const std::optional<std::string>& text)> document_of;
  SaveHooks hooks;
  // Told of each file holding text another program wrote into config.yaml
  // during the save (or during a save that was killed, taken up by this
  // one) that could not be put back in its place (another program replaced
  // config.yaml meanwhile): once per save, as soon as it is left there,
  // whether the save then goes through or is refused. Such files are left
  // for the user, never removed.
  std::function<void(const std::string& file)> kept;
};

// The one way a settings file is changed: reads the file at path once no
// other program is writing it, runs change on the document it gives and
// replaces the file with the result (keeping its unknown keys, its mode and
// its group), only while the file still holds what was read. When another
// program changed the file meanwhile, change runs again on what that program
// left (kSaveAttempts times at most), so `change` may run more than once. A
// file that cannot be read or parsed, or that another program keeps writing
// (base::fs::kErrBeingWritten), refuses the change with a message naming the
// file and stays as it is. Where the system cannot tell who holds the file
// open, a text that does not parse, changed a moment ago, is taken for one
// that a program is still writing.
base::Result<Saved> UpdateFile(const std::string& path, const std::function<base::Status(Config&)>& change,
                               const UpdateOptions& opts = {});
// Writes the whole document cfg over the settings file at path (UpdateFile
// with a change that puts cfg in place of what the file gave).
base::Status SaveFile(const std::string& path, const Config& cfg, const SaveHooks& hooks = {});

// How many times a settings save writes before it gives up on a file that
// keeps changing under it.
inline constexpr int kSaveAttempts = 5;

// What the settings file at path holds now: its bytes, or none when it does
// not exist.
base::Result<std::optional<std::string>> ReadFileText(const std::string& path);
// The document a settings file's text gives as LoadFile reads it: the
// defaults when there is no file, else Parse of the text.
base::Result<Config> FromFileText(const std::optional<std::string>& text);

// The document from YAML text over the defaults, with the migrations of Load
// applied (setup, translate provider, legacy summary block, Normalize).
base::Result<Config> Parse(std::string_view yaml_text);
// The YAML text that Save writes. Keys of `kept_from` (the text of the file
// being replaced) that the document has no place for, at the top or inside
// one of its blocks, follow the document's own keys there, in the order they
// had; nothing is kept from a text that does not read as YAML.
base::Result<std::string> Encode(const Config& cfg, std::string_view kept_from = {});

}  // namespace parlox::config
