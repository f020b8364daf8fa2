/*
 * Reads the recording state from the local API by calling the in-process handler. RecordingMeeting
 * finds the live meeting, ReadLiveStatus reads its levels, and CurrentTrayState folds both into a
 * TrayState. DisplayOf turns that state into the icon, title and menu label, and TransitionToasts
 * compares two successive states to choose toasts. Tray ties these together: a jthread polls,
 * shows each state and toasts changes while the window is hidden, and previous_ is the only state
 * carried from one poll to the next. Starts and stops from the menu and the shortcut take turns on
 * start_stop_mu_; the menu's run as tasks in actions_, which Stop ends before it joins the poll.
 */
#include "shell/tray.h"

#include <array>

#include "base/json.h"
#include "shell/log.h"

namespace parlox::shell {

// Only the first entry of "recording" counts. An empty array means nothing records (nullopt). A
// non-200 answer, a body that is not JSON, a missing array or a first entry without an id is an
// error, so callers can tell "nothing records" from "unknown".
base::Result<std::optional<std::string>> RecordingMeeting(const httpd::Handler& handler) {
  const httpd::Response resp = httpd::Call(handler, "GET", "/api/live");
  if (resp.status != 200) return base::Fail(base::Errorf("live state: status {}", resp.status));
  const auto live = PARLOX_TRY_WRAP(base::ParseJSON(resp.body), "live state");
  const base::JSON* recording = live.is_object() ? base::JSONMember(live, "recording") : nullptr;
  if (recording == nullptr || !recording->is_array()) return base::Fail(base::Errorf("live state: no recording list"));
  if (recording->empty()) return std::nullopt;
  const base::JSON& first = recording->front();
  const std::string id = first.is_object() ? base::JSONString(first, "id") : std::string();
  if (id.empty()) return base::Fail(base::Errorf("live state: an entry names no meeting"));
  return id;
}

// The body is parsed whatever the status, so a refusal still passes on its capture_error and
// still_recording. A body that is not a JSON object gives an empty LiveStatus, which
// CurrentTrayState shows as plain recording.
LiveStatus ReadLiveStatus(const httpd::Handler& handler, const std::string& meeting_id) {
  const httpd::Response resp = httpd::Call(handler, "GET", "/api/meetings/" + meeting_id + "/levels");
  LiveStatus live;
  auto body = base::ParseJSON(resp.body);
  if (!body || !body->is_object()) return live;
  live.capture_error = base::JSONString(*body, "capture_error");
  live.still_recording = base::JSONString(*body, "still_recording");
  // A refusal keeps its error fields but never an engine state.
  if (resp.status != 200) return live;
  const base::JSON* engine = base::JSONMember(*body, "engine");
  if (engine == nullptr || !engine->is_object()) return live;
  live.engine = EngineStatus{base::JSONString(*engine, "state"), base::JSONString(*engine, "error")};
  return live;
}

TrayState CurrentTrayState(const httpd::Handler& handler) {
  auto active = RecordingMeeting(handler);
  // An unreadable live state shows as idle, the same as no meeting.
  if (!active || !*active) return {};
  const LiveStatus live = ReadLiveStatus(handler, **active);
  const bool partial = !live.capture_error.empty() && !live.still_recording.empty();
  // The order of the checks decides the state. For example, capture_error "device gone" with
  // still_recording "mic" and engine "streaming" gives kPartial. The same error with
  // still_recording empty gives kError, whatever the engine says. An engine "error" outranks a
  // partial capture.
  if (!live.capture_error.empty() && !partial) return {TrayKind::kError, **active, live.capture_error, ""};
  if (live.engine && live.engine->state == "error") return {TrayKind::kError, **active, live.engine->error, ""};
  if (partial) return {TrayKind::kPartial, **active, live.capture_error, live.still_recording};
  return {TrayKind::kRecording, **active, "", ""};
}

namespace {

std::string NotRecordingText(const std::string& detail) {
  // Fallback text for an empty detail, such as an engine error that carries no message.
  return "Not recording: " + (detail.empty() ? std::string("capture stopped") : detail);
}

// What a meeting that lost one of its two inputs still records, and why it lost the other.
std::string PartialText(const TrayState& state) {
  // Any value other than "mic" reads as computer audio.
  const char* only = state.still_recording == "mic" ? "Recording the microphone only" : "Recording computer audio only";
  return state.detail.empty() ? std::string(only) : fmt::format("{}: {}", only, state.detail);
}

}  // namespace

// Every state other than idle offers "Stop meeting". kIdle breaks out of the switch to share the
// final return, which also serves any kind value outside the enum.
TrayDisplay DisplayOf(const TrayState& state) {
  switch (state.kind) {
    case TrayKind::kError: return {TrayKind::kError, "Parlox — " + NotRecordingText(state.detail), "Stop meeting"};
    case TrayKind::kPartial: return {TrayKind::kPartial, "Parlox — " + PartialText(state), "Stop meeting"};
    case TrayKind::kRecording: return {TrayKind::kRecording, "Parlox — Recording", "Stop meeting"};
    case TrayKind::kIdle: break;
  }
  return {TrayKind::kIdle, "Parlox — Ready", "Start meeting"};
}

std::vector<Toast> TransitionToasts(const TrayState& prev, const TrayState& next) {
  std::vector<Toast> toasts;
  // Toasts only on entering kError: staying in error, even with a new detail, gives none.
  if (prev.kind != TrayKind::kError && next.kind == TrayKind::kError) {
    toasts.push_back({"Parlox", NotRecordingText(next.detail), next.meeting_id});
  }
  // A partial state toasts again when the meeting or the input still recorded changes, but not
  // when only the detail changes. For example, prev kPartial "a"/"mic" and next kPartial "b"/"mic"
  // gives a partial toast for b and then "Meeting ended" for a.
  if (next.kind == TrayKind::kPartial && (prev.kind != TrayKind::kPartial || prev.meeting_id != next.meeting_id ||
                                          prev.still_recording != next.still_recording)) {
    toasts.push_back({"Parlox", PartialText(next), next.meeting_id});
  }
  if (!prev.meeting_id.empty() && prev.meeting_id != next.meeting_id) {
    toasts.push_back({"Parlox", "Meeting ended", prev.meeting_id});
  }
  return toasts;
}

std::string StartMeetingTitle(std::time_t now) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&now, &local);
  // 12-hour clock: hour 0 shows as 12 AM and hour 12 as 12 PM, so 15:04 on the 2nd of January
  // gives "Meeting Jan 2, 3:04 PM". Month names are fixed English, whatever the locale.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("Meeting {} {}, {}:{:02} {}", kMonths[local.tm_mon], local.tm_mday, hour12, local.tm_min,
                     local.tm_hour < 12 ? "AM" : "PM");
}

