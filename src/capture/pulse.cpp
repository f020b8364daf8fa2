// Capture through the PulseAudio client library (also served by PipeWire):
// a threaded main loop per stream, with a read callback that only copies and
// offers without waiting. The server converts to 16 kHz mono s16. A source
// holds one stream at a time and opens a new one when the stream or the
// server fails, into the same queue. A source that records a default device
// (the default output's monitor, or the microphone when none was chosen)
// watches the server's defaults and moves to the new one when it changes.
// Every wait for the server's answer can be cut short by a context (the
// source's close), so that no task of a source outlives it.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/random.h"
#include "base/unicode.h"
#include "capture/capture.h"
#include "capture/opening.h"

namespace parlox::capture {
namespace {

constexpr pa_usec_t kTimeoutUsec = 5'000'000;  // connecting and asking the server
constexpr uint32_t kFragmentBytes = 640;       // 20 ms at 16 kHz s16 mono
constexpr size_t kIdBytes = 256;

// A wait for the server's answer that a stop cut short.
const base::Error kErrCut = base::Wrap(base::kErrCanceled, "sound server");

// The hook tests set where an open waits for the server's answer.
std::mutex answer_wait_hook_mu;
std::function<void()> answer_wait_hook;
std::atomic<bool> answer_wait_hooked{false};

// Called under the hook's lock, so that a hook set in its place never finds
// the old one still running.
void AnswerWaitHook() {
  if (!answer_wait_hooked.load(std::memory_order_relaxed)) return;
  std::lock_guard l(answer_wait_hook_mu);
  if (answer_wait_hook) answer_wait_hook();
}

// A connected context on a running threaded main loop.
class PulseConn {
 public:
  ~PulseConn() {
    if (!ml_) return;
    // No stop reaches the loop any more once this returns (a cut in progress
    // has finished).
    CutShortBy(nullptr);
    {
      std::lock_guard l(cutter_->mu);
      cutter_->ml = nullptr;
    }
    pa_threaded_mainloop_lock(ml_);
    if (timer_) {
      pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
      timer_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  // Connects; `stop` cuts the connection's waits short (see CutShortBy)
  // until CutShortBy is called again.
  static base::Result<std::unique_ptr<PulseConn>> Connect(const base::Ctx& stop) {
    auto c = std::unique_ptr<PulseConn>(new PulseConn());
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return base::Fail(base::Errorf("sound server: cannot create main loop"));
    c->cutter_->ml = c->ml_;
    c->CutShortBy(stop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Parlox");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->ml_), "Parlox", props);
    pa_proplist_free(props);
    if (!c->ctx_) return base::Fail(base::Errorf("sound server: cannot create context"));
    pa_context_set_state_callback(c->ctx_, &PulseConn::OnContextState, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return base::Fail(c->Err());
    if (pa_threaded_mainloop_start(c->ml_) < 0) return base::Fail(base::Errorf("sound server: cannot start main loop"));
    Lock l(c.get());
    c->ArmTimer();
    while (true) {
      auto st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (c->CutShort()) return base::Fail(kErrCut);
      if (!PA_CONTEXT_IS_GOOD(st)) return base::Fail(c->Err());
      if (c->timed_out_) return base::Fail(base::Errorf("sound server: connection timed out"));
      c->Wait();
    }
    c->DisarmTimer();
    return c;
  }

  struct Lock {
    explicit Lock(PulseConn* conn) : c(conn) { pa_threaded_mainloop_lock(conn->ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(c->ml_); }
    PulseConn* c;
  };

  base::Error Err() const { return base::Errorf("sound server: {}", pa_strerror(pa_context_errno(ctx_))); }

  // Waits (main loop locked) until the operation ends; false on a timeout or
  // a lost connection.
  bool WaitOp(pa_operation* op) {
    if (!op) return false;
    ArmTimer();
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (timed_out_ || CutShort() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        pa_operation_cancel(op);
        ok = false;
        break;
      }
      Wait();
    }
    if (ok && pa_operation_get_state(op) != PA_OPERATION_DONE) ok = false;
    pa_operation_unref(op);
    DisarmTimer();
    return ok;
  }

  struct ServerInfo {
    std::string default_source, default_sink;
  };
  // All three run with the main loop locked.
  base::Result<ServerInfo> GetServerInfo() {
    ServerInfo info;
    struct Ud {
      PulseConn* c;
      ServerInfo* info;
    } ud{this, &info};
    auto cb = [](pa_context*, const pa_server_info* i, void* p) {
      auto* u = static_cast<Ud*>(p);
      if (i) {
        if (i->default_source_name) u->info->default_source = i->default_source_name;
        if (i->default_sink_name) u->info->default_sink = i->default_sink_name;
      }
      pa_threaded_mainloop_signal(u->c->ml_, 0);
    };
    if (!WaitOp(pa_context_get_server_info(ctx_, cb, &ud))) return base::Fail(OpErr());
    return info;
  }

  struct SourceInfo {
    std::string name, description;
    bool monitor = false;
  };
  base::Result<std::vector<SourceInfo>> ListSources() {
    std::vector<SourceInfo> list;
    struct Ud {
      PulseConn* c;
      std::vector<SourceInfo>* list;
    } ud{this, &list};
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
      auto* u = static_cast<Ud*>(p);
      if (eol == 0 && i) {
        SourceInfo s;
        if (i->name) s.name = i->name;
        if (i->description) s.description = i->description;
        s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        u->list->push_back(std::move(s));
      }
      if (eol != 0) pa_threaded_mainloop_signal(u->c->ml_, 0);
    };
    if (!WaitOp(pa_context_get_source_info_list(ctx_, cb, &ud))) return base::Fail(OpErr());
    return list;
  }

  // The monitor source of a sink ("" when it has none or is unknown).
  base::Result<std::string> SinkMonitor(const std::string& sink) {
    std::string monitor;
    struct Ud {
      PulseConn* c;
      std::string* monitor;
    } ud{this, &monitor};
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
      auto* u = static_cast<Ud*>(p);
      if (eol == 0 && i && i->monitor_source_name) *u->monitor = i->monitor_source_name;
      if (eol != 0) pa_threaded_mainloop_signal(u->c->ml_, 0);
    };
    pa_operation* op = pa_context_get_sink_info_by_name(ctx_, sink.c_str(), cb, &ud);
    if (!WaitOp(op)) {
      // An unknown sink ends the operation with an error: no monitor.
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) && !timed_out_ && !CutShort()) return std::string();
      return base::Fail(OpErr());
    }
    return monitor;
  }

