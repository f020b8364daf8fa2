/*
 * Builds the language-model preset table and resolves an LLMConfig against it into a base URL and
 * two model names; also gives the default settings and finds the application directory and config
 * path. A known preset supplies the URL (the Cloudflare one with its account id substituted) and
 * default models; any other preset text falls back to the user's base_url. User model names
 * override preset ones, and an empty one borrows the other. HomeDir prefers PARLOX_HOME, then
 * HOME, then the password database.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/url.h"

namespace parlox::config {

namespace {

constexpr std::string_view kAccountPlaceholder = "{account}";

std::map<std::string, LLMPresetValues, std::less<>> BuildPresets() {
  // Rows are keyed by wire name so a lookup by Choice::Text() matches; kCustom has no row, so
  // FindLLMPreset("custom") gives null.
  auto row = [](LLMPreset preset, LLMPresetValues values) {
    return std::pair<const std::string, LLMPresetValues>(WireNameOf(preset), std::move(values));
  };
  return {
      row(LLMPreset::kOpenAI, {"https://api.openai.com/v1", "gpt-6-luna", "gpt-6.1-terra"}),
      row(LLMPreset::kGemini,
          {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash-lite", "gemini-3.8-flash"}),
      row(LLMPreset::kOpenRouter,
          {"https://openrouter.ai/api/v1", "anthropic/claude-haiku-5.5", "anthropic/claude-sonnet-5.5"}),
      row(LLMPreset::kAnthropic, {"https://api.anthropic.com/v1", "claude-haiku-5-5", "claude-sonnet-5-5"}),
      row(LLMPreset::kGroq, {"https://api.groq.com/openai/v1", "openai/gpt-oss-20b", "openai/gpt-oss-120b"}),
      row(LLMPreset::kDeepSeek, {"https://api.deepseek.com", "deepseek-flash", "deepseek-v4-pro"}),
      row(LLMPreset::kZAI, {"https://api.z.ai/api/paas/v4", "glm-5.1", "glm-5.1"}),
      row(LLMPreset::kCloudflare, {std::string(kCloudflareAPIBase) + "/client/v4/accounts/{account}/ai/v1",
                                   "@cf/qwen/qwen3-30b-a3b-fp8", "@cf/qwen/qwen3-30b-a3b-fp8"}),
  };
}

// The account id goes into a URL path that receives the API key: every byte
// but letters, digits, "-" and "_" is percent-encoded so that the id cannot
// add path segments, a query, a fragment or another host.
std::string EscapeAccountID(std::string_view id) { return base::PercentEncode(id, "-_"); }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not scanned
  // again: ReplaceAll("{a}{a}", "{a}", "x") gives "xx".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

const std::map<std::string, LLMPresetValues, std::less<>>& LLMPresets() {
  // Built once on first call and never freed, so the map stays valid during static destruction.
  static const auto* presets = new std::map<std::string, LLMPresetValues, std::less<>>(BuildPresets());
  return *presets;
}

const LLMPresetValues* FindLLMPreset(std::string_view name) {
  const auto& presets = LLMPresets();
  auto it = presets.find(name);
  return it == presets.end() ? nullptr : &it->second;
}

LLMResolved LLMConfig::Resolved() const {
  LLMResolved r;
  const LLMPresetValues* p = FindLLMPreset(preset.Text());
  if (p) {
    // With no account id the base URL stays empty, so Ready() is false rather than using a URL
    // holding "{account}".
    if (preset == LLMPreset::kCloudflare) {
      if (!account_id.empty()) r.base_url = ReplaceAll(p->base_url, kAccountPlaceholder, EscapeAccountID(account_id));
    } else {
      r.base_url = p->base_url;
    }
  } else {
    // The user's base_url counts only when the preset text names no row; a known preset ignores
    // it.
    r.base_url = base_url;
  }
  r.fast_model = !fast_model.empty() ? fast_model : (p ? p->fast_model : std::string());
  r.strong_model = !strong_model.empty() ? strong_model : (p ? p->strong_model : std::string());
  // Example: a custom preset with only strong_model "m" gives fast "m" and strong "m"; kZAI with
  // strong "x" gives fast "glm-5.1", strong "x".
  if (r.fast_model.empty()) r.fast_model = r.strong_model;
  if (r.strong_model.empty()) r.strong_model = r.fast_model;
  return r;
}

bool LLMConfig::Ready() const {
  auto r = Resolved();
  // The strong model needs no check: after the borrowing above it is empty only when the fast one
  // is.
  return !r.base_url.empty() && !r.fast_model.empty() && !api_key.empty();
}

void Config::Normalize() {
  if (engine == Engine::kSoniox) translate.provider = TranslateProvider::kNone;
}

Choice<SummaryProvider> SummaryProviderOf(const Config& cfg) {
  // Only an empty text is replaced by the default; an unknown non-empty one is returned unchanged.
  return cfg.summary.provider.Empty() ? Choice<SummaryProvider>(kDefaultSummaryProvider) : cfg.summary.provider;
}

Config Defaults() {
  Config c;
  c.engine = kDefaultEngine;
  c.ui_language = kDefaultUILanguage;
  c.whisper_url = kDefaultWhisperURL;
  c.soniox.url = kDefaultSonioxURL;
  c.translate.provider = kDefaultTranslateProvider;
  c.translate.host = kDefaultOllamaHost;
  c.translate.live_model = kDefaultLiveModel;
  c.translate.batch_model = kDefaultBatchModel;
  c.cloud.api_base_url = kDefaultCloudBaseURL;
  c.summary.provider = kDefaultSummaryProvider;
  c.summary.ollama_model = kDefaultSummaryModel;
  return c;
}

base::Result<std::string> HomeDir() {
  // A set, non-empty PARLOX_HOME is the directory itself, with no ".parlox" added.
  if (const char* h = std::getenv("PARLOX_HOME"); h && *h) return std::string(h);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // An entry larger than the 4096-byte buffer makes getpwuid_r fail, leaving home empty and
    // ending in the error below.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) home = res->pw_dir;
  }
  if (home.empty()) return base::Fail(base::Error::New("$HOME is not defined"));
  return base::fs::JoinPath(home, ".parlox");
}

base::Result<std::string> Path() {
  auto dir = PARLOX_TRY(HomeDir());
  return base::fs::JoinPath(dir, "config.yaml");
}

}  // namespace parlox::config
