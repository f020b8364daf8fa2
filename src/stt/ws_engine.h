// What every WebSocket engine shares: the sender, watchdog and reader that
// run one stream over one connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "stt/status_cell.h"
#include "stt/stt.h"
#include "stt/websocket.h"

namespace parlox::stt {

// What an engine's part of a stream may use of the running stream.
class WsStreamLink {
 public:
  virtual ~WsStreamLink() = default;
  // True once the caller has closed the audio queue.
  virtual bool Closing() const = 0;
  // The service sent an error message (`text`, the engine's name first): the
  // status says it; a write that fails after it never replaces it, and the
  // close that follows is told after it. `stops` when its words mean that a
  // new stream would fail alike (a refused key, no credit, a bad request):
  // the stream is then not dialled again when the service ends it. Where the
  // service said why, its words decide, whatever the close's code.
  virtual void ServiceFailed(std::string text, bool stops) = 0;
  // The service says it has taken the stream's audio up to `upto` (an
  // offset from the first sample of this connection). Results do so by
  // their ends already.
  virtual void Confirmed(Duration upto) = 0;
  // The service says it has finished with the stream's audio after our end
  // of it: its last results are in.
  virtual void Finished() = 0;
  // Waits for the first of: Finished, the reader's end, the caller's
  // context ending, `limit`. True when the service has finished.
  virtual bool WaitFinished(Duration limit) = 0;
  // Once our end of the stream is out: waits at most `limit` for the reader
  // to end (the service's last results, then its close). When it has not,
  // the service gave no final answer within `limit` (GaveUp), and the
  // connection is cut. True when the reader ended in time.
  virtual bool AwaitEnd(Duration limit) = 0;
  // The service gave no final answer within `waited` of our end of the
  // stream: unless it finishes after all, what it had not confirmed is named
  // as a stretch without lines, for that reason. The first call counts.
  virtual void GaveUp(Duration waited) = 0;
  // Waits at most `limit` for the reader to end; true when it has.
  virtual bool WaitReaderDone(Duration limit) = 0;
  // Cuts the connection through the stream's close-once closer once our own
  // end of the stream is out and the service has not closed it in time.
  virtual void CutAfterEnd() = 0;
};

// Whether the reader goes on after a message.
enum class Step { kGoOn, kEnd };

// One stream's engine-specific part of the skeleton. The sender's methods run
// on the sender task alone, the reader's on the reader task alone.
class WsStreamCodec {
 public:
  virtual ~WsStreamCodec() = default;

  // Sender. Writes one audio chunk in the engine's framing (a binary message by default).
  virtual base::Status SendAudio(ws::Conn& conn, const PCM& chunk);
  // Ends the stream once the caller closed the audio queue (the end-of-stream
  // message, and whatever the engine does before the service closes).
  virtual void SendEnd(ws::Conn& conn, WsStreamLink& link) = 0;
  // When positive, OnSenderTick runs this often while the sender waits for audio.
  virtual Duration SenderTick() const { return Duration::zero(); }
  virtual void OnSenderTick(ws::Conn& /*conn*/) {}

  // Reader. When ReaderTick is positive, frames come through a frame pump and
  // OnTick runs this often, between messages as well as during a silence.
  virtual Duration ReaderTick() const { return Duration::zero(); }
  virtual void OnTick(std::vector<Result>& /*out*/, WsStreamLink& /*link*/) {}
  // Decodes one message; appends the results it completes. kEnd ends the
  // stream normally (after the results are handed on).
  virtual Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink& link) = 0;
  // A failed read that is the service's normal end even before the end of audio.
  virtual bool NormalEnd(const base::Error& /*read_error*/) const { return false; }
  // Whether a normal close by the service (code 1000) after our end of the
  // stream says that it has finished with the audio. An engine that closes
  // the stream itself learns that from a message of the service's instead
  // (WsStreamLink::Finished).
  virtual bool FinishesByNormalClose() const { return true; }
  // The results the engine still holds when the connection ends.
  virtual void Flush(std::vector<Result>& /*out*/) {}
  // Status text after a failed audio write ("<engine>: send audio: ...").
  virtual std::string SendErrorText(const base::Error& err) = 0;
  // Status text after an unexpected failed read that is no close frame of
  // the service's (a close frame gives ServiceClosedText).
  virtual std::string ClosedErrorText(const base::Error& err) = 0;
  // The engine's name in its status texts ("soniox").
  virtual std::string_view Name() const = 0;
};

