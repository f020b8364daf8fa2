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

// How a connection ended before the caller's end of the stream.
struct EarlyEnd {
  bool redial = false;    // the stream is dialled again
  std::string reason;     // why, as the status says it
  Duration confirmed{0};  // what the service confirmed of this connection's audio
};

// What a connection that ended after the caller's end of the stream lost:
// the audio written after what the service confirmed got no answer.
struct LostAtEnd {
  GapCause cause = GapCause::kFailed;
  std::string reason;
  Duration confirmed{0};
};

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
  bool finished = false;  // the service said it finished after our end

  // The audio written to the service so far, and what the service has
  // confirmed of it, as offsets of this connection.
  std::atomic<int64_t> written_ns{0};
  std::atomic<int64_t> confirmed_ns{0};
  // Set under fail_mu once the reader ended on a failed read and said why,
  // or the stream ended before our end of it: a write that fails after it
  // (on the connection the reader's end closed) never replaces that. A close
  // frame's reason also replaces a write's error given before it, which the
  // close may have caused. The service's last error message (service_said)
  // is never replaced by a write's error, and is kept before the close.
  std::mutex fail_mu;
  bool read_failed = false;
  std::string service_said;
  bool service_stops = false;
  std::optional<EarlyEnd> early_end;     // set before the reader ends
  std::optional<Duration> gave_up;       // the service gave no final answer within this
  std::optional<LostAtEnd> lost_at_end;  // set before the reader ends

  void CloseOnce() { conn->Close(); }  // Conn::Close is itself close-once
  void Wake() {
    std::lock_guard l(mu);
    cv.notify_all();
  }

  bool Closing() const override { return closing; }
  void ServiceFailed(std::string text, bool stops) override {
    std::lock_guard l(fail_mu);
    status->Set(kStateError, text);
    service_said = std::move(text);
    service_stops = service_stops || stops;
  }
  void Confirmed(Duration upto) override {
    int64_t cur = confirmed_ns.load();
    while (upto.count() > cur && !confirmed_ns.compare_exchange_weak(cur, upto.count())) {
    }
  }
  void Finished() override {
    {
      std::lock_guard l(mu);
      finished = true;
    }
    cv.notify_all();
  }
  bool WaitFinished(Duration limit) override {
    const base::Registration on_cancel = ctx->OnDone([this] { Wake(); });
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return finished || reader_done || ctx->Done(); });
    return finished;
  }
  bool AwaitEnd(Duration limit) override {
    if (WaitReaderDone(limit)) return true;
    GaveUp(limit);
    CutAfterEnd();
    return false;
  }
  void GaveUp(Duration waited) override {
    std::lock_guard l(fail_mu);
    if (!gave_up) gave_up = waited;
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
    // Counted before the write: the service may answer the audio before the write returns.
    s->written_ns.fetch_add(audio.count());
    const base::Status st = s->codec->SendAudio(*s->conn, *chunk);
    s->status->WriteEnded();
    if (!st) {
      std::lock_guard l(s->fail_mu);
      if (!s->read_failed && s->service_said.empty()) s->status->Set(kStateError, s->codec->SendErrorText(st.error()));
      failed = true;
      continue;
    }
  }
  if (failed || stop->Done() || s->reader_ended->Done()) return;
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
// reason, or the read's failure; after what the service said in its last
// error message, when it said something.
std::string EndText(const StreamState& s, const base::Error& read_error) {
  const auto* info = base::AsError<ws::CloseInfo>(read_error);
  std::string text = info ? ServiceClosedText(s.codec->Name(), *info) : s.codec->ClosedErrorText(read_error);
  if (s.service_said.empty()) return text;
  std::string_view close = text;
  const std::string prefix = fmt::format("{}: ", s.codec->Name());
  if (close.starts_with(prefix)) close.remove_prefix(prefix.size());
  return fmt::format("{} ({})", s.service_said, close);
}

