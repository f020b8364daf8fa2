// What every WebSocket engine shares: its status record and the sender,
// watchdog and reader that run one stream over one connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "stt/stt.h"
#include "stt/websocket.h"

namespace parlox::stt {

// The engine's current status. A record is never changed once stored, so a
// reader always sees a state and an error text that belong together.
class StatusCell {
 public:
  void Set(EngineState state, std::string err) {
    cur_.store(std::make_shared<const EngineStatusInfo>(EngineStatusInfo{std::move(state), std::move(err)}));
  }
  EngineStatusInfo Get() const {
    auto p = cur_.load();
    return p ? *p : EngineStatusInfo{};
  }

 private:
  std::atomic<std::shared_ptr<const EngineStatusInfo>> cur_;
};

// One stream's engine-specific part of the skeleton. The reader's methods run
// on the reader task alone.
class WsStreamCodec {
 public:
  virtual ~WsStreamCodec() = default;
  // Writes one audio chunk in the engine's framing (a binary message by default).
  virtual base::Status SendAudio(ws::Conn& conn, const PCM& chunk);
  // Writes the end-of-stream message; its result is ignored.
  virtual void SendEnd(ws::Conn& conn) = 0;
  // Decodes one message; appends the results it completes.
  virtual void OnMessage(const ws::Message& msg, std::vector<Result>& out) = 0;
  // The results the engine still holds when the connection ends.
  virtual void Flush(std::vector<Result>& /*out*/) {}
  // Status text after a failed audio write ("<engine>: send audio: ...").
  virtual std::string SendErrorText(const base::Error& err) = 0;
  // Status text after an unexpected failed read.
  virtual std::string ClosedErrorText(const base::Error& err) = 0;
};

// How long a cancelled stream's reader may keep waiting for a message.
inline constexpr std::chrono::milliseconds kCancelGrace{3000};

// Sets "streaming", then starts the sender, the watchdog and the reader over
// an opened connection and gives the two unbuffered queues with the tasks
// (when the queues go, the connection is closed and the tasks joined).
StreamQueues RunWsStream(const base::Ctx& ctx, std::shared_ptr<ws::Conn> conn, std::shared_ptr<WsStreamCodec> codec,
                         std::shared_ptr<StatusCell> status);

}  // namespace parlox::stt
