#include "stt/ws_engine.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "audio/wav.h"

namespace parlox::stt {

base::Status WsStreamCodec::SendAudio(ws::Conn& conn, const PCM& chunk) {
  return conn.WriteBinary(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

std::string ServiceClosedText(std::string_view engine, const ws::CloseInfo& info) {
  std::string text = fmt::format("{}: the service closed the stream: {}", engine, info.code);
  if (!info.reason.empty()) text += " " + info.reason;
  return text;
}

base::Status AwaitStart(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& conn, Duration limit,
                        const std::function<std::optional<base::Status>(const ws::Message&)>& decide,
                        const std::function<base::Error(const base::Error&)>& read_failed) {
  auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit);
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  // A cancellation closes the connection, which ends a read in progress. The
  // callback may still be running on the cancelling thread after this wait
  // has returned and the caller has let the connection go, so it holds the
  // connection for as long as it uses it.
  base::Registration on_cancel;
  if (ctx) {
    on_cancel = ctx->OnDone([held = std::weak_ptr<ws::Conn>(conn)] {
      if (auto c = held.lock()) c->Close();
    });
  }
  for (;;) {
    auto msg = conn->ReadUntil(deadline);
    if (!msg) {
      if (auto err = ctx ? ctx->Err() : std::nullopt) {
        if (!base::IsError(*err, base::kErrDeadlineExceeded)) return base::Fail(*err);
        return base::Fail(read_failed(ws::kErrReadTimeout));
      }
      return base::Fail(read_failed(msg.error()));
    }
    if (auto outcome = decide(*msg)) return *outcome;
  }
}

namespace {

using Frames = base::Channel<base::Result<ws::Message>>;

struct StreamState final : WsStreamLink {
  base::Ctx ctx;  // the caller's
  std::shared_ptr<ws::Conn> conn;
  std::shared_ptr<WsStreamCodec> codec;
  std::shared_ptr<StatusCell> status;
  WsStreamTimings timings;
  std::shared_ptr<base::Channel<PCM>> audio;
  std::shared_ptr<base::Channel<Result>> results;
  std::shared_ptr<Frames> frames;  // from the frame pump, when the reader ticks
  std::atomic<bool> closing{false};
  // Cancelled when the reader ends: releases a frame pump waiting to hand over.
  base::Ctx reader_ended = base::WithCancel(base::Background());

  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;
  bool stop_given = false;

  // The audio written to the service so far, as a stream offset: where the
  // audio that never reached it begins when the stream ends early.
  std::atomic<int64_t> written_ns{0};
  // Set under fail_mu once the reader ended on a failed read and said why,
  // or the stream ended before our end of it: a write that fails after it
  // (on the connection the reader's end closed) never replaces that. A close
  // frame's reason also replaces a write's error given before it, which the
  // close may have caused. The service's last error message (service_said)
  // is never replaced by a write's error, and is kept beside a close that
  // gives no reason of its own.
  std::mutex fail_mu;
  bool read_failed = false;
  std::string service_said;

  void CloseOnce() { conn->Close(); }  // Conn::Close is itself close-once
  void Wake() {
    std::lock_guard l(mu);
    cv.notify_all();
  }

  bool Closing() const override { return closing; }
  void ServiceFailed(std::string text) override {
    std::lock_guard l(fail_mu);
    status->Set(kStateError, text);
    service_said = std::move(text);
  }
  void GiveStop() override {
    {
      std::lock_guard l(mu);
      stop_given = true;
    }
    cv.notify_all();
  }
  void WaitStop(Duration limit) override {
    const base::Registration on_cancel = ctx->OnDone([this] { Wake(); });
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return stop_given || ctx->Done(); });
  }
  bool WaitReaderDone(Duration limit) override {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return reader_done; });
  }
  void CutAfterEnd() override { CloseOnce(); }
};