StartStopOutcome StartOrStopMeeting(const base::Ctx& ctx, const httpd::Handler& handler, const std::string& engine) {
  auto recording = RecordingMeeting(handler);
  // A live state that cannot be read starts nothing: a meeting may be recording.
  if (!recording) return {};
  if (*recording) {
    // The end request's answer is not read: the outcome names the meeting as ended either way.
    httpd::Call(handler, "POST", "/api/meetings/" + **recording + "/end", "", {}, ctx);
    return {.ended = **recording};
  }
  base::JSON body = {{"title", StartMeetingTitle(std::time(nullptr))}, {"engine", engine}, {"source", "mic"}};
  httpd::Headers headers;
  headers.Set("Content-Type", "application/json");
  const httpd::Response resp =
      httpd::Call(handler, "POST", "/api/meetings", base::DumpJSON(body), std::move(headers), ctx);
  StartStopOutcome outcome;
  auto started = base::ParseJSON(resp.body);
  // Any failed or unreadable start answer gives an empty outcome, so StartStopUnder toasts
  // nothing.
  if (resp.status != 200 || !started || !started->is_object()) return outcome;
  outcome.started = base::JSONString(*started, "id");
  outcome.capture_error = base::JSONString(*started, "capture_error");
  // A meeting that was made but cannot capture is ended at once; the outcome keeps its id so the
  // toast can open it.
  if (!outcome.started.empty() && !outcome.capture_error.empty()) {
    httpd::Call(handler, "POST", "/api/meetings/" + outcome.started + "/end", "", {}, ctx);
  }
  return outcome;
}

