// Capture through the PulseAudio client library (also served by PipeWire):
// a threaded main loop per source, with a read callback that only copies and
// offers without waiting. The server converts to 16 kHz mono s16.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/unicode.h"
#include "capture/capture.h"

namespace parlox::capture {
namespace {

constexpr pa_usec_t kTimeoutUsec = 5'000'000;  // connecting and asking the server
constexpr uint32_t kFragmentBytes = 640;       // 20 ms at 16 kHz s16 mono
constexpr size_t kIdBytes = 256;

// A connected context on a running threaded main loop.
class PulseConn {
 public:
  ~PulseConn() {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    if (timer_) {
      pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
      timer_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  static base::Result<std::unique_ptr<PulseConn>> Connect() {
    auto c = std::unique_ptr<PulseConn>(new PulseConn());
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return base::Fail(base::Errorf("sound server: cannot create main loop"));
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
      if (!PA_CONTEXT_IS_GOOD(st)) return base::Fail(c->Err());
      if (c->timed_out_) return base::Fail(base::Errorf("sound server: connection timed out"));
      pa_threaded_mainloop_wait(c->ml_);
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
      if (timed_out_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        pa_operation_cancel(op);
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(ml_);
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
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) && !timed_out_) return std::string();
      return base::Fail(OpErr());
    }
    return monitor;
  }

  pa_threaded_mainloop* MainLoop() const { return ml_; }
  pa_context* Context() const { return ctx_; }
  bool TimedOut() const { return timed_out_; }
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

  // Extra work for a lost connection (set by the owning source).
  std::function<void()> on_fail;

 private:
  PulseConn() = default;
  base::Error OpErr() const {
    if (timed_out_) return base::Errorf("sound server: no answer");
    return Err();
  }
  static void OnContextState(pa_context* ctx, void* p) {
    auto* c = static_cast<PulseConn*>(p);
    auto st = pa_context_get_state(ctx);
    if (!PA_CONTEXT_IS_GOOD(st) && c->on_fail) c->on_fail();
    pa_threaded_mainloop_signal(c->ml_, 0);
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
};

// A recording stream on one PulseAudio source.
class PulseSource final : public Source {
 public:
  explicit PulseSource(std::unique_ptr<PulseConn> conn)
      : conn_(std::move(conn)), q_(std::make_shared<base::Channel<audio::PCM>>(kSourceQueue)) {}
  ~PulseSource() override { (void)Close(); }

  // Opens and starts recording from `device` (main loop not locked).
  base::Status Start(const std::string& device) {
    auto q = q_;
    conn_->on_fail = [q] { q->Close(); };
    PulseConn::Lock l(conn_.get());
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(kSampleRate), 1};
    stream_ = pa_stream_new(conn_->Context(), "Parlox capture", &spec, nullptr);
    if (!stream_) return base::Fail(conn_->Err());
    pa_stream_set_state_callback(stream_, &PulseSource::OnStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseSource::OnRead, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return base::Fail(conn_->Err());
    conn_->ArmTimer();
    while (true) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return base::Fail(conn_->Err());
      if (conn_->TimedOut()) return base::Fail(base::Errorf("sound server: no answer"));
      pa_threaded_mainloop_wait(conn_->MainLoop());
    }
    conn_->DisarmTimer();
    return {};
  }

  ChunkQueue Chunks() override { return q_; }
  std::optional<uint64_t> DroppedChunks() const override { return dropped_.load(std::memory_order_relaxed); }

