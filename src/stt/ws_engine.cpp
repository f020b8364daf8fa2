#include "stt/ws_engine.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace parlox::stt {

base::Status WsStreamCodec::SendAudio(ws::Conn& conn, const PCM& chunk) {
  return conn.WriteBinary(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

namespace {

struct StreamState {
  base::Ctx ctx;
  std::shared_ptr<ws::Conn> conn;
  std::shared_ptr<WsStreamCodec> codec;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<base::Channel<PCM>> audio;
  std::shared_ptr<base::Channel<Result>> results;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;
  base::Registration watchdog;

  void CloseOnce() { conn->Close(); }  // Conn::Close is itself close-once

  bool WaitReaderDone(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return reader_done; });
  }
};

void Sender(std::shared_ptr<StreamState> s) {
  bool failed = false;
  // The sender waits on the audio queue alone: the caller closes it on every way out.
  while (auto chunk = s->audio->Recv(nullptr)) {
    if (failed) continue;  // keep draining so that the caller's hand-offs never freeze
    if (auto st = s->codec->SendAudio(*s->conn, *chunk); !st) {
      s->status->Set(kStateError, s->codec->SendErrorText(st.error()));
      failed = true;
    }
  }
  if (failed) return;
  s->closing = true;
  s->codec->SendEnd(*s->conn);
}

void Reader(std::shared_ptr<StreamState> s) {
  std::vector<Result> out;
  auto hand_off = [&]() -> bool {
    for (auto& r : out) {
      if (!s->results->Send(s->ctx, std::move(r))) return false;
    }
    out.clear();
    return !s->ctx->Done();  // a cancelled stream reads no further message
  };
  for (;;) {
    auto msg = s->conn->Read();
    if (!msg) {
      if (!s->closing) s->status->Set(kStateError, s->codec->ClosedErrorText(msg.error()));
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
  std::thread(Sender, s).detach();
  // The watchdog: once the caller's context ends, a reader still waiting for a
  // message after the grace period is cut off by closing the connection.
  std::weak_ptr<StreamState> weak = s;
  s->watchdog = s->ctx->OnDone([weak] {
    auto st = weak.lock();
    if (!st) return;
    std::thread([st] {
      if (!st->WaitReaderDone(kCancelGrace)) st->CloseOnce();
    }).detach();
  });
  std::thread(Reader, s).detach();
  return StreamQueues{s->audio, s->results};
}

}  // namespace parlox::stt
