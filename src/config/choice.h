// The settings that pick one of a fixed set of values (the first-run set-up,
// the live engine, the translation and summary providers, the language-model
// preset) and the one table of the names they are stored and answered under.
//
// A Choice is read from its stored text once, where the settings are read;
// code then asks for the value it knows (`cfg.engine == Engine::kSoniox`).
// A text the program does not know, the empty one included, is kept as it
// was stored, so that it is answered and written back unchanged.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace parlox::config {

// `setup`: the first-run choice.
enum class Setup { kCloud, kSelfhost, kCustom };
// `engine`: the live speech-to-text engine.
enum class Engine { kWhisper, kSoniox, kDeepgram, kElevenLabs, kSpeechmatics, kGladia };
// `translate.provider`.
enum class TranslateProvider { kOllama, kGoogle, kLLM, kNone };
// `summary.provider`.
enum class SummaryProvider { kOllama, kOpenAI, kParloxCloud };
// `llm.preset`: a row of the preset table (LLMPresets()), or kCustom for a
// server given by its own base URL.
enum class LLMPreset { kCustom, kOpenAI, kGemini, kOpenRouter, kAnthropic, kGroq, kDeepSeek, kZAI, kCloudflare };

template <class E>
struct WireName {
  E value;
  std::string_view name;
};

// clang-format off
template <class E> struct WireNames;
template <> struct WireNames<Setup> {
  static constexpr WireName<Setup> kNames[] = {
      {Setup::kCloud, "cloud"}, {Setup::kSelfhost, "selfhost"}, {Setup::kCustom, "custom"}};
};
template <> struct WireNames<Engine> {
  static constexpr WireName<Engine> kNames[] = {
      {Engine::kWhisper, "whisper"},   {Engine::kSoniox, "soniox"},             {Engine::kDeepgram, "deepgram"},
      {Engine::kElevenLabs, "elevenlabs"}, {Engine::kSpeechmatics, "speechmatics"}, {Engine::kGladia, "gladia"}};
};
template <> struct WireNames<TranslateProvider> {
  static constexpr WireName<TranslateProvider> kNames[] = {
      {TranslateProvider::kOllama, "ollama"}, {TranslateProvider::kGoogle, "google"},
      {TranslateProvider::kLLM, "llm"},       {TranslateProvider::kNone, "none"}};
};
template <> struct WireNames<SummaryProvider> {
  static constexpr WireName<SummaryProvider> kNames[] = {
      {SummaryProvider::kOllama, "ollama"}, {SummaryProvider::kOpenAI, "openai"},
      {SummaryProvider::kParloxCloud, "parlox-cloud"}};
};
template <> struct WireNames<LLMPreset> {
  static constexpr WireName<LLMPreset> kNames[] = {
      {LLMPreset::kCustom, "custom"},       {LLMPreset::kOpenAI, "openai"},
      {LLMPreset::kGemini, "gemini"},       {LLMPreset::kOpenRouter, "openrouter"},
      {LLMPreset::kAnthropic, "anthropic"}, {LLMPreset::kGroq, "groq"},
      {LLMPreset::kDeepSeek, "deepseek"},   {LLMPreset::kZAI, "zai"},
      {LLMPreset::kCloudflare, "cloudflare"}};
};
// clang-format on

// The value named exactly `text`, or nullopt.
template <class E>
constexpr std::optional<E> ParseWireName(std::string_view text) {
  for (const auto& w : WireNames<E>::kNames) {
    if (w.name == text) return w.value;
  }
  return std::nullopt;
}

// The name a value is stored and answered under.
template <class E>
constexpr std::string_view WireNameOf(E value) {
  for (const auto& w : WireNames<E>::kNames) {
    if (w.value == value) return w.name;
  }
  return {};
}

template <class E>
class Choice {
 public:
  // Both a value and a text convert implicitly, so that a setting reads as
  // it is written (`cfg.engine = "deepgram"` or `= Engine::kDeepgram`).
  // The empty text.
  Choice() = default;
  Choice(E value) : value_(value) {}
  // Reads a stored or requested text.
  Choice(std::string_view text) : value_(ParseWireName<E>(text)) {
    if (!value_) other_ = text;
  }
  Choice(const char* text) : Choice(std::string_view(text)) {}
  Choice(const std::string& text) : Choice(std::string_view(text)) {}

  // The value, or nullopt for a text the program does not know.
  std::optional<E> Known() const { return value_; }
  // The text as stored and answered.
  std::string_view Text() const { return value_ ? WireNameOf(*value_) : std::string_view(other_); }
  bool Empty() const { return Text().empty(); }

  bool operator==(const Choice&) const = default;
  friend bool operator==(const Choice& c, E value) { return c.value_ == value; }
  friend bool operator==(const Choice& c, std::string_view text) { return c.Text() == text; }
  friend bool operator==(const Choice& c, const char* text) { return c.Text() == text; }
  friend bool operator==(const Choice& c, const std::string& text) { return c.Text() == text; }
  friend std::ostream& operator<<(std::ostream& os, const Choice& c) { return os << c.Text(); }

 private:
  std::optional<E> value_;
  std::string other_;  // the text when value_ is empty
};

}  // namespace parlox::config