  // Calls on_server_change whenever the server's own settings change (its
  // default output or input among them). Runs with the main loop locked.
  base::Status WatchServer() {
    pa_context_set_subscribe_callback(ctx_, &PulseConn::OnSubscription, this);
    auto done = [](pa_context*, int, void* p) { pa_threaded_mainloop_signal(static_cast<PulseConn*>(p)->ml_, 0); };
    if (!WaitOp(pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, done, this))) return base::Fail(OpErr());
    return {};
  }

  pa_threaded_mainloop* MainLoop() const { return ml_; }
  pa_context* Context() const { return ctx_; }
  bool TimedOut() const { return timed_out_; }

  // From now on `stop` cuts the connection's waits short: once it is done,
  // each wait for the server's answer ends at once and fails with kErrCut.
  // Null (or a context never done) cuts nothing. Called with the main loop
  // unlocked: the cut takes its lock.
  void CutShortBy(const base::Ctx& stop) {
    cut_.Reset();
    if (!stop) return;
    cut_ = stop->OnDone([cutter = cutter_] { cutter->Cut(); });
  }
  // Whether a stop cut the connection's waits short (main loop locked).
  bool CutShort() const { return cutter_->cut; }
  // Waits for the loop's next signal (main loop locked).
  void Wait() {
    AnswerWaitHook();
    pa_threaded_mainloop_wait(ml_);
  }
  void ArmTimer() {
    DisarmTimer();
    timed_out_ = false;
    timer_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kTimeoutUsec, &PulseConn::OnTimer, this);
  }
  void DisarmTimer() {
    if (timer_) {
      pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
      timer_ = nullptr;
    }
  }

  // Extra work for a lost connection (set by the stream once it has started).
  std::function<void()> on_fail;
  // What a change of the server's settings does, once WatchServer asked for them.
  std::function<void()> on_server_change;