// Whether a connection that ended this way is worth dialling again, when
// the service said nothing of why: a network failure, a silent peer, or a
// close that tells of no fault of ours (a normal or idle close, the service
// going away or restarting, a close without a code or without a frame).
// Every other close (a refused key, no credit, a policy or protocol fault,
// the service's own codes) would end a new stream alike.
bool RedialByClose(const base::Error& read_error) {
  const auto* info = base::AsError<ws::CloseInfo>(read_error);
  if (!info) return true;
  switch (info->code) {
    case 1000:  // normal, e.g. "idle timeout"
    case 1001:  // going away
    case 1005:  // no code
    case 1006:  // no close frame
    case 1012:  // service restart
    case 1013:  // try again later
    case 1014:  // bad gateway
      return true;
    default: return false;
  }
}

bool NormalClose(const base::Error& read_error) {
  const auto* info = base::AsError<ws::CloseInfo>(read_error);
  return info && info->code == 1000;
}

// The connection ended before our end of it: says why in the status (unless
// `read_error` is the service's normal way to end) and records how it ended.
// Where the service said why in a message of its own, its words decide
// whether to dial again; the close's code decides only when it said nothing.
void EndEarly(StreamState& s, const base::Error* read_error) {
  std::lock_guard l(s.fail_mu);
  s.read_failed = true;
  EarlyEnd end;
  end.confirmed = std::min(Duration(s.confirmed_ns.load()), Duration(s.written_ns.load()));
  if (read_error && !s.codec->NormalEnd(*read_error)) {
    end.reason = EndText(s, *read_error);
    end.redial = s.service_said.empty() ? RedialByClose(*read_error) : !s.service_stops;
  } else {
    // The service ended the stream in its normal way while audio still came.
    end.reason = fmt::format("{}: the service ended the stream", s.codec->Name());
    if (!s.service_said.empty()) {
      end.reason = fmt::format("{} (the service ended the stream)", s.service_said);
    }
    end.redial = !s.service_stops;
  }
  s.status->Set(kStateError, end.reason);
  s.early_end = std::move(end);
}

// The connection ended after our end of the stream. Unless the service said
// it had finished (its last message, or its normal close) or had confirmed
// all that was written, the rest of the audio got no answer: the status says
// why, and the stream names what was lost.
void EndAfterOurs(StreamState& s, const base::Error& read_error) {
  bool finished;
  {
    std::lock_guard l(s.mu);
    finished = s.finished;
  }
  std::lock_guard l(s.fail_mu);
  const Duration written(s.written_ns.load());
  const Duration confirmed = std::min(Duration(s.confirmed_ns.load()), written);
  if (!s.gave_up && s.codec->FinishesByNormalClose() && NormalClose(read_error)) finished = true;
  if (finished || confirmed >= written) return;
  LostAtEnd lost;
  lost.confirmed = confirmed;
  if (s.gave_up) {
    lost.reason = fmt::format("{}: no final answer within {} of the end of the audio", s.codec->Name(),
                              base::SpanText(*s.gave_up));
  } else {
    lost.reason = EndText(s, read_error);
    // A link that was lost may not have carried the audio at all.
    if (!base::AsError<ws::CloseInfo>(read_error) && s.service_said.empty()) lost.cause = GapCause::kNotSent;
  }
  s.read_failed = true;
  s.status->Set(kStateError, lost.reason);
  s.lost_at_end = std::move(lost);
}