  base::Status Close() override {
    std::lock_guard l(close_mu_);
    if (closed_) return {};
    closed_ = true;
    if (conn_) {
      {
        PulseConn::Lock lk(conn_.get());
        conn_->on_fail = nullptr;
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
    q_->Close();
    return {};
  }

 private:
  static void OnStreamState(pa_stream* s, void* p) {
    auto* self = static_cast<PulseSource*>(p);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->q_->Close();
    pa_threaded_mainloop_signal(self->conn_->MainLoop(), 0);
  }
  static void OnRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseSource*>(p);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) {
        const auto* b = static_cast<const uint8_t*>(data);
        if (!self->q_->TrySend(audio::PCM(b, b + n))) self->dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<PulseConn> conn_;
  pa_stream* stream_ = nullptr;
  ChunkQueue q_;
  std::atomic<uint64_t> dropped_{0};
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
  std::string bytes;
  for (size_t i = 0; i < id.size(); i += 2) {
    const int hi = base::HexValue(id[i]);
    if (hi < 0) return base::Fail(base::Errorf("invalid device id: invalid hexadecimal character '{}'", id[i]));
    if (i + 1 >= id.size()) return base::Fail(base::Errorf("invalid device id: odd length"));
    const int lo = base::HexValue(id[i + 1]);
    if (lo < 0) return base::Fail(base::Errorf("invalid device id: invalid hexadecimal character '{}'", id[i + 1]));
    bytes.push_back(char(hi << 4 | lo));
  }
  if (bytes.size() > kIdBytes) bytes.resize(kIdBytes);
  if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  return bytes;
}

base::Result<std::vector<Device>> Devices() {
  auto conn = PARLOX_TRY(PulseConn::Connect());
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

base::Result<std::shared_ptr<Source>> NewMicSource(const std::string& device_id) {
  std::string name;
  if (!device_id.empty()) {
    name = PARLOX_TRY(ParseDeviceID(device_id));
  }
  auto conn = PARLOX_TRY(PulseConn::Connect());
  {
    PulseConn::Lock l(conn.get());
    auto list = PARLOX_TRY(conn->ListSources());
    if (name.empty()) {
      // The default source, unless it is the monitor of an output: then the
      // first real microphone. Monitors are never taken as microphones.
      auto info = PARLOX_TRY(conn->GetServerInfo());
      for (const auto& s : list)
        if (!s.monitor && s.name == info.default_source) name = s.name;
      if (name.empty())
        for (const auto& s : list)
          if (!s.monitor) {
            name = s.name;
            break;
          }
      if (name.empty()) return base::Fail(kErrNoMicrophone);
    } else {
      bool found = false;
      for (const auto& s : list)
        if (s.name == name) {
          if (s.monitor) return base::Fail(base::Errorf("sound server: {} is not a microphone", name));
          found = true;
        }
      if (!found) return base::Fail(base::Errorf("sound server: {}", pa_strerror(PA_ERR_NOENTITY)));
    }
  }
  auto src = std::make_shared<PulseSource>(std::move(conn));
  base::ScopeGuard close([&src] { (void)src->Close(); });
  PARLOX_TRY(src->Start(name));
  close.Dismiss();
  return std::shared_ptr<Source>(src);
}

base::Result<std::shared_ptr<Source>> NewSystemSource() {
  auto conn = PARLOX_TRY_WRAP(PulseConn::Connect(), "open system audio (loopback)");
  std::string monitor;
  {
    PulseConn::Lock l(conn.get());
    auto info = PARLOX_TRY_WRAP(conn->GetServerInfo(), "open system audio (loopback)");
    if (!info.default_sink.empty()) {
      monitor = PARLOX_TRY_WRAP(conn->SinkMonitor(info.default_sink), "open system audio (loopback)");
    }
  }
  if (monitor.empty()) return base::Fail(base::Errorf("open system audio (loopback): no output device to record"));
  auto src = std::make_shared<PulseSource>(std::move(conn));
  if (auto st = src->Start(monitor); !st) {
    (void)src->Close();
    return base::Fail(base::Wrapf(st.error(), "start system audio: {}", st.error().Message()));
  }
  return std::shared_ptr<Source>(src);
}

std::pair<bool, std::string> SystemAudioSupported() {
  auto conn = PulseConn::Connect();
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