// Writes the caller's audio until the caller closes the queue (or the tasks
// are stopped), then the end of the stream. While no audio arrives, the
// engine's sender tick runs.
void Sender(const std::shared_ptr<StreamState>& s, const base::Ctx& stop) {
  bool failed = false;
  const Duration tick = s->codec->SenderTick();
  auto next_tick = base::Clock::now() + tick;
  // The caller's context is not watched: the caller closes the queue on every way out.
  for (;;) {
    std::optional<PCM> chunk;
    if (tick > Duration::zero()) {
      chunk = s->audio->RecvFor(stop, next_tick - base::Clock::now());
      if (!chunk) {
        if (s->audio->Drained() || stop->Done()) break;
        if (base::Clock::now() >= next_tick) {
          if (!failed) s->codec->OnSenderTick(*s->conn);
          next_tick = base::Clock::now() + tick;
        }
        continue;
      }
    } else if (!(chunk = s->audio->Recv(stop))) {
      break;
    }
    if (failed) continue;  // keep draining so that the caller's hand-offs never freeze
    const Duration audio = audio::Duration(chunk->size());
    // A write that waits is a service that does not take the audio; the
    // status tells how long it has waited.
    s->status->WriteBegun(audio);
    const base::Status st = s->codec->SendAudio(*s->conn, *chunk);
    s->status->WriteEnded();
    if (!st) {
      std::lock_guard l(s->fail_mu);
      if (!s->read_failed && s->service_said.empty()) s->status->Set(kStateError, s->codec->SendErrorText(st.error()));
      failed = true;
      continue;
    }
    s->written_ns.fetch_add(audio.count());
  }
  if (failed || stop->Done()) return;
  s->closing = true;
  s->codec->SendEnd(*s->conn, *s);
}

// Reads frames and hands each on, a failed read last, until the reader ends.
void FramePump(const std::shared_ptr<StreamState>& s, const base::Ctx& reader_ended) {
  for (;;) {
    auto msg = s->conn->Read();
    const bool failed = !msg;
    if (!s->frames->Send(reader_ended, std::move(msg)) || failed) return;
  }
}

// Why the stream ended when the service ended it: the close frame's code and
// reason, or the read's failure; without a reason of the close's own, what
// the service said in its last error message follows in brackets.
std::string EndText(const StreamState& s, const base::Error& read_error) {
  const auto* info = base::AsError<ws::CloseInfo>(read_error);
  std::string text = info ? ServiceClosedText(s.codec->Name(), *info) : s.codec->ClosedErrorText(read_error);
  if ((!info || info->reason.empty()) && !s.service_said.empty()) {
    std::string_view words = s.service_said;
    const std::string prefix = fmt::format("{}: ", s.codec->Name());
    if (words.starts_with(prefix)) words.remove_prefix(prefix.size());
    text += fmt::format(" ({})", words);
  }
  return text;
}

// The stream ended before our end of it: the audio handed after what was
// written never reaches the service, to the end of the stream.
Result NotSentAfter(const StreamState& s, Duration written) {
  const EngineStatusInfo info = s.status->Get();
  return GapResult(written, kStreamEnd, GapCause::kNotSent, info.state == kStateError ? info.err : "");
}