// Reads messages and hands their results on until the connection ends, the
// engine ends the stream, or `ctx` (the caller's, or the tasks being stopped)
// does. A ticking engine gets its frames from the frame pump and its ticks in
// between.
void Reader(const std::shared_ptr<StreamState>& s, const base::Ctx& ctx) {
  std::vector<Result> out;
  auto confirm = [&](const Result& r) {
    if (!r.gap && r.end > Duration::zero()) s->Confirmed(r.end);
  };
  // Before an end takes its measure, all that the service confirmed is noted.
  auto confirm_all = [&] {
    for (const auto& r : out) confirm(r);
  };
  auto hand_off = [&]() -> bool {
    for (auto& r : out) {
      confirm(r);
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
        s->codec->OnTick(out, *s);
        next_tick = base::Clock::now() + tick;
        if (!hand_off()) break;
        continue;
      }
      msg = std::move(*frame);
    } else {
      msg = s->conn->Read();
    }
    if (!msg) {
      // Before our end of the stream, an end of the connection is early
      // (unless the engine takes it as the service's normal end); after it,
      // the stream's end, which lost what the service had not finished.
      // Every result the service sent before it has been read.
      const bool cancelled = ctx->Done();
      const bool early = !s->closing && !cancelled;
      if (cancelled && !s->closing && !s->codec->NormalEnd(msg.error())) {
        std::lock_guard l(s->fail_mu);
        s->read_failed = true;
        s->status->Set(kStateError, EndText(*s, msg.error()));
      }
      s->codec->Flush(out);
      confirm_all();
      if (early) EndEarly(*s, &msg.error());
      if (s->closing && !cancelled) EndAfterOurs(*s, msg.error());
      hand_off();
      break;
    }
    const Step step = s->codec->OnMessage(*msg, out, *s);
    if (step == Step::kEnd && !ctx->Done()) {
      if (s->closing) {
        s->Finished();  // the service's last message after our end
      } else {
        // The service ended the stream before our end of it.
        confirm_all();
        EndEarly(*s, nullptr);
      }
    }
    if (!hand_off() || step == Step::kEnd) break;
  }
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

// One connection's tasks over its own unbuffered queues.
struct Connection {
  std::shared_ptr<StreamState> state;
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();
};

Connection StartConnection(const base::Ctx& ctx, WsOpened opened, const std::shared_ptr<StatusCell>& status,
                           const WsStreamTimings& timings) {
  status->Set(kStateStreaming, "");
  Connection c;
  auto s = c.state = std::make_shared<StreamState>();
  s->ctx = ctx;
  s->conn = std::move(opened.conn);
  s->codec = std::move(opened.codec);
  s->status = status;
  s->timings = timings;
  s->audio = std::make_shared<base::Channel<PCM>>(0);
  s->results = std::make_shared<base::Channel<Result>>(0);
  if (s->codec->ReaderTick() > Duration::zero()) s->frames = std::make_shared<Frames>(0);
  // The sender and the watchdog answer only to the tasks being stopped; the
  // reader to the caller's context as well; the frame pump to the reader's end.
  c.tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Sender(s, stop); });
  c.tasks->Spawn(nullptr, [s](const base::Ctx& stop) { Watchdog(s, stop); });
  c.tasks->Spawn(s->ctx, [s](const base::Ctx& task_ctx) { Reader(s, task_ctx); });
  if (s->frames) c.tasks->Spawn(s->reader_ended, [s](const base::Ctx& pump_ctx) { FramePump(s, pump_ctx); });
  return c;
}

// A stream over one connection after another. The feeder hands the caller's
// audio to the connection that takes it (none while one is dialled); the
// relay hands each connection's results on, placed on the caller's clock,
// and dials again when a connection ends early in a way worth it.
struct Session {
  base::Ctx ctx;  // the caller's
  WsOpener reopen;
  std::shared_ptr<StatusCell> status;
  WsStreamTimings timings;
  std::shared_ptr<base::Channel<PCM>> audio;
  std::shared_ptr<base::Channel<Result>> results;
  // Cancelled once the caller closed the audio queue: ends a pause or a dial.
  base::Ctx audio_ended = base::WithCancel(base::Background());

  std::mutex mu;
  std::shared_ptr<StreamState> cur;  // taking audio; null while reconnecting or once over
  Duration handed{0};                // the caller's audio so far
  bool audio_closed = false;

  void Feeder(const base::Ctx& stop) {
    while (auto chunk = audio->Recv(stop)) {
      std::shared_ptr<StreamState> c;
      {
        std::lock_guard l(mu);
        handed += audio::Duration(chunk->size());
        c = cur;
      }
      // A connection that ended drains what it is given until it is closed.
      if (c) c->audio->Send(stop, std::move(*chunk));
    }
    std::shared_ptr<StreamState> c;
    {
      std::lock_guard l(mu);
      audio_closed = true;
      c = cur;
    }
    if (c) c->audio->Close();
    audio_ended->Cancel();
  }