 private:
  PulseConn() = default;
  base::Error OpErr() const {
    if (CutShort()) return kErrCut;
    if (timed_out_) return base::Errorf("sound server: no answer");
    return Err();
  }

  // What a stop reaches: the loop to wake, while the connection lives.
  struct Cutter {
    std::mutex mu;  // taken before the loop's lock, never inside it
    pa_threaded_mainloop* ml = nullptr;
    bool cut = false;  // read and set with the loop locked
    void Cut() {
      std::lock_guard l(mu);
      if (!ml) return;
      pa_threaded_mainloop_lock(ml);
      cut = true;
      pa_threaded_mainloop_signal(ml, 0);
      pa_threaded_mainloop_unlock(ml);
    }
  };
  static void OnContextState(pa_context* ctx, void* p) {
    auto* c = static_cast<PulseConn*>(p);
    auto st = pa_context_get_state(ctx);
    if (!PA_CONTEXT_IS_GOOD(st) && c->on_fail) c->on_fail();
    pa_threaded_mainloop_signal(c->ml_, 0);
  }
  static void OnSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* p) {
    auto* c = static_cast<PulseConn*>(p);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && c->on_server_change)
      c->on_server_change();
  }
  static void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
    auto* c = static_cast<PulseConn*>(p);
    c->timed_out_ = true;
    pa_threaded_mainloop_signal(c->ml_, 0);
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool timed_out_ = false;
  const std::shared_ptr<Cutter> cutter_ = std::make_shared<Cutter>();
  base::Registration cut_;  // the stop that cuts the waits short
};

// What the callbacks of a source's streams reach; the queue outlives every
// stream. The callbacks only set the signals, never waiting: the supervising
// task does the rest.
struct Feed {
  ChunkQueue q = std::make_shared<base::Channel<audio::PCM>>(kSourceQueue);
  std::atomic<uint64_t> dropped{0};
  // The number of the stream whose chunks go into the queue (a source numbers
  // its streams from 1 as it opens them); the chunks of any other are thrown
  // away. Set under mu.
  std::atomic<uint64_t> feeding{0};

  std::mutex mu;  // never held while calling into the sound server's library
  std::condition_variable cv;
  bool failed = false;            // the feeding stream (or one opened after it) or its connection failed
  uint64_t failed_stream = 0;     // ... the latest such stream
  bool server_lost = false;       // ... and it was the connection
  bool defaults_changed = false;  // the server's default output or input may have changed
  bool stopping = false;          // the source is closing

  // Stream `n` or its connection failed. A stream that no longer feeds the
  // queue is past: its failure is nobody's.
  void Fail(uint64_t n, bool server) {
    std::lock_guard l(mu);
    if (n < feeding.load(std::memory_order_relaxed)) return;
    failed = true;
    failed_stream = std::max(failed_stream, n);
    server_lost = server_lost || server;
    cv.notify_all();
  }
  void DefaultsChanged() {
    std::lock_guard l(mu);
    defaults_changed = true;
    cv.notify_all();
  }
  // From now on stream `n` feeds the queue; failures of the streams before it
  // are forgotten. Called with mu held.
  void FeedFromLocked(uint64_t n) {
    feeding.store(n, std::memory_order_relaxed);
    if (failed && failed_stream < n) failed = server_lost = false;
  }
};

enum class Target { kMicrophone, kSystem };