// Status text after the service closed the stream with a close frame
// ("<engine>: the service closed the stream: 1011 out of credit").
std::string ServiceClosedText(std::string_view engine, const ws::CloseInfo& info);

// How long a cancelled stream's reader may keep waiting for a message.
inline constexpr std::chrono::milliseconds kCancelGrace{3000};

struct WsStreamTimings {
  Duration cancel_grace = kCancelGrace;
  // A stream that the network or the service ends while the meeting goes on
  // is dialled again after this pause, doubled after each failed attempt
  // up to `redial_most`.
  // A connection that delivered results starts the pauses afresh.
  Duration redial_first = std::chrono::milliseconds(500);
  Duration redial_most = std::chrono::seconds(15);
  // The stretch lost before a connection dialled again is named once that
  // connection gives something, ends, or has lasted this long: one that
  // ends sooner having given nothing (a service that refuses the new stream
  // in its first message) only extends the stretch.
  Duration lost_settle = std::chrono::seconds(2);
  // Called with each pause before it is waited, on the stream's own task (tests).
  std::function<void(Duration)> before_pause;
};

// How long after the end of its audio a stream may take to end (the engine's
// StreamEngine::FinishLimit): the wait for the service's last results
// (`end_wait`), and a moment for the close and the hand-offs after it.
inline Duration WsFinishLimit(Duration end_wait) { return end_wait + std::chrono::seconds(2); }

// One connection of a stream, opened and started, and the engine's part for it.
struct WsOpened {
  std::shared_ptr<ws::Conn> conn;
  std::shared_ptr<WsStreamCodec> codec;
};
// Opens and starts a connection of a stream anew (dial, first message, the
// service's acknowledgement), under the given context. It holds what it
// needs by value: it runs on the stream's tasks, which outlive the engine.
using WsOpener = std::function<base::Result<WsOpened>(const base::Ctx&)>;

// The start wait of an engine whose service acknowledges a stream: reads
// messages until `decide` gives an outcome for one (nullopt: keep reading).
// It ends at `limit` from now or the context's deadline, whichever comes
// first (a failed read then, with kErrReadTimeout), and at once when the
// context is cancelled (with the context's error). A failed read gives
// `read_failed` of its error.
base::Status AwaitStart(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& conn, Duration limit,
                        const std::function<std::optional<base::Status>(const ws::Message&)>& decide,
                        const std::function<base::Error(const base::Error&)>& read_failed);

// Sets "streaming", then starts the sender, the watchdog and the reader over
// an opened connection and gives the two unbuffered queues with the tasks
// (when the queues go, the connections are closed and the tasks joined).
//
// When the connection ends while the caller still sends audio, by a network
// failure, a silent peer or a close that does not mean stop, the stream is
// dialled again with `reopen` after a growing pause; meanwhile the status is
// "reconnecting" with the reason, the caller's audio is taken and let go,
// and once a connection is back a gap result names the stretch from what the
// service last confirmed to where the new connection begins (a connection
// that ends soon after, having given nothing, only extends that stretch,
// with its own reason). Results keep their offsets from the first sample the
// caller sent. A close that means stop (a refused key, no credit, a
// service's error that says so) ends the stream as before: the gap runs to
// the end of the stream. An ended connection is closed and its tasks joined
// at once, so a stream dialled again any number of times holds no more than
// one connection.
//
// Once the caller ends the stream, the engine waits for the service to
// finish (its own limit); when the stream ends without the service
// finishing (a wait that ran out, a link that died, an error), what was
// written after the last point the service confirmed is a gap result to the
// end of the stream, with the reason.
StreamQueues RunWsStream(const base::Ctx& ctx, WsOpened first, WsOpener reopen, std::shared_ptr<StatusCell> status,
                         WsStreamTimings timings = {});
// Opens the first connection with `open` under ctx (its failure is the
// stream's, and leaves the status as it was), then runs the stream with
// RunWsStream, dialling again with `open`.
base::Result<StreamQueues> OpenWsStream(const base::Ctx& ctx, WsOpener open, std::shared_ptr<StatusCell> status,
                                        WsStreamTimings timings = {});

}  // namespace parlox::stt
