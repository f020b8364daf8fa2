// Soniox real-time engine: speaker labels and its own one-way or two-way
// translation over one WebSocket connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "stt/stt.h"
#include "stt/websocket.h"
#include "stt/ws_engine.h"

namespace parlox::stt {

// A token of a Soniox message (real-time and asynchronous alike).
struct SonioxToken {
  std::string text;
  bool is_final = false;
  std::string speaker;
  std::string translation_status;
  std::string language;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string source_language;  // of a translation: the language of its original

  static SonioxToken FromJSON(const base::JSON& j);
};

// The `translation` object of a configuration or a transcription request, or
// null when the stream does not translate.
base::JSON SonioxTranslation(const Options& opts);
// The first message of a real-time stream.
base::JSON SonioxConfig(const std::string& api_key, const Options& opts);
// One result from the tokens of one message.
Result SonioxBuildResult(const std::vector<SonioxToken>& tokens);

// The live engine's waits (tests make them shorter or longer).
struct SonioxTimings {
  // How long a line waits for its translation before it is handed on
  // without; also how long a line whose speaker stops without ending it
  // waits for more words before it is taken as complete.
  Duration translation_wait = std::chrono::seconds(10);
  // How long a translation that has ended its line's sentences waits for
  // more of it before the line is handed on, when the stream says nothing
  // that ends it (the next line's words do at once); also how long a line
  // that waits for no translation waits for more words.
  Duration translation_settle = std::chrono::seconds(1);
  // How often waiting lines are looked at.
  Duration tick = std::chrono::milliseconds(500);
  // How long the service may take to finish the stream after the end of the
  // audio: its finals trail the audio by seconds, and come for all of it
  // before it says it has finished. Then the connection is cut, the lines
  // still waiting are handed on, and what it had not confirmed is named.
  Duration end_wait = std::chrono::seconds(15);
  // The stream's cancel grace and its pauses before dialling again.
  WsStreamTimings stream;
};

class SonioxEngine final : public StreamEngine {
 public:
  SonioxEngine(std::string api_key, std::string url, SonioxTimings timings = {});

  base::Result<StreamQueues> Stream(const base::Ctx& ctx, const Options& opts) override;
  bool SupportsDiarization() const override { return true; }
  bool SupportsTranslation() const override { return true; }
  bool ReportsStatus() const override { return true; }
  EngineStatusInfo EngineStatus() const override { return status_->Get(); }
  std::chrono::nanoseconds FinishLimit() const override { return WsFinishLimit(timings_.end_wait); }

  // The dialer's settings (tests add their CA here).
  ws::DialOptions& WebSocketOptions() { return dial_; }

 private:
  std::string url_;
  std::string api_key_;
  SonioxTimings timings_;
  ws::DialOptions dial_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

std::shared_ptr<SonioxEngine> NewSonioxEngine(std::string api_key, std::string url);

}  // namespace parlox::stt
