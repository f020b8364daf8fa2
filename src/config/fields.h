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

// A choice goes through the visitor as its text.
template <class V, class E>
void VisitChoice(V& v, const char* key, Choice<E>& c) {
  std::string text(c.Text());
  v.Text(key, text);
  c = Choice<E>(text);
}

template <class V>
void VisitKeyBlock(V& v, const char* key, APIKeyConfig& b) {
  v.Block(key, false, [&](V& in) { in.Text("api_key", b.api_key); });
}

template <class V>
void VisitConfig(V& v, Config& c) {
  VisitChoice(v, "setup", c.setup);
  VisitChoice(v, "engine", c.engine);
  v.Text("lang", c.lang);
  v.Text("ui_language", c.ui_language);
  v.Text("whisper_url", c.whisper_url);
  v.Block("soniox", false, [&](V& b) {
    b.Text("api_key", c.soniox.api_key);
    b.Text("url", c.soniox.url);
  });
  VisitKeyBlock(v, "deepgram", c.deepgram);
  VisitKeyBlock(v, "elevenlabs", c.elevenlabs);
  VisitKeyBlock(v, "speechmatics", c.speechmatics);
  VisitKeyBlock(v, "gladia", c.gladia);
  v.Block("translate", false, [&](V& b) {
    VisitChoice(b, "provider", c.translate.provider);
    VisitKeyBlock(b, "google", c.translate.google);
    b.Text("host", c.translate.host);
    b.Text("live_model", c.translate.live_model);
    b.Text("batch_model", c.translate.batch_model);
  });
  v.Block("cloud", false, [&](V& b) {
    b.Text("email", c.cloud.email);
    b.Text("auth_salt", c.cloud.auth_salt);
    b.Text("kdf_params", c.cloud.kdf_params);
    b.Text("api_base_url", c.cloud.api_base_url);
    b.Text("device_id", c.cloud.device_id);
  });
  v.Block("summary", false, [&](V& b) {
    VisitChoice(b, "provider", c.summary.provider);
    b.Text("ollama_model", c.summary.ollama_model);
    b.Block("openai", c.summary.openai.Empty(), [&](V& o) {
      o.Text("base_url", c.summary.openai.base_url);
      o.Text("model", c.summary.openai.model);
      o.Text("api_key", c.summary.openai.api_key);
    });
    b.Bool("cloud_consent", c.summary.cloud_consent);
  });
  v.Block("llm", false, [&](V& b) {
    VisitChoice(b, "preset", c.llm.preset);
    b.Text("base_url", c.llm.base_url);
    b.Text("account_id", c.llm.account_id);
    b.Text("api_key", c.llm.api_key);
    b.Text("fast_model", c.llm.fast_model);
    b.Text("strong_model", c.llm.strong_model);
  });
  v.Block("mcp", false, [&](V& b) {
    b.Bool("enabled", c.mcp.enabled);
    b.Bool("allow_writes", c.mcp.allow_writes);
    b.Block("http", false, [&](V& h) {
      h.Bool("enabled", c.mcp.http.enabled);
      h.Int("port", c.mcp.http.port);
      h.Text("token", c.mcp.http.token);
    });
  });
  v.Block("profile", false, [&](V& b) {
    b.Text("name", c.profile.name, true);
    b.List("emails", c.profile.emails, true);
    b.List("aliases", c.profile.aliases, true);
  });
}

}  // namespace parlox::config::internal
