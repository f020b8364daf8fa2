// The keys of config.yaml in written order, shared by the YAML and JSON
// readers and writers. A visitor offers:
//   Text(key, std::string&)      Bool(key, bool&)      Int(key, int64_t&)
//   List(key, std::vector<std::string>&, omit_empty)
//   Text(key, std::string&, omit_empty)
//   Block(key, omit, fn)         fn(V&) visits the block's keys
// where `omit` tells a writer to leave the block out.
#pragma once

#include "config/config.h"

namespace parlox::config::internal {

template <class V>
void VisitKeyBlock(V& v, const char* key, APIKeyConfig& b) {
  v.Block(key, false, [&](V& in) { in.Text("api_key", b.APIKey); });
}

template <class V>
void VisitConfig(V& v, Config& c) {
  v.Text("setup", c.Setup);
  v.Text("engine", c.Engine);
  v.Text("lang", c.Lang);
  v.Text("ui_language", c.UILanguage);
  v.Text("whisper_url", c.WhisperURL);
  v.Block("soniox", false, [&](V& b) {
    b.Text("api_key", c.Soniox.APIKey);
    b.Text("url", c.Soniox.URL);
  });
  VisitKeyBlock(v, "deepgram", c.Deepgram);
  VisitKeyBlock(v, "elevenlabs", c.ElevenLabs);
  VisitKeyBlock(v, "speechmatics", c.Speechmatics);
  VisitKeyBlock(v, "gladia", c.Gladia);
  v.Block("translate", false, [&](V& b) {
    b.Text("provider", c.Translate.Provider);
    VisitKeyBlock(b, "google", c.Translate.Google);
    b.Text("host", c.Translate.Host);
    b.Text("live_model", c.Translate.LiveModel);
    b.Text("batch_model", c.Translate.BatchModel);
  });
  v.Block("cloud", false, [&](V& b) {
    b.Text("email", c.Cloud.Email);
    b.Text("auth_salt", c.Cloud.AuthSalt);
    b.Text("kdf_params", c.Cloud.KDFParams);
    b.Text("api_base_url", c.Cloud.APIBaseURL);
    b.Text("device_id", c.Cloud.DeviceID);
  });
  v.Block("summary", false, [&](V& b) {
    b.Text("provider", c.Summary.Provider);
    b.Text("ollama_model", c.Summary.OllamaModel);
    b.Block("openai", c.Summary.OpenAI.Empty(), [&](V& o) {
      o.Text("base_url", c.Summary.OpenAI.BaseURL);
      o.Text("model", c.Summary.OpenAI.Model);
      o.Text("api_key", c.Summary.OpenAI.APIKey);
    });
    b.Bool("cloud_consent", c.Summary.CloudConsent);
  });
  v.Block("llm", false, [&](V& b) {
    b.Text("preset", c.LLM.Preset);
    b.Text("base_url", c.LLM.BaseURL);
    b.Text("account_id", c.LLM.AccountID);
    b.Text("api_key", c.LLM.APIKey);
    b.Text("fast_model", c.LLM.FastModel);
    b.Text("strong_model", c.LLM.StrongModel);
  });
  v.Block("mcp", false, [&](V& b) {
    b.Bool("enabled", c.MCP.Enabled);
    b.Bool("allow_writes", c.MCP.AllowWrites);
    b.Block("http", false, [&](V& h) {
      h.Bool("enabled", c.MCP.HTTP.Enabled);
      h.Int("port", c.MCP.HTTP.Port);
      h.Text("token", c.MCP.HTTP.Token);
    });
  });
  v.Block("profile", false, [&](V& b) {
    b.Text("name", c.Profile.Name, true);
    b.List("emails", c.Profile.Emails, true);
    b.List("aliases", c.Profile.Aliases, true);
  });
}

}  // namespace parlox::config::internal
