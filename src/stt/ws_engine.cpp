#include "stt/ws_engine.h"

#include <condition_variable>
#include <mutex>

namespace parlox::stt {

base::Status WsStreamCodec::SendAudio(ws::Conn& conn, const PCM& chunk) {
  return conn.WriteBinary(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

namespace {

struct StreamState {
  base::Ctx ctx;  // the caller's
  std::shared_ptr<ws::Conn> conn;
  std::shared_ptr<WsStreamCodec> codec;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<base::Channel<PCM>> audio;
  std::shared_ptr<base::Channel<Result>> results;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;

  void CloseOnce() { conn->Close(); }  // Conn::Close is itself close-once
  void Wake() {
    std::lock_guard l(mu);
    cv.notify_all();
  }
};

// Writes the caller's audio until the caller closes the queue (or the tasks
// are stopped), then the end of the stream.
void Sender(const std::shared_ptr<StreamState>& s, const base::Ctx& stop) {
  bool failed = false;
  // The caller's context is not watched: the caller closes the queue on every way out.
  while (auto chunk = s->audio->Recv(stop)) {
    if (failed) continue;  // keep draining so that the caller's hand-offs never freeze
    if (auto st = s->codec->SendAudio(*s->conn, *chunk); !st) {
      s->status->Set(kStateError, s->codec->SendErrorText(st.error()));
      failed = true;
    }
  }
  if (failed || stop->Done()) return;
  s->closing = true;
  s->codec->SendEnd(*s->conn);
}

// Reads messages and hands their results on until the connection ends or
// `ctx` (the caller's, or the tasks being stopped) does.
void Reader(const std::shared_ptr<StreamState>& s, const base::Ctx& ctx) {
  std::vector<Result> out;
  auto hand_off = [&]() -> bool {
    for (auto& r : out) {
      if (!s->results->Send(ctx, std::move(r))) return false;
    }
    out.clear();
    return !ctx->Done();  // a cancelled stream reads no further message
  };
  for (;;) {
    auto msg = s->conn->Read();
    if (!msg) {
      // After our end of the stream only the service's close frame (or our own
      // cancel) ends it well: a connection that just drops lost the last results.
      const bool ended_well = s->closing && (base::AsError<ws::CloseInfo>(msg.error()) != nullptr || s->ctx->Done());
      if (!ended_well) s->status->Set(kStateError, s->codec->ClosedErrorText(msg.error()));
      s->codec->Flush(out);
      hand_off();
      break;
    }
    s->codec->OnMessage(*msg, out);
    if (!hand_off()) break;
  }
  s->CloseOnce();
  s->results->Close();
  {
    std::lock_guard l(s->mu);
    s->reader_done = true;
  }
  s->cv.notify_all();
}

// Once the caller's context ends, cuts off a reader still waiting for a
// message after the grace period by closing the connection; when the tasks
// are stopped, at once.
void Watchdog(const std::shared_ptr<StreamState>& s, const base::Ctx& stop) {
  const base::Registration on_cancel = s->ctx->OnDone([s] { s->Wake(); });
  const base::Registration on_stop = stop->OnDone([s] { s->Wake(); });
  std::unique_lock l(s->mu);
  s->cv.wait(l, [&] { return s->reader_done || s->ctx->Done() || stop->Done(); });
  if (!s->reader_done && !stop->Done()) s->cv.wait_for(l, kCancelGrace, [&] { return s->reader_done || stop->Done(); });
  const bool cut = !s->reader_done;
  l.unlock();
  if (cut) s->CloseOnce();
}

}  // namespace

StreamQueues RunWsStream(const base::Ctx& ctx, std::shared_ptr<ws::Conn> conn, std::shared_ptr<WsStreamCodec> codec,
                         std::shared_ptr<StatusCell> status) {
  status->Set(kStateStreaming, "");
  auto s = std::make_shared<StreamState>();
  s->ctx = ctx ? ctx : base::Background();
  s->conn = std::move(conn);
  s->codec = std::move(codec);
  s->status = std::move(status);
  s->audio = std::make_shared<base::Channel<PCM>>(0);
  s->results = std::make_shared<base::Channel<Result>>(0);
  // The sender and the watchdog answer only to the tasks being stopped; the
  // reader to the caller's context as well.
  auto tasks = std::make_shared<base::TaskGroup>();
  tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Sender(s, stop); });
  tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Watchdog(s, stop); });
  tasks->Spawn(s->ctx, [s](const base::Ctx& task_ctx) { Reader(s, task_ctx); });
  return StreamQueues{s->audio, s->results, std::move(tasks)};
}

}  // namespace parlox::stt