// One recording stream on a connection of its own, numbered by its source.
class PulseStream {
 public:
  PulseStream(std::unique_ptr<PulseConn> conn, Feed* feed, uint64_t number)
      : conn_(std::move(conn)), feed_(feed), number_(number) {}
  ~PulseStream() {
    {
      PulseConn::Lock lk(conn_.get());
      conn_->on_fail = nullptr;
      conn_->on_server_change = nullptr;
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops the main loop: no callback runs after this
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Opens and starts recording from `device` (main loop not locked). Only a
  // started stream reports its failures to the feed.
  base::Status Start(const std::string& device) {
    PulseConn::Lock l(conn_.get());
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(kSampleRate), 1};
    stream_ = pa_stream_new(conn_->Context(), "Parlox capture", &spec, nullptr);
    if (!stream_) return base::Fail(conn_->Err());
    pa_stream_set_state_callback(stream_, &PulseStream::OnStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseStream::OnRead, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = kFragmentBytes;
    // Never moved by the server: when the device goes, the stream fails and
    // the source picks its device again itself (a server that moved it would
    // take the next source it has, an output's monitor included).
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) return base::Fail(conn_->Err());
    conn_->ArmTimer();
    while (true) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (conn_->CutShort()) return base::Fail(kErrCut);
      if (!PA_STREAM_IS_GOOD(st)) return base::Fail(conn_->Err());
      if (conn_->TimedOut()) return base::Fail(base::Errorf("sound server: no answer"));
      conn_->Wait();
    }
    conn_->DisarmTimer();
    device_ = device;
    started_ = true;
    conn_->on_fail = [feed = feed_, n = number_] { feed->Fail(n, true); };
    return {};
  }

  // Whether the connection still stands (main loop not locked).
  bool ServerUp() {
    PulseConn::Lock l(conn_.get());
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->Context()));
  }
  // The device recorded, once started.
  const std::string& Device() const { return device_; }
  PulseConn& Conn() { return *conn_; }

 private:
  static void OnStreamState(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    if (self->started_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->feed_->Fail(self->number_, !PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->conn_->MainLoop(), 0);
  }
  static void OnRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data && self->feed_->feeding.load(std::memory_order_relaxed) == self->number_) {
        const auto* b = static_cast<const uint8_t*>(data);
        if (!self->feed_->q->TrySend(audio::PCM(b, b + n)))
          self->feed_->dropped.fetch_add(1, std::memory_order_relaxed);
      }
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<PulseConn> conn_;
  Feed* feed_;
  const uint64_t number_;
  pa_stream* stream_ = nullptr;
  std::string device_;    // set by Start
  bool started_ = false;  // read and set with the main loop locked
};

// A failure to open a stream, and whether the sound server was the cause
// (else the device was not there).
struct OpenFailure {
  base::Error err;
  bool server_down = true;
};

// The microphone to record: the named source; for "" the default source, or
// while the default is no microphone (an output's monitor) the one recorded
// so far (`current`) when it is still there, else the first microphone.
// Runs with the main loop locked.
base::Result<std::string> MicrophoneName(PulseConn& conn, const std::string& name, const std::string& current,
                                         bool* server_down) {
  *server_down = true;
  auto list = PARLOX_TRY(conn.ListSources());
  if (name.empty()) {
    auto info = PARLOX_TRY(conn.GetServerInfo());
    *server_down = false;
    for (const auto& s : list)
      if (!s.monitor && s.name == info.default_source) return s.name;
    for (const auto& s : list)
      if (!s.monitor && !current.empty() && s.name == current) return s.name;
    for (const auto& s : list)
      if (!s.monitor) return s.name;
    return base::Fail(kErrNoMicrophone);
  }
  *server_down = false;
  for (const auto& s : list) {
    if (s.name != name) continue;
    if (s.monitor) return base::Fail(base::Wrapf(kErrNotAMicrophone, "sound server: {} is not a microphone", name));
    return s.name;
  }
  return base::Fail(kErrChosenMicMissing);
}

// The monitor of the default output. Runs with the main loop locked.
base::Result<std::string> SystemMonitorName(PulseConn& conn, bool* server_down) {
  *server_down = true;
  auto info = PARLOX_TRY_WRAP(conn.GetServerInfo(), "open system audio (loopback)");
  std::string monitor;
  if (!info.default_sink.empty()) {
    monitor = PARLOX_TRY_WRAP(conn.SinkMonitor(info.default_sink), "open system audio (loopback)");
  }
  *server_down = false;
  if (monitor.empty()) return base::Fail(base::Errorf("open system audio (loopback): no output device to record"));
  return monitor;
}

// The device a source records now: the chosen microphone (`name`), the
// default one, or the default output's monitor; `current` is the device
// recorded so far ("" for none). Runs with the main loop locked.
base::Result<std::string> DeviceName(PulseConn& conn, Target target, const std::string& name,
                                     const std::string& current, bool* server_down) {
  return target == Target::kMicrophone ? MicrophoneName(conn, name, current, server_down)
                                       : SystemMonitorName(conn, server_down);
}

