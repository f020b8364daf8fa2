/*
 * Builds the service's speech, translation and capture factories from the settings. The cloud
 * engine rows are built once on first use and searched by exact id. Each row holds lambdas that
 * read its API key from a config and make a live engine, a file engine or a key check. CloudStream
 * and NewBatchEngine refuse an unknown id, then an empty key, before calling a row's maker.
 * NewEngine and NewBatchEngine send the Whisper choice to the Whisper server before looking at the
 * table. DefaultFactories gathers these functions with the capture, summarizer and pipeline ones
 * into one Factories value.
 */
#include "server/engines.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "capture/capture.h"
#include "httpd/json_io.h"
#include "pipeline/live.h"
#include "server/server.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/soniox.h"
#include "stt/soniox_async.h"
#include "stt/speechmatics.h"
#include "stt/whisper.h"
#include "summarize/summarize.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

// A row whose one engine serves live, batch and the key check.
template <class Engine, class Section>
CloudEngine KeyCheckedRow(std::string id, std::string label, Section config::Config::*section,
                          std::shared_ptr<Engine> (*make)(std::string)) {
  // The member pointer lets one template read any section's key: with &config::Config::deepgram,
  // key(c) returns c.deepgram.api_key. Each lambda calls make anew, so every call builds a fresh
  // engine with the key of the config it is given.
  return CloudEngine{std::move(id),
                     std::move(label),
                     [section](const config::Config& c) { return (c.*section).api_key; },
                     [section, make](const config::Config& c) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
                       // The conversion compiles only because Engine converts to both StreamEngine
                       // and BatchEngine, so one engine type serves both roles.
                       return std::shared_ptr<stt::StreamEngine>(make((c.*section).api_key));
                     },
                     [section, make](const config::Config& c) -> base::Result<std::shared_ptr<stt::BatchEngine>> {
                       return std::shared_ptr<stt::BatchEngine>(make((c.*section).api_key));
                     },
                     [make](const base::Ctx& ctx, const std::string& key) { return make(key)->VerifyKey(ctx); }};
}

}  // namespace

const std::vector<CloudEngine>& CloudEngines() {
  // A function-local static is initialised once and thread-safely, and it lives until exit, so the
  // row pointers that FindCloudEngine returns stay valid.
  static const std::vector<CloudEngine> kRows = [] {
    std::vector<CloudEngine> r;
    // Soniox is written by hand. Its live engine also takes the configured URL, and its file
    // engine is the separate async engine. Its verify is null, so a caller must test verify before
    // calling it.
    r.push_back({"soniox", "Soniox", [](const config::Config& c) { return c.soniox.api_key; },
                 [](const config::Config& c) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
                   return stt::NewSonioxEngine(c.soniox.api_key, c.soniox.url);
                 },
                 [](const config::Config& c) -> base::Result<std::shared_ptr<stt::BatchEngine>> {
                   return stt::NewSonioxAsyncEngine(c.soniox.api_key, "");
                 },
                 nullptr});
    // The order of these push_back calls is the table order that the header lists.
    r.push_back(
        KeyCheckedRow<stt::DeepgramEngine>("deepgram", "Deepgram", &config::Config::deepgram, stt::NewDeepgramEngine));
    r.push_back(KeyCheckedRow<stt::ElevenLabsEngine>("elevenlabs", "ElevenLabs", &config::Config::elevenlabs,
                                                     stt::NewElevenLabsEngine));
    r.push_back(KeyCheckedRow<stt::SpeechmaticsEngine>("speechmatics", "Speechmatics", &config::Config::speechmatics,
                                                       stt::NewSpeechmaticsEngine));
    r.push_back(KeyCheckedRow<stt::GladiaEngine>("gladia", "Gladia", &config::Config::gladia, stt::NewGladiaEngine));
    return r;
  }();
  return kRows;
}

const CloudEngine* FindCloudEngine(std::string_view id) {
  for (const auto& row : CloudEngines()) {
    // The comparison is exact and case-sensitive, and the first match wins.
    if (row.id == id) return &row;
  }
  return nullptr;
}

base::Result<std::shared_ptr<stt::StreamEngine>> CloudStream(std::string_view name, const config::Config& cfg) {
  const CloudEngine* row = FindCloudEngine(name);
  // An unknown name is reported before a missing key. "whisper" is not in the table, so it fails
  // here; NewEngine catches it earlier.
  if (!row) return base::Fail(base::Errorf("unknown stt engine {}", base::Quote(name)));
  if (row->key(cfg).empty()) return base::Fail(MissingKeyError(row->label));
  return row->stream(cfg);
}