Tray::Tray(Deps deps) : deps_(std::move(deps)) {}

Tray::~Tray() { Stop(); }

void Tray::StartPolling(const base::Ctx& ctx, std::chrono::milliseconds every) {
  // Assigning a new jthread to poll_ stops and joins any earlier poll thread. The do-while polls
  // once even if ctx has already ended.
  poll_ = std::jthread([this, ctx, every](std::stop_token stop) {
    // Wakes the wait below when the tray stops before the context ends.
    auto stop_ctx = base::WithCancel(ctx);
    // Turns the jthread's stop request into a cancel of stop_ctx, so request_stop wakes Sleep at
    // once instead of after up to `every`.
    std::stop_callback on_stop(stop, [&] { stop_ctx->Cancel(); });
    do {
      PollOnce();
    } while (stop_ctx->Sleep(every));
  });
}

void Tray::Stop() {
  // Stops the menu's tasks first, then the poll. After the join poll_ is no longer joinable, so
  // the destructor's second call does nothing more.
  actions_.Stop();
  if (poll_.joinable()) {
    poll_.request_stop();
    poll_.join();
  }
}

void Tray::PollOnce() {
  TrayState next = CurrentTrayState(deps_.handler);
  // The facility gets the state on every poll, changed or not.
  deps_.facility->Show(DisplayOf(next));
  // At the first poll, a meeting that does not record as it should (one
  // left open by a program that quit, say) is told as a change from idle.
  if (!deps_.state->window_visible.load()) {
    for (const Toast& toast : TransitionToasts(previous_, next)) Notify(toast);
  }
  previous_ = std::move(next);
}

void Tray::Open() {
  // Shows the window as it is: a minimised one stays minimised (ShowMainWindow restores it).
  deps_.state->window_visible = true;
  if (auto window = deps_.state->AppContext()) window->Show();
}

void Tray::StartStop() { StartStopUnder(deps_.ctx); }

void Tray::StartStopUnder(const base::Ctx& ctx) {
  // A second start or stop reads the live state only after the first has finished, so two quick
  // presses act one after the other.
  std::lock_guard one_at_a_time(start_stop_mu_);
  const StartStopOutcome outcome = StartOrStopMeeting(ctx, deps_.handler, deps_.engine);
  // Nothing records: the window does not show it, so a toast tells why and
  // opens the meeting that was made and ended again.
  if (!outcome.capture_error.empty()) Notify({"Parlox", NotRecordingText(outcome.capture_error), outcome.started});
}

void Tray::ToggleCompact() { ToggleCompactView(*deps_.state); }

void Tray::Quit() { QuitApp(*deps_.state); }

TrayMenuActions Tray::MenuActions() {
  // Only start/stop leaves the main thread: it runs as a task of actions_ under the program's ctx.
  // The other three actions run directly.
  const auto start_stop = [this] { actions_.Spawn(deps_.ctx, [this](const base::Ctx& ctx) { StartStopUnder(ctx); }); };
  return {[this] { Open(); }, start_stop, [this] { ToggleCompact(); }, [this] { Quit(); }};
}

void Tray::Notify(const Toast& toast) {
  // A null switch counts as on.
  if (deps_.notifications_on && !deps_.notifications_on()) return;
  // The callback captures nothing of the tray, so it may run after the tray is gone.
  deps_.toaster->Show(toast, [](const base::Status& st) {
    if (!st) Logf("toast: {}", st.error().Message());
  });
}

}  // namespace parlox::shell