// Whether a source records whatever device is the default (the output's
// monitor, or a microphone when none was chosen) rather than one device.
bool FollowsDefault(Target target, const std::string& name) { return target == Target::kSystem || name.empty(); }

// Connects, finds the device (see DeviceName) and starts recording into feed
// as its stream number `n`. A stream of a source that follows the default
// watches the server's defaults from before it looks the device up, so that
// no change goes unseen. `stop` cuts the open short.
using Opened = std::expected<std::unique_ptr<PulseStream>, OpenFailure>;
Opened OpenStream(const base::Ctx& stop, Target target, const std::string& name, const std::string& current, Feed* feed,
                  uint64_t n) {
  // The sound server failed before a device was looked up.
  auto server_failed = [&](const base::Error& err) {
    return std::unexpected(
        OpenFailure{target == Target::kSystem ? base::Wrap(err, "open system audio (loopback)") : err});
  };
  auto conn = PulseConn::Connect(stop);
  if (!conn) return server_failed(conn.error());
  std::string device;
  {
    PulseConn::Lock l(conn->get());
    if (FollowsDefault(target, name)) {
      (*conn)->on_server_change = [feed] { feed->DefaultsChanged(); };
      if (auto st = (*conn)->WatchServer(); !st) return server_failed(st.error());
    }
    bool server_down = true;
    auto found = DeviceName(**conn, target, name, current, &server_down);
    if (!found) return std::unexpected(OpenFailure{found.error(), server_down});
    device = std::move(*found);
  }
  auto stream = std::make_unique<PulseStream>(std::move(*conn), feed, n);
  if (auto st = stream->Start(device); !st) {
    const bool server_down = !stream->ServerUp();
    if (target == Target::kSystem) {
      return std::unexpected(
          OpenFailure{base::Wrapf(st.error(), "start system audio: {}", st.error().Message()), server_down});
    }
    return std::unexpected(OpenFailure{st.error(), server_down});
  }
  stream->Conn().CutShortBy(nullptr);  // the open is over
  return stream;
}

// The hooks tests set around a reconnecting source's opens.
std::mutex reopen_hooks_mu;
ReopenHooks reopen_hooks;

ReopenHooks CurrentReopenHooks() {
  std::lock_guard l(reopen_hooks_mu);
  return reopen_hooks;
}

// What a device source's supervising task works on.
struct Supervised {
  Supervised(Target t, std::string n) : target(t), name(std::move(n)) {}

  const Target target;
  const std::string name;  // the chosen microphone's source name; "" for the default
  Feed feed;
  // Owned by the task while it runs (Open's before it, Close's after it is joined):
  uint64_t streams = 0;                 // streams opened so far
  std::unique_ptr<PulseStream> stream;  // the stream that feeds the queue
  mutable std::mutex fault_mu;
  std::optional<SourceFault> fault;
  // Declared last: destroyed (its task joined) before what the task uses.
  detail::OpeningTask task;

  // The supervising task. The source's close cuts an open in progress short;
  // the task then lets its stream go (one that an open gave all the same
  // included) and ends.
  void Supervise() {
    Run();
    stream.reset();
  }