  // Places a connection's result on the caller's clock.
  static Result OnClock(Result r, Duration base) {
    if (r.end > Duration::zero() || r.start > Duration::zero()) {
      r.start += base;
      if (r.end != kStreamEnd) r.end += base;
    }
    return r;
  }

  // A stretch lost to a connection's end, from what the service confirmed to
  // where the next connection begins; named once that connection gives
  // something, or has ended.
  struct Lost {
    Duration from, to;
    std::string reason;
  };

  // Runs until the last connection's results end, or the tasks are stopped
  // (`stop`). A connection's results are awaited until its reader ends, also
  // after the caller's cancellation (its reader's own grace applies); a
  // hand-off to the caller ends with the cancellation.
  void Relay(const base::Ctx& stop, Connection first) {
    const base::Ctx live = base::WithCancel(ctx);  // the caller's context, or the tasks being stopped
    const base::Registration on_stop = stop->OnDone([live] { live->Cancel(); });
    Connection c = std::move(first);
    Duration base{0};
    Duration pause = timings.redial_first;
    std::optional<Lost> lost;
    auto name_lost = [&]() -> bool {
      if (!lost) return true;
      Result gap = GapResult(lost->from, lost->to, GapCause::kNotSent, std::move(lost->reason));
      lost.reset();
      return results->Send(live, std::move(gap)) && !live->Done();
    };
    for (;;) {
      const auto began = base::Clock::now();
      bool taken = true, delivered = false;
      for (;;) {
        std::optional<Result> r;
        if (lost) {
          // The stretch lost before this connection is named once it has lasted a moment.
          const auto left = began + timings.lost_settle - base::Clock::now();
          if (left <= Duration::zero()) {
            if (!(taken = name_lost())) break;
            continue;
          }
          r = c.state->results->RecvFor(stop, left);
          if (!r && !c.state->results->Drained() && !stop->Done()) continue;
        } else {
          r = c.state->results->Recv(stop);
        }
        if (!r) break;
        if (!r->gap && (!r->text.empty() || !r->translated.empty())) {
          delivered = true;
          if (!(taken = name_lost())) break;
        }
        // A cancelled stream takes no further result, as its reader reads no further message.
        if (!(taken = results->Send(live, OnClock(std::move(*r), base)) && !live->Done())) break;
      }
      std::optional<EarlyEnd> early;
      std::optional<LostAtEnd> at_end;
      {
        std::lock_guard l(c.state->fail_mu);
        early = c.state->early_end;
        at_end = c.state->lost_at_end;
      }
      const bool confirmed = c.state->confirmed_ns.load() > 0;
      Retire(std::move(c));
      if (!taken || live->Done()) break;
      // A connection that gave nothing at all only extends the stretch lost
      // before it: the stretch says once why its audio got no lines, and its
      // reason is this connection's, the latest.
      std::optional<Lost> prior;
      if (lost && !delivered && !confirmed) {
        prior = std::move(lost);
        lost.reset();
      } else if (!name_lost()) {
        break;
      }
      if (!early) {
        if (at_end) {
          results->Send(live, GapResult(prior ? prior->from : base + at_end->confirmed, kStreamEnd, at_end->cause,
                                        std::move(at_end->reason)));
        } else if (prior) {
          // The last connection finished with nothing more lost.
          lost = std::move(prior);
          name_lost();
        }
        break;
      }
      const Duration from = prior ? prior->from : base + early->confirmed;
      if (!early->redial) {
        results->Send(live, GapResult(from, kStreamEnd, GapCause::kNotSent, early->reason));
        break;
      }
      // A connection that delivered results, or streamed for a while, starts the pauses afresh.
      if (delivered || base::Clock::now() - began > 4 * timings.redial_most) pause = timings.redial_first;
      auto next = Redial(live, early->reason, pause);
      if (!next) {
        // The caller ended the stream meanwhile, or a new one was refused:
        // the stream ends with the reason it was lost for.
        std::string why = early->reason;
        if (!base::IsError(next.error(), base::kErrCanceled)) why = next.error().Message();
        status->Set(kStateError, why);
        if (!live->Done()) results->Send(live, GapResult(from, kStreamEnd, GapCause::kNotSent, why));
        break;
      }
      c = std::move(*next);
      bool closed;
      {
        std::lock_guard l(mu);
        base = handed;
        cur = c.state;
        closed = audio_closed;
      }
      if (closed) c.state->audio->Close();
      lost = Lost{from, base, early->reason};
    }
    {
      std::lock_guard l(mu);
      cur.reset();
    }
    results->Close();
  }

