// The tray: its view of the recording state, read from the local API service
// every 3 s, the icon, title and start/stop item that show it, the toasts
// that its changes give while the window is hidden, and the menu's actions.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "httpd/http.h"
#include "shell/app.h"
#include "shell/state.h"

namespace parlox::shell {

// Idle; a meeting records; it records one input of two, the other gone
// (partial); it records nothing.
enum class TrayKind { kIdle, kRecording, kPartial, kError };

struct TrayState {
  TrayKind kind = TrayKind::kIdle;
  std::string meeting_id;  // the running meeting; empty when idle
  // In kError: why the meeting does not record, or the engine's error text.
  // In kPartial: why it lost the input it no longer records.
  std::string detail;
  std::string still_recording;  // in kPartial: the input it still records, "mic" or "system"
  bool operator==(const TrayState&) const = default;
};

// The meeting being recorded: the first (newest) of the meetings that a live
// pipeline records, as the service's live state names them; nullopt when
// none records. A meeting left open that nothing records (its capture never
// started, or the program that recorded it was killed) is not one. A live
// state that cannot be read is an error.
base::Result<std::optional<std::string>> RecordingMeeting(const httpd::Handler& handler);

struct EngineStatus {
  std::string state;  // "streaming", "error" or empty
  std::string error;
};
// What a running meeting's levels answer tells the tray.
struct LiveStatus {
  // The meeting's error ("capture_error"): why it does not record now, also
  // when it has no live pipeline at all; empty while it records.
  std::string capture_error;
  // The input it still records despite that error ("still_recording"):
  // "mic" or "system"; empty when the error leaves nothing recording.
  std::string still_recording;
  // The engine's state; nullopt when the answer carries none.
  std::optional<EngineStatus> engine;
};
// The meeting's live status from its levels answer (a refusal's body
// included); nothing when the answer cannot be read.
LiveStatus ReadLiveStatus(const httpd::Handler& handler, const std::string& meeting_id);

// Idle when no meeting is being recorded (or the live state cannot be read);
// error when the meeting being recorded records nothing now (by its own
// error: capture, files) or its engine reports "error"; partial when its
// error took one of its two inputs and it still records the other; recording
// otherwise.
TrayState CurrentTrayState(const httpd::Handler& handler);

// What the tray shows for a state.
struct TrayDisplay {
  TrayKind icon = TrayKind::kIdle;
  std::string title;             // the icon's title, shown as its tooltip
  std::string start_stop_label;  // "Start meeting" or "Stop meeting"
  bool operator==(const TrayDisplay&) const = default;
};
TrayDisplay DisplayOf(const TrayState& state);

// The toasts a change from `prev` to `next` gives, each linked to the meeting
// it is about (a click opens it): "Not recording: ..." when the meeting stops
// recording, "Recording ... only: ..." when it loses one of its two inputs,
// "Meeting ended" when the running meeting ended or another replaced it. The
// first poll's state is a change from idle.
std::vector<Toast> TransitionToasts(const TrayState& prev, const TrayState& next);

// "Meeting Jan 2, 3:04 PM" for the local time `now`.
std::string StartMeetingTitle(std::time_t now);

// What a start/stop did.
struct StartStopOutcome {
  std::string ended;    // the meeting it ended; empty when it started one
  std::string started;  // the meeting it started, when the service made one
  // Why the meeting it started records nothing (the start answer's
  // "capture_error"); that meeting is ended again at once, as nothing records it.
  std::string capture_error;
};

// Ends the meeting being recorded, or, when none is, starts one titled for
// the current local time that records the microphone with `engine`. A
// meeting left open that nothing records is neither ended nor in the way. A
// start whose capture fails makes a meeting that records nothing: it is ended
// at once and the outcome says why. The next poll shows the rest. The
// requests run under `ctx`: once it ends (the program quits), a start still
// waiting on the sound server is cut short and leaves no meeting.
StartStopOutcome StartOrStopMeeting(const base::Ctx& ctx, const httpd::Handler& handler, const std::string& engine);

// What the tray's menu items do.
struct TrayMenuActions {
  std::function<void()> open;            // "Open Parlox", and a left or middle click on the icon
  std::function<void()> start_stop;      // "Start meeting" / "Stop meeting"
  std::function<void()> toggle_compact;  // "Compact mode"
  std::function<void()> quit;            // "Quit"
};

// The desktop's tray icon and its menu.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Puts the icon up (idle) with its menu; the actions run on the desktop's main thread.
  virtual base::Status Start(TrayMenuActions actions) = 0;
  virtual void Show(const TrayDisplay& display) = 0;
  // Takes the icon down.
  virtual void Stop() = 0;
  // Whether the desktop shows tray icons (a panel hosts them), waiting up to
  // `within` for a panel to come (0: asked at once, as at each close of the
  // window: a panel may come or go at any time). A wait ends early, answering
  // false, when ctx ends.
  virtual bool Hosted(const base::Ctx& ctx, std::chrono::milliseconds within) = 0;
};

// The desktop's toasts. A toast with a meeting opens it when clicked.
class Toaster {
 public:
  virtual ~Toaster() = default;
  // Hands the toast to the desktop without waiting for it to be shown;
  // `done` gets the outcome later, on any thread (unless the toaster goes
  // first).
  virtual void Show(const Toast& toast, std::function<void(const base::Status&)> done) = 0;
};

class Tray {
 public:
  struct Deps {
    State* state = nullptr;
    httpd::Handler handler;
    std::string engine;                      // of the settings loaded at start-up
    std::function<bool()> notifications_on;  // the desktop settings' switch
    Toaster* toaster = nullptr;
    TrayFacility* facility = nullptr;
    base::Ctx ctx;  // the program's, which ends when it quits (null: never)
  };
  explicit Tray(Deps deps);
  // Stops and joins the poll and the menu's starts and stops.
  ~Tray();

  // Polls at once and then every `every` until ctx ends (or Stop).
  void StartPolling(const base::Ctx& ctx, std::chrono::milliseconds every = std::chrono::seconds(3));
  // Cuts short a start or stop of the menu's, then joins it and the poll.
  void Stop();
  // One poll: read the state, show it, toast its change (the first poll's
  // state as a change from idle).
  void PollOnce();

  // The menu: "Open Parlox" (and a left or middle click on the icon), the
  // start/stop item (also the start/stop shortcut's action: a start that
  // cannot record toasts "Not recording: " and why), "Compact mode" and "Quit".
  // StartStop runs on the caller's thread, one at a time.
  void Open();
  void StartStop();
  void ToggleCompact();
  void Quit();
  // The four actions bound to this tray, for its facility. They run on the
  // desktop's main thread: the start/stop item hands its work, which may wait
  // for the sound server, to a task of the tray's.
  TrayMenuActions MenuActions();

  // The one toast operation: nothing while notifications are off; a failure
  // is logged when it is known. It never waits for the desktop.
  void Notify(const Toast& toast);

 private:
  void StartStopUnder(const base::Ctx& ctx);

  Deps deps_;
  TrayState previous_;  // idle at first; touched only by the polling thread (or PollOnce's caller)
  std::jthread poll_;
  std::mutex start_stop_mu_;  // a start or a stop at a time: the menu's and the shortcut's
  base::TaskGroup actions_;   // the menu's starts and stops
};

}  // namespace parlox::shell