  void Run() {
    std::unique_lock l(feed.mu);
    bool follow_again = false;  // the new default could not be opened yet
    auto woken = [&] { return feed.failed || feed.stopping || feed.defaults_changed; };
    while (true) {
      if (!follow_again) {
        feed.cv.wait(l, woken);
      } else if (!feed.cv.wait_for(l, kReconnectEvery, woken)) {
        feed.defaults_changed = true;
      }
      if (feed.stopping) return;
      if (!feed.failed) {
        feed.defaults_changed = false;
        l.unlock();
        follow_again = !Follow();
        l.lock();
        continue;
      }
      bool server_down = feed.server_lost;
      // The stream opened next finds the defaults as they are then.
      feed.defaults_changed = follow_again = false;
      l.unlock();
      const std::string last = stream ? stream->Device() : std::string();
      stream.reset();  // the failed stream's loop ends: nothing signals for it any more
      // A source that lost its default device while the server stays tries
      // the new default first: the move from a device taken away (headphones
      // pulled out) to the next one is no loss of sound.
      if (server_down || !FollowsDefault(target, name)) SetFault(server_down);
      l.lock();
      while (!feed.stopping) {
        feed.FeedFromLocked(++streams);
        l.unlock();
        const ReopenHooks hooks = CurrentReopenHooks();
        if (hooks.before) hooks.before();
        auto opened = OpenStream(task.Context(), target, name, last, &feed, streams);
        if (hooks.after) hooks.after(opened.has_value());
        if (task.Context()->Done()) return;  // closed meanwhile: a stream opened all the same goes here
        if (opened) {
          stream = std::move(*opened);
          ClearFault();
          l.lock();
          break;
        }
        if (NeverAMicrophone(opened.error().err)) {
          // The chosen device's name now belongs to something that is no
          // microphone (an output's monitor): waiting mends nothing, so the
          // source says why until it is closed and opens nothing more.
          SetFault(MicrophoneUnusable(opened.error().err));
          l.lock();
          feed.cv.wait(l, [&] { return feed.stopping; });
          return;
        }
        SetFault(opened.error().server_down);
        l.lock();
        feed.cv.wait_for(l, kReconnectEvery, [&] { return feed.stopping; });
      }
    }
  }

  // The new stream takes the queue over before the old one goes, so the
  // sound stops only for the moment of the hand-over. False when the new
  // default could not be opened (the old stream goes on meanwhile).
  bool Follow() {
    if (!FollowsDefault(target, name) || !stream) return true;
    std::optional<Opened> moved = OpenNewDefault();
    // Closed meanwhile: a stream opened for the move all the same goes here.
    if (task.Context()->Done() || !moved) return true;
    if (!*moved) return false;
    {
      std::lock_guard l(feed.mu);
      feed.FeedFromLocked(streams);
    }
    stream = std::move(**moved);  // the old stream's loop ends
    return true;
  }

  // A stream on the default device, as the next stream; nullopt when the
  // default is the device recorded, or there is none to move to (a stream
  // whose device went reports that itself).
  std::optional<Opened> OpenNewDefault() {
    PulseConn& conn = stream->Conn();
    conn.CutShortBy(task.Context());
    base::Result<std::string> found;
    {
      PulseConn::Lock lk(&conn);
      bool server_down = true;
      found = DeviceName(conn, target, name, stream->Device(), &server_down);
    }
    conn.CutShortBy(nullptr);
    if (!found || *found == stream->Device()) return std::nullopt;
    return OpenStream(task.Context(), target, name, stream->Device(), &feed, ++streams);
  }

  void SetFault(SourceFault f) {
    std::lock_guard l(fault_mu);
    fault = std::move(f);
  }
  void SetFault(bool server_down) {
    SourceFault f;
    if (server_down) {
      f.cause = SourceFault::Cause::kSoundServer;
      f.message = "the sound server stopped — reconnecting…";
    } else {
      f.cause = SourceFault::Cause::kDeviceLost;
      f.message = target == Target::kMicrophone
                      ? "the microphone was disconnected — waiting for it to come back…"
                      : "the computer's audio output was disconnected — waiting for it to come back…";
    }
    SetFault(std::move(f));
  }
  void ClearFault() {
    std::lock_guard l(fault_mu);
    fault.reset();
  }
};

// A device source. Closing it cuts short a stream being opened and joins the
// task.
class PulseSource final : public Source {
 public:
  PulseSource(Target target, std::string name) : s_(std::make_unique<Supervised>(target, std::move(name))) {}
  ~PulseSource() override { (void)Close(); }

  // Opens the first stream (`stop` cuts that open short); its failure is the source's.
  base::Status Open(const base::Ctx& stop) {
    {
      std::lock_guard l(s_->feed.mu);
      s_->feed.FeedFromLocked(++s_->streams);
    }
    auto stream = OpenStream(stop, s_->target, s_->name, "", &s_->feed, s_->streams);
    if (!stream) return base::Fail(stream.error().err);
    s_->stream = std::move(*stream);
    s_->task.Start([s = s_.get()] { s->Supervise(); });
    return {};
  }