// Reads messages and hands their results on until the connection ends, the
// engine ends the stream, or `ctx` (the caller's, or the tasks being stopped)
// does. A ticking engine gets its frames from the frame pump and its ticks in
// between.
void Reader(const std::shared_ptr<StreamState>& s, const base::Ctx& ctx) {
  std::vector<Result> out;
  auto hand_off = [&]() -> bool {
    for (auto& r : out) {
      if (!s->results->Send(ctx, std::move(r))) return false;
    }
    out.clear();
    return !ctx->Done();  // a cancelled stream reads no further message
  };
  const Duration tick = s->codec->ReaderTick();
  auto next_tick = base::Clock::now() + tick;
  for (;;) {
    base::Result<ws::Message> msg = base::Fail(base::kErrCanceled);
    if (s->frames) {
      // A silent service is cut off by the watchdog's close, which the pump hands on.
      auto frame = s->frames->RecvFor(nullptr, next_tick - base::Clock::now());
      if (!frame) {
        s->codec->OnTick(out);
        next_tick = base::Clock::now() + tick;
        if (!hand_off()) break;
        continue;
      }
      msg = std::move(*frame);
    } else {
      msg = s->conn->Read();
    }
    if (!msg) {
      // Once our end of the stream is on its way, any end of the connection
      // (the service's close frame, a connection it simply drops, our own cut
      // or cancel) is the normal end of the stream: every result the service
      // sent before it has been read. An engine may take a failed read as the
      // service's normal end at any time.
      const bool ended_well = s->closing || s->codec->NormalEnd(msg.error());
      const bool early = !s->closing && !ctx->Done();
      const Duration written = Duration(s->written_ns.load());
      if (!ended_well || early) {
        std::lock_guard l(s->fail_mu);
        s->read_failed = true;
        if (!ended_well) s->status->Set(kStateError, EndText(*s, msg.error()));
      }
      s->codec->Flush(out);
      if (early) out.push_back(NotSentAfter(*s, written));
      hand_off();
      break;
    }
    const Step step = s->codec->OnMessage(*msg, out, *s);
    // The service ended the stream before our end of it.
    if (step == Step::kEnd && !s->closing && !ctx->Done()) {
      {
        std::lock_guard l(s->fail_mu);
        s->read_failed = true;
      }
      out.push_back(NotSentAfter(*s, Duration(s->written_ns.load())));
    }
    if (!hand_off() || step == Step::kEnd) break;
  }
  s->GiveStop();
  s->CloseOnce();
  s->results->Close();
  {
    std::lock_guard l(s->mu);
    s->reader_done = true;
  }
  s->cv.notify_all();
  s->reader_ended->Cancel();
}

// Once the caller's context ends, cuts off a reader still waiting for a
// message after the grace period by closing the connection; when the tasks
// are stopped, at once.
void Watchdog(const std::shared_ptr<StreamState>& s, const base::Ctx& stop) {
  const base::Registration on_cancel = s->ctx->OnDone([s] { s->Wake(); });
  const base::Registration on_stop = stop->OnDone([s] { s->Wake(); });
  std::unique_lock l(s->mu);
  s->cv.wait(l, [&] { return s->reader_done || s->ctx->Done() || stop->Done(); });
  if (!s->reader_done && !stop->Done())
    s->cv.wait_for(l, s->timings.cancel_grace, [&] { return s->reader_done || stop->Done(); });
  const bool cut = !s->reader_done;
  l.unlock();
  if (cut) s->CloseOnce();
}

}  // namespace

StreamQueues RunWsStream(const base::Ctx& ctx, std::shared_ptr<ws::Conn> conn, std::shared_ptr<WsStreamCodec> codec,
                         std::shared_ptr<StatusCell> status, WsStreamTimings timings) {
  status->Set(kStateStreaming, "");
  auto s = std::make_shared<StreamState>();
  s->ctx = ctx ? ctx : base::Background();
  s->conn = std::move(conn);
  s->codec = std::move(codec);
  s->status = std::move(status);
  s->timings = timings;
  s->audio = std::make_shared<base::Channel<PCM>>(0);
  s->results = std::make_shared<base::Channel<Result>>(0);
  if (s->codec->ReaderTick() > Duration::zero()) s->frames = std::make_shared<Frames>(0);
  // The sender and the watchdog answer only to the tasks being stopped; the
  // reader to the caller's context as well; the frame pump to the reader's end.
  auto tasks = std::make_shared<base::TaskGroup>();
  tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Sender(s, stop); });
  tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Watchdog(s, stop); });
  tasks->Spawn(s->ctx, [s](const base::Ctx& task_ctx) { Reader(s, task_ctx); });
  if (s->frames) tasks->Spawn(s->reader_ended, [s](const base::Ctx& pump_ctx) { FramePump(s, pump_ctx); });
  return StreamQueues{s->audio, s->results, std::move(tasks)};
}

}  // namespace parlox::stt