base::Result<std::shared_ptr<stt::BatchEngine>> NewBatchEngine(const config::Config& cfg, std::string_view name) {
  // Whisper needs no key, only whisper_url, so it is handled before the table lookup.
  if (config::Choice<config::Engine>(name) == config::Engine::kWhisper)
    return std::shared_ptr<stt::BatchEngine>(stt::NewWhisperEngine(cfg.whisper_url));
  const CloudEngine* row = FindCloudEngine(name);
  if (!row) return base::Fail(base::Errorf("unknown batch engine {}", base::Quote(name)));
  if (row->key(cfg).empty()) return base::Fail(MissingKeyError(row->label));
  return row->batch(cfg);
}

base::Result<std::shared_ptr<stt::StreamEngine>> NewEngine(std::string_view name, const config::Config& cfg) {
  // An empty name falls back to the settings' engine, and an empty setting means Whisper. For
  // example, name "" with settings engine "deepgram" goes to CloudStream("deepgram").
  const config::Choice<config::Engine> engine = name.empty() ? cfg.engine : config::Choice<config::Engine>(name);
  if (engine.Empty() || engine == config::Engine::kWhisper)
    return std::shared_ptr<stt::StreamEngine>(stt::NewWhisperEngine(cfg.whisper_url));
  return CloudStream(engine.Text(), cfg);
}

base::Result<std::shared_ptr<translate::Translator>> BuildTranslator(const config::Config& cfg,
                                                                     std::string_view model) {
  using config::TranslateProvider;
  const auto& provider = cfg.translate.provider;
  if (provider == TranslateProvider::kLLM) {
    if (!cfg.llm.Ready()) {
      return base::Fail(
          base::Error::New("the AI model provider isn't set up — add its API key in Settings → Translation"));
    }
    config::LLMResolved res = cfg.llm.Resolved();
    // The strong model is used only when the asked model is the batch model and that differs from
    // the live model. With batch "x" and live "y", model "x" gets the strong model and "y" the
    // fast one; with both set to "x", the fast one serves both.
    const bool batch = model == cfg.translate.batch_model && cfg.translate.batch_model != cfg.translate.live_model;
    return std::make_shared<translate::LLMTranslator>(res.base_url, cfg.llm.api_key,
                                                      batch ? res.strong_model : res.fast_model);
  }
  if (provider == TranslateProvider::kNone) return base::Fail(kErrNoTranslationProvider);
  if (provider == TranslateProvider::kGoogle) {
    if (cfg.translate.google.api_key.empty()) {
      return base::Fail(base::Error::New("Google Translate API key is not set — add it in Settings → Translation"));
    }
    return std::make_shared<translate::GoogleTranslator>(cfg.translate.google.api_key);
  }
  // Any provider not matched above reaches Ollama, with the host and the model passed through
  // unchanged.
  return std::make_shared<translate::OllamaTranslator>(cfg.translate.host, std::string(model));
}

Factories DefaultFactories(const config::Config& cfg) {
  Factories f;
  f.new_engine = NewEngine;
  f.new_source = [](const base::Ctx& stop, const std::string& device) { return capture::NewMicSource(stop, device); };
  f.system_supported = [](const base::Ctx& stop) { return capture::SystemAudioSupported(stop); };
  f.new_system_source = [](const base::Ctx& stop) { return capture::NewSystemSource(stop); };
  f.new_batch_engine = NewBatchEngine;
  f.new_translator = BuildTranslator;
  f.new_summarizer = [](const config::Config& c,
                        const summarize::CloudAuth& auth) -> base::Result<std::shared_ptr<summarize::Summarizer>> {
    // PARLOX_TRY returns the summarizer's error early; on success the value is wrapped as the base
    // pointer.
    return std::shared_ptr<summarize::Summarizer>(PARLOX_TRY(summarize::New(c, auth)));
  };
  f.whisper_reachable = [](const base::Ctx& ctx, const std::string& url) { return stt::WhisperReachable(ctx, url); };
  f.verify_provider = VerifyProviderKey;
  f.start_pipeline = pipeline::StartPipeline;
  f.devices = [](const base::Ctx& stop) -> base::Result<base::JSON> {
    auto d = PARLOX_TRY(capture::Devices(stop));
    // No devices answers JSON null, not an empty array.
    if (d.empty()) return base::JSON(nullptr);
    base::JSON a = base::JSON::array();
    for (const auto& dev : d)
      a.push_back(base::JSON{{"ID", dev.id}, {"Name", dev.name}, {"IsDefault", dev.is_default}});
    return a;
  };
  // With a Soniox key: one background clean-up of the program's stale Soniox
  // jobs and uploads, limited to 120 s; its outcome is ignored.
  if (const std::string soniox_key = cfg.soniox.api_key; !soniox_key.empty()) {
    // The key is captured when the factories are built, so a later key change reaches the clean-up
    // only after DefaultFactories runs again. Without a key, soniox_cleanup stays empty.
    f.soniox_cleanup = [soniox_key](const base::Ctx& ctx) {
      auto engine = stt::NewSonioxAsyncEngine(soniox_key, "");
      (void)engine->CleanupStale(base::WithTimeout(ctx, std::chrono::seconds(120)));
    };
  }
  return f;
}

}  // namespace parlox::server