  ChunkQueue Chunks() override { return s_->feed.q; }
  std::optional<uint64_t> DroppedChunks() const override { return s_->feed.dropped.load(std::memory_order_relaxed); }
  std::optional<SourceFault> Fault() const override {
    std::lock_guard l(s_->fault_mu);
    return s_->fault;
  }

  base::Status Close() override {
    std::lock_guard l(close_mu_);
    if (closed_) return {};
    closed_ = true;
    s_->task.Stop([&] {
      std::lock_guard fl(s_->feed.mu);
      s_->feed.stopping = true;
      s_->feed.cv.notify_all();
    });
    s_->stream.reset();  // a stream of a task never started
    s_->feed.q->Close();
    return {};
  }

 private:
  const std::unique_ptr<Supervised> s_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace

std::string FormatDeviceID(std::string_view name) {
  std::string id(name.substr(0, kIdBytes));
  id.resize(kIdBytes, '\0');
  return base::HexEncode(id);
}

base::Result<std::string> ParseDeviceID(std::string_view id) {
  auto invalid = [](const std::string& why) {
    return base::Fail(base::Wrapf(kErrInvalidDeviceID, "invalid device id: {}", why));
  };
  std::string bytes;
  for (size_t i = 0; i < id.size(); i += 2) {
    const int hi = base::HexValue(id[i]);
    if (hi < 0) return invalid(fmt::format("invalid hexadecimal character '{}'", id[i]));
    if (i + 1 >= id.size()) return invalid("odd length");
    const int lo = base::HexValue(id[i + 1]);
    if (lo < 0) return invalid(fmt::format("invalid hexadecimal character '{}'", id[i + 1]));
    bytes.push_back(char(hi << 4 | lo));
  }
  if (bytes.size() > kIdBytes) bytes.resize(kIdBytes);
  if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  return bytes;
}

base::Result<std::vector<Device>> Devices(const base::Ctx& stop) {
  auto conn = PARLOX_TRY(PulseConn::Connect(stop));
  PulseConn::Lock l(conn.get());
  auto info = PARLOX_TRY(conn->GetServerInfo());
  auto list = PARLOX_TRY(conn->ListSources());
  std::vector<Device> out;
  for (const auto& s : list) {
    if (s.monitor) continue;
    Device d;
    d.id = FormatDeviceID(s.name);
    d.name = s.description.empty() ? s.name : s.description;
    if (d.name.size() > kIdBytes) d.name.resize(kIdBytes);
    d.is_default = s.name == info.default_source;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::shared_ptr<Source>> NewMicSource(const base::Ctx& stop, const std::string& device_id) {
  std::string name;
  if (!device_id.empty()) {
    name = PARLOX_TRY(ParseDeviceID(device_id));
  }
  auto src = std::make_shared<PulseSource>(Target::kMicrophone, std::move(name));
  PARLOX_TRY(src->Open(stop));
  return std::shared_ptr<Source>(src);
}

base::Result<std::shared_ptr<Source>> NewSystemSource(const base::Ctx& stop) {
  auto src = std::make_shared<PulseSource>(Target::kSystem, "");
  PARLOX_TRY(src->Open(stop));
  return std::shared_ptr<Source>(src);
}

void SetReopenHooks(ReopenHooks hooks) {
  std::lock_guard l(reopen_hooks_mu);
  reopen_hooks = std::move(hooks);
}

void SetAnswerWaitHook(std::function<void()> hook) {
  std::lock_guard l(answer_wait_hook_mu);
  answer_wait_hooked = static_cast<bool>(hook);
  answer_wait_hook = std::move(hook);
}

std::pair<bool, std::string> SystemAudioSupported(const base::Ctx& stop) {
  auto conn = PulseConn::Connect(stop);
  if (!conn) return {false, conn.error().Message()};
  PulseConn::Lock l(conn->get());
  auto info = (*conn)->GetServerInfo();
  if (!info) return {false, info.error().Message()};
  if (info->default_sink.empty()) return {false, "no output device to record"};
  auto m = (*conn)->SinkMonitor(info->default_sink);
  if (!m) return {false, m.error().Message()};
  if (m->empty()) return {false, "the output device offers no monitor to record"};
  return {true, ""};
}

}  // namespace parlox::capture