  // The connection no longer takes audio: a feeder waiting on it is let go,
  // and its tasks are stopped and joined, which closes it.
  void Retire(Connection c) {
    {
      std::lock_guard l(mu);
      if (cur == c.state) cur.reset();
    }
    c.state->audio->Close();
    c.tasks->Stop();
  }

  // Dials until a connection is back, pausing longer each time; fails with
  // base::kErrCanceled once the caller ends the stream or cancels, and with
  // the dial's error when it says that a new stream would fail alike.
  base::Result<Connection> Redial(const base::Ctx& live, const std::string& reason, Duration& pause) {
    const base::Ctx dial_ctx = base::WithCancel(live);
    const base::Registration on_end = audio_ended->OnDone([dial_ctx] { dial_ctx->Cancel(); });
    std::string why = reason;
    for (;;) {
      status->Set(kStateReconnecting, why);
      if (timings.before_pause) timings.before_pause(pause);
      {
        std::mutex wait_mu;
        std::condition_variable wait_cv;
        const base::Registration wake = dial_ctx->OnDone([&] {
          std::lock_guard l(wait_mu);
          wait_cv.notify_all();
        });
        std::unique_lock l(wait_mu);
        wait_cv.wait_for(l, pause, [&] { return dial_ctx->Done(); });
      }
      if (dial_ctx->Done()) return base::Fail(base::kErrCanceled);
      pause = std::min(pause * 2, timings.redial_most);
      auto opened = reopen(dial_ctx);
      if (opened) return StartConnection(ctx, std::move(*opened), status, timings);
      if (dial_ctx->Done()) return base::Fail(base::kErrCanceled);
      if (const auto* hf = base::AsError<ws::HandshakeFailure>(opened.error());
          hf && (hf->status == 401 || hf->status == 402 || hf->status == 403)) {
        status->Set(kStateError, opened.error().Message());
        return base::Fail(opened.error());
      }
      why = fmt::format("{}; {}", reason, opened.error().Message());
    }
  }
};

}  // namespace

StreamQueues RunWsStream(const base::Ctx& ctx, WsOpened first, WsOpener reopen, std::shared_ptr<StatusCell> status,
                         WsStreamTimings timings) {
  auto session = std::make_shared<Session>();
  session->ctx = ctx ? ctx : base::Background();
  session->reopen = std::move(reopen);
  session->status = std::move(status);
  session->timings = timings;
  session->audio = std::make_shared<base::Channel<PCM>>(0);
  session->results = std::make_shared<base::Channel<Result>>(0);
  Connection c = StartConnection(session->ctx, std::move(first), session->status, timings);
  session->cur = c.state;
  // The feeder answers only to the tasks being stopped (the caller closes
  // the audio queue on every way out); the relay to the caller's context as
  // well, in its hand-offs.
  auto tasks = std::make_shared<base::TaskGroup>();
  tasks->Spawn(nullptr, [session](const base::Ctx& stop) { session->Feeder(stop); });
  tasks->Spawn(nullptr, [session, c = std::make_shared<Connection>(std::move(c))](const base::Ctx& stop) mutable {
    session->Relay(stop, std::move(*c));
  });
  return StreamQueues{session->audio, session->results, std::move(tasks)};
}

base::Result<StreamQueues> OpenWsStream(const base::Ctx& ctx, WsOpener open, std::shared_ptr<StatusCell> status,
                                        WsStreamTimings timings) {
  auto first = PARLOX_TRY(open(ctx));
  return RunWsStream(ctx, std::move(first), std::move(open), std::move(status), timings);
}

}  // namespace parlox::stt
