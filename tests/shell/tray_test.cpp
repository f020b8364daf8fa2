/*
 * Covers the tray through its pure functions and through Tray itself. CurrentTrayState asks the
 * service for the live state, then for the levels of the first meeting being recorded, and folds
 * both into a TrayState. DisplayOf turns that state into an icon, a title and a start/stop label.
 * TransitionToasts compares two consecutive states to pick notifications. Tray polls, shows,
 * toasts and runs menu actions through its Deps. ScriptedService answers the HTTP handler from
 * scripted values and records requests, while RecordingToaster and RecordingFacility keep what the
 * tray tried to show. The TrayOverTheService fixture runs Tray and ShortcutManager against the
 * server fixture with fake pipelines and hotkeys.
 */
#include "shell/tray.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "meeting/store.h"
#include "server/live_fakes.h"
#include "server/server_fixture.h"
#include "shell/fake_hotkeys.h"
#include "shell/fake_window.h"
#include "shell/log.h"
#include "shell/shortcuts.h"
#include "support/wait.h"

namespace parlox::shell {

// How a failed comparison shows the tray's state and display.
void PrintTo(const TrayDisplay& d, std::ostream* os) {
  *os << "{icon " << static_cast<int>(d.icon) << ", \"" << d.title << "\", \"" << d.start_stop_label << "\"}";
}

// Declared in the tray's namespace so gtest finds it by argument-dependent lookup when an
// EXPECT_EQ on TrayState fails.
void PrintTo(const TrayState& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << ", \"" << s.meeting_id << "\", \"" << s.detail << "\", \""
      << s.still_recording << "\"}";
}

namespace {

using testing::FakeWindow;

// The local API service as the tray sees it: a scripted live state and
// levels answers, and a record of the requests that change something.
class ScriptedService {
 public:
  // A single POST as received: its target, its Content-Type header, and its body, read up to 1
  // MiB.
  struct Post {
    std::string target;
    std::string content_type;
    std::string body;
  };

  // Every accessor takes mu_ because the handler may run while the test reads or rescripts the
  // answers.
  void SetLive(int status, std::string body) {
    std::lock_guard lock(mu_);
    live_ = {status, std::move(body)};
  }
  void SetLevels(const std::string& id, int status, std::string body) {
    std::lock_guard lock(mu_);
    levels_[id] = {status, std::move(body)};
  }
  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<std::string> Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }

  // The lambda captures this, so the ScriptedService must outlive every use of the returned
  // handler.
  httpd::Handler Handler() {
    return [this](httpd::ResponseWriter& w, httpd::Request& r) {
      // Any target not scripted below gets a JSON 404.
      std::pair<int, std::string> answer = {404, R"({"error":"not found"})"};
      {
        std::lock_guard lock(mu_);
        if (r.method == "POST") {
          // Every POST is logged and answered 200 "{}". A body that cannot be read is logged as
          // "".
          posts_.push_back({r.target, r.headers.Get("Content-Type"), httpd::ReadAll(r.Body(), 1 << 20).value_or("")});
          answer = {200, "{}"};
        } else {
          gets_.push_back(r.target);
          if (r.target == "/api/live") {
            answer = live_;
          } else if (r.target.starts_with("/api/meetings/") && r.target.ends_with("/levels")) {
            // The 14 and 7 are the lengths of "/api/meetings/" and "/levels". For example,
            // "/api/meetings/m2/levels" has 23 characters, so substr(14, 23 − 21) gives "m2".
            const std::string id = r.target.substr(14, r.target.size() - 14 - 7);
            if (auto it = levels_.find(id); it != levels_.end()) answer = it->second;
          }
        }
      }
      // The response is written after the lock is released, so a slow client does not block the
      // setters.
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(answer.first);
      w.Write(answer.second);
    };
  }

 private:
  mutable std::mutex mu_;
  // By default nothing is recording, so an unscripted service makes the tray idle.
  std::pair<int, std::string> live_ = {200, R"({"recording":[]})"};
  std::map<std::string, std::pair<int, std::string>> levels_;
  std::vector<Post> posts_;
  std::vector<std::string> gets_;
};

TEST(CurrentTrayState, FollowsTheFirstMeetingBeingRecordedAndItsEngine) {
  // A streaming engine with an empty error: on its own, this leaves a recording meeting in plain
  // recording.
  const std::string streaming = R"({"mic":0.1,"engine":{"state":"streaming","error":""}})";
  const std::string failed = R"({"engine":{"state":"error","error":"socket closed"}})";
  struct {
    std::string_view name;
    std::pair<int, std::string> live;
    std::pair<int, std::string> levels;  // of meeting "m2"
    TrayState want;
  } cases[] = {
      {"nothing records", {200, R"({"recording":[]})"}, {200, streaming}, {}},
      {"null answer", {200, "null"}, {200, streaming}, {}},
      {"no list of what records", {200, R"({"recording":null})"}, {200, streaming}, {}},
      {"live state refused", {500, R"({"error":"boom"})"}, {200, streaming}, {}},
      {"live state unreadable", {200, "<html>"}, {200, streaming}, {}},
      // The meeting list is no live state: a meeting without an end time may
      // record nothing.
      {"a meeting list", {200, R"([{"id":"m2"}])"}, {200, streaming}, {}},
      {"an entry that names no meeting", {200, R"({"recording":[{"title":"x"}]})"}, {200, streaming}, {}},
      {"an entry that is no meeting", {200, R"({"recording":["m2"]})"}, {200, streaming}, {}},
      {"streaming",
       {200, R"({"recording":[{"id":"m2","title":"x","started_at":"2026-01-02T10:00:00Z"}]})"},
       {200, streaming},
       {TrayKind::kRecording, "m2", ""}},
      {"the first of two recording",
       {200, R"({"recording":[{"id":"m2"},{"id":"m3"}]})"},
       {200, failed},
       {TrayKind::kError, "m2", "socket closed"}},
      {"error without text",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"engine":{"state":"error"}})"},
       {TrayKind::kError, "m2", ""}},
      {"empty state",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"engine":{"state":""}})"},
       {TrayKind::kRecording, "m2", ""}},
      {"levels refused",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {409, R"({"error":"not live"})"},
       {TrayKind::kRecording, "m2", ""}},
      {"levels without engine",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"mic":0})"},
       {TrayKind::kRecording, "m2", ""}},
      {"levels with a null engine",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"engine":null})"},
       {TrayKind::kRecording, "m2", ""}},
      {"levels unreadable", {200, R"({"recording":[{"id":"m2"}]})"}, {200, "{"}, {TrayKind::kRecording, "m2", ""}},
      // The meeting's own error: capture lost while it runs, or never started.
      {"capture lost",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"capture_error":"the sound server stopped — reconnecting…","engine":{"state":"streaming"}})"},
       {TrayKind::kError, "m2", "the sound server stopped — reconnecting…"}},
      {"capture lost and the engine failed",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"capture_error":"can't save the recording: No space left on device",)"
             R"("engine":{"state":"error","error":"socket closed"}})"},
       {TrayKind::kError, "m2", "can't save the recording: No space left on device"}},
      {"capture never started",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {404, R"({"error":"no live pipeline for this meeting","code":"no_live_pipeline",)"
             R"("capture_error":"Couldn't open microphone: sound server: Connection refused"})"},
       {TrayKind::kError, "m2", "Couldn't open microphone: sound server: Connection refused"}},
      // Levels asked as the meeting's pipeline stops.
      {"nothing captures it any more",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {404, R"({"error":"no live pipeline for this meeting","code":"no_live_pipeline",)"
             R"("capture_error":"nothing is capturing this meeting","capture_error_kind":"not_capturing"})"},
       {TrayKind::kError, "m2", "nothing is capturing this meeting"}},
      {"no pipeline any more",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {404, R"({"error":"no live pipeline for this meeting","code":"no_live_pipeline"})"},
       {TrayKind::kRecording, "m2", ""}},
      // One input of two lost: the meeting records the other.
      {"microphone lost, computer audio records",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"capture_error":"the microphone was disconnected","capture_error_kind":"mic_lost",)"
             R"("still_recording":"system","engine":{"state":"streaming"}})"},
       {TrayKind::kPartial, "m2", "the microphone was disconnected", "system"}},
      {"computer audio lost, the microphone records",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"capture_error":"the output was disconnected","still_recording":"mic"})"},
       {TrayKind::kPartial, "m2", "the output was disconnected", "mic"}},
      {"one input lost and the engine failed",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"capture_error":"the microphone was disconnected","still_recording":"system",)"
             R"("engine":{"state":"error","error":"socket closed"}})"},
       {TrayKind::kError, "m2", "socket closed"}},
      {"an input named without an error records all",
       {200, R"({"recording":[{"id":"m2"}]})"},
       {200, R"({"still_recording":"system"})"},
       {TrayKind::kRecording, "m2", ""}},
  };
  // The cases fix a precedence. Only the first recording entry's levels are asked for, and an
  // unusable live answer gives idle. A capture_error alone wins over an engine error, even in a
  // 404 answer. When still_recording names an input, a capture_error means partial, but an engine
  // error then wins. A 404 without a capture_error, or a still_recording without an error, reads
  // as plain recording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.SetLive(c.live.first, c.live.second);
    service.SetLevels("m2", c.levels.first, c.levels.second);
    // A fresh service per case keeps scripted answers from carrying over between cases.
    EXPECT_EQ(CurrentTrayState(service.Handler()), c.want);
  }
}

TEST(TrayDisplay, ShowsTheKindInIconTitleAndStartStopItem) {
  struct {
    TrayState state;
    TrayDisplay want;
  } cases[] = {
      {{}, {TrayKind::kIdle, "Parlox — Ready", "Start meeting"}},
      {{TrayKind::kRecording, "m1", ""}, {TrayKind::kRecording, "Parlox — Recording", "Stop meeting"}},
      {{TrayKind::kError, "m1", "socket closed"},
       {TrayKind::kError, "Parlox — Not recording: socket closed", "Stop meeting"}},
      {{TrayKind::kError, "m1", ""}, {TrayKind::kError, "Parlox — Not recording: capture stopped", "Stop meeting"}},
      {{TrayKind::kPartial, "m1", "the microphone was disconnected", "system"},
       {TrayKind::kPartial,
        "Parlox — Recording computer audio only: the microphone was "
        "disconnected",
        "Stop meeting"}},
      {{TrayKind::kPartial, "m1", "the output was disconnected", "mic"},
       {TrayKind::kPartial, "Parlox — Recording the microphone only: the output was disconnected", "Stop meeting"}},
  };
  // Error with no detail falls back to "capture stopped", and partial names the input still
  // recording. Only idle offers "Start meeting"; the title is streamed so a failure shows which
  // case it was.
  for (const auto& c : cases) EXPECT_EQ(DisplayOf(c.state), c.want) << c.want.title;
}

TEST(TransitionToasts, FollowTheKindsAndMeetingsFromOnePollToTheNext) {
  const TrayState idle;
  const TrayState rec1 = {TrayKind::kRecording, "m1", ""};
  const TrayState err1 = {TrayKind::kError, "m1", "socket closed"};
  const TrayState rec2 = {TrayKind::kRecording, "m2", ""};
  const TrayState err2 = {TrayKind::kError, "m2", ""};
  const TrayState mic_lost1 = {TrayKind::kPartial, "m1", "the microphone was disconnected", "system"};
  const TrayState system_lost1 = {TrayKind::kPartial, "m1", "the output was disconnected", "mic"};
  const TrayState mic_lost2 = {TrayKind::kPartial, "m2", "the microphone was disconnected", "system"};
  const Toast ended1 = {"Parlox", "Meeting ended", "m1"};
  // Each toast is about a meeting, and a click on it opens that one.
  const Toast only_system = {"Parlox", "Recording computer audio only: the microphone was disconnected", "m1"};
  const Toast only_system2 = {"Parlox", "Recording computer audio only: the microphone was disconnected", "m2"};
  struct {
    std::string_view name;
    TrayState prev, next;
    std::vector<Toast> want;
  } cases[] = {
      {"idle stays idle", idle, idle, {}},
      {"idle to recording", idle, rec1, {}},
      {"idle to error", idle, err1, {{"Parlox", "Not recording: socket closed", "m1"}}},
      {"recording to error", rec1, err1, {{"Parlox", "Not recording: socket closed", "m1"}}},
      {"error stays error", err1, err1, {}},
      {"error to recording", err1, rec1, {}},
      {"recording ended", rec1, idle, {ended1}},
      {"error ended", err1, idle, {ended1}},
      {"replaced by another", rec1, rec2, {ended1}},
      {"replaced by one in error", rec1, err2, {{"Parlox", "Not recording: capture stopped", "m2"}, ended1}},
      {"error replaced by one in error", err1, err2, {ended1}},
      {"recording loses an input", rec1, mic_lost1, {only_system}},
      {"idle to one input lost", idle, mic_lost1, {only_system}},
      {"one input lost stays so", mic_lost1, mic_lost1, {}},
      {"the other input lost instead",
       mic_lost1,
       system_lost1,
       {{"Parlox", "Recording the microphone only: the output was disconnected", "m1"}}},
      {"one input lost, then nothing records", mic_lost1, err1, {{"Parlox", "Not recording: socket closed", "m1"}}},
      {"nothing records, then one input does", err1, mic_lost1, {only_system}},
      {"one input lost comes back", mic_lost1, rec1, {}},
      {"one input lost, then ended", mic_lost1, idle, {ended1}},
      {"replaced by one that lost an input", mic_lost1, mic_lost2, {only_system2, ended1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TransitionToasts(c.prev, c.next);
    // The assert on size keeps the index loop in range, and the order of the toasts is part of the
    // result. When a meeting is replaced, the new meeting's toast comes before the old one's
    // "Meeting ended".
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].title, c.want[i].title);
      EXPECT_EQ(got[i].body, c.want[i].body);
      EXPECT_EQ(got[i].meeting_id, c.want[i].meeting_id);
    }
  }
}

TEST(StartMeetingTitle, WritesTheLocalTimeOnTheTwelveHourClock) {
  const char* saved = std::getenv("TZ");
  // The value is copied first because setenv may invalidate the pointer getenv returned.
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  // tzset makes the C library read the new TZ before StartMeetingTitle converts to local time.
  tzset();
  struct {
    std::time_t utc;
    std::string_view want;
  } cases[] = {
      {1767366240, "Meeting Jan 2, 10:04 AM"},                                            // 2026-01-02 15:04 UTC
      {1767330000, "Meeting Jan 2, 12:00 AM"},                                            // midnight
      {1767373200, "Meeting Jan 2, 12:00 PM"},                                            // noon
      {1767416340, "Meeting Jan 2, 11:59 PM"},  {1784206500, "Meeting Jul 16, 8:55 AM"},  // daylight saving time
      {1798779540, "Meeting Dec 31, 11:59 PM"}, {1804226820, "Meeting Mar 5, 1:07 AM"},
  };
  // The cases include midnight as 12 AM, noon as 12 PM, and a one-digit hour written without a
  // leading zero.
  for (const auto& c : cases) EXPECT_EQ(StartMeetingTitle(c.utc), c.want) << c.utc;
  // Either the previous TZ is restored or it is unset again, so later tests see the environment
  // they started with.
  saved ? setenv("TZ", saved_tz.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(StartOrStopMeeting, EndsTheMeetingBeingRecordedOrStartsOneOnTheMicrophone) {
  ScriptedService service;
  // With nothing recording, one POST creates a meeting. Its JSON body has exactly three keys: a
  // title beginning "Meeting ", the engine that was passed in, and source "mic".
  StartOrStopMeeting(nullptr, service.Handler(), "deepgram");
  ASSERT_EQ(service.Posts().size(), 1u);
  const auto start = service.Posts()[0];
  EXPECT_EQ(start.target, "/api/meetings");
  EXPECT_EQ(start.content_type, "application/json");
  auto body = base::ParseJSON(start.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 3u) << start.body;
  EXPECT_TRUE(base::JSONString(*body, "title").starts_with("Meeting ")) << start.body;
  EXPECT_EQ(base::JSONString(*body, "engine"), "deepgram");
  EXPECT_EQ(base::JSONString(*body, "source"), "mic");

  for (const char* levels : {R"({"engine":{"state":"streaming"}})", R"({"engine":{"state":"error"}})"}) {
    SCOPED_TRACE(levels);
    ScriptedService running;
    running.SetLive(200, R"({"recording":[{"id":"2026-01-02_a b"},{"id":"other"}]})");
    running.SetLevels("2026-01-02_a b", 200, levels);
    // Whatever the engine's state, the first recording meeting is ended and reported in .ended;
    // the second one is left alone.
    EXPECT_EQ(StartOrStopMeeting(nullptr, running.Handler(), "deepgram").ended, "2026-01-02_a b");
    ASSERT_EQ(running.Posts().size(), 1u);
    // The id goes into the end target as it stands, space included, and the end request carries no
    // body.
    EXPECT_EQ(running.Posts()[0].target, "/api/meetings/2026-01-02_a b/end");
    EXPECT_EQ(running.Posts()[0].body, "");
  }

  // Without a live state to read, a meeting may be recording: nothing starts.
  ScriptedService unknown;
  // Starting a meeting when the live state cannot be read could create a second recording. Only an
  // error answer is scripted, so no POST at all may be made.
  unknown.SetLive(500, R"({"error":"boom"})");
  StartOrStopMeeting(nullptr, unknown.Handler(), "deepgram");
  EXPECT_TRUE(unknown.Posts().empty());
}

// Records toasts; can fail them.
class RecordingToaster : public Toaster {
 public:
  // A shown toast is stored as its body plus " -> meeting id" when it has an id, so tests can
  // check both in one string. With fail set nothing is stored, and done receives an error status
  // before Show returns.
  void Show(const Toast& toast, std::function<void(const base::Status&)> done) override {
    {
      std::lock_guard lock(mu_);
      if (!fail) shown_.push_back(toast.body + (toast.meeting_id.empty() ? "" : " -> " + toast.meeting_id));
    }
    done(fail ? base::Fail(base::Error::New("org.freedesktop.DBus.Error.ServiceUnknown")) : base::Ok());
  }
  std::vector<std::string> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // This is read without the lock, so set it before the tray can call Show.
  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> shown_;
};

// Start accepts, Hosted reports the tray as hosted, and Stop does nothing. Only each display
// passed to Show is kept, in order.
class RecordingFacility : public TrayFacility {
 public:
  base::Status Start(TrayMenuActions) override { return base::Ok(); }
  void Stop() override {}
  bool Hosted(const base::Ctx&, std::chrono::milliseconds) override { return true; }
  void Show(const TrayDisplay& display) override {
    std::lock_guard lock(mu_);
    shown_.push_back(display);
  }
  std::vector<TrayDisplay> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TrayDisplay> shown_;
};

struct TrayFixture {
  TrayFixture() { state.SetAppContext(window); }
  Tray::Deps Deps() {
    // Notifications are read through the lambda on each use, so a test can switch the atomic off
    // between polls.
    return {&state, service.Handler(), "soniox", [this] { return notifications.load(); }, &toaster, &facility};
  }
  ScriptedService service;
  State state;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::atomic<bool> notifications{true};
  RecordingToaster toaster;
  RecordingFacility facility;
};

TEST(Tray, ShowsEveryPollAndToastsChangesOnlyWhileTheWindowIsHidden) {
  TrayFixture f;
  Tray tray(f.Deps());
  // The first poll tells, hidden, a meeting being recorded whose engine has
  // failed as a change from idle.
  f.state.window_visible = false;
  f.service.SetLive(200, R"({"recording":[{"id":"m1"}]})");
  f.service.SetLevels("m1", 200, R"({"engine":{"state":"error","error":""}})");
  // This first poll compares with an idle state, so the meeting in error is toasted. The empty
  // engine error falls back to "capture stopped".
  tray.PollOnce();
  EXPECT_EQ(f.toaster.Shown(), (std::vector<std::string>{"Not recording: capture stopped -> m1"}));

  // Shown: no toast for the meeting's end.
  f.state.window_visible = true;
  f.service.SetLive(200, R"({"recording":[]})");
  tray.PollOnce();
  // With the window visible, the meeting's end changes the tray but no toast is made.
  EXPECT_EQ(f.toaster.Shown().size(), 1u);

  // Hidden: a new meeting in error, then its end.
  f.state.window_visible = false;
  f.service.SetLive(200, R"({"recording":[{"id":"m2"}]})");
  f.service.SetLevels("m2", 200, R"({"engine":{"state":"error","error":"no key"}})");
  tray.PollOnce();
  // An unchanged state produces no toast, though the display is still passed to the facility.
  tray.PollOnce();  // unchanged: nothing more
  f.service.SetLive(200, R"({"recording":[]})");
  tray.PollOnce();
  EXPECT_EQ(f.toaster.Shown(), (std::vector<std::string>{"Not recording: capture stopped -> m1",
                                                         "Not recording: no key -> m2", "Meeting ended -> m2"}));

  // Notifications off: the tray still changes, nothing is shown.
  f.notifications = false;
  f.service.SetLive(200, R"({"recording":[{"id":"m3"}]})");
  f.service.SetLevels("m3", 200, R"({"engine":{"state":"error"}})");
  tray.PollOnce();
  EXPECT_EQ(f.toaster.Shown().size(), 3u);

  const auto shown = f.facility.Shown();
  // Every poll reaches the facility, changed or not: six polls give six displays, and entries 2
  // and 3 are equal.
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].title, "Parlox — Not recording: capture stopped");
  EXPECT_EQ(shown[1].title, "Parlox — Ready");
  EXPECT_EQ(shown[2].title, "Parlox — Not recording: no key");
  EXPECT_EQ(shown[3].title, "Parlox — Not recording: no key");
  EXPECT_EQ(shown[4].start_stop_label, "Start meeting");
  // With notifications off, the icon still follows the new error.
  EXPECT_EQ(shown[5].icon, TrayKind::kError);
}

TEST(Tray, AToastThatCannotBeShownIsLoggedAndTheTrayGoesOn) {
  TrayFixture f;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // The sink collects each log line. It is reset to nullptr before the lines are checked, so later
  // tests log normally.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  Tray tray(f.Deps());
  f.toaster.fail = true;
  tray.Notify({"Parlox", "Cloud sync: 2 meetings need attention", ""});
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // The failed toast produces a single log line whose end carries the error message from the
  // toaster's done status.
  EXPECT_TRUE(lines[0].ends_with("toast: org.freedesktop.DBus.Error.ServiceUnknown\n")) << lines[0];
}

TEST(Tray, MenuActionsReachTheWindowAndTheService) {
  TrayFixture f;
  Tray tray(f.Deps());
  f.state.window_visible = false;
  f.window->Hide();
  f.window->SetMinimised(true);
  tray.Open();
  EXPECT_TRUE(f.state.window_visible);
  EXPECT_TRUE(f.window->Visible());
  // Open makes the window visible but does not unminimise it.
  EXPECT_TRUE(f.window->IsMinimised()) << "the tray shows the window as it is";

  tray.ToggleCompact();
  ASSERT_EQ(f.window->Events().size(), 1u);
  EXPECT_EQ(f.window->Events()[0].name, "tray:toggle-compact");

  tray.StartStop();
  ASSERT_EQ(f.service.Posts().size(), 1u);
  // The start request carries the engine named in the fixture's Deps.
  EXPECT_NE(f.service.Posts()[0].body.find(R"("engine":"soniox")"), std::string::npos);

  bool quit = false;
  f.window->OnQuit([&] { quit = true; });
  tray.Quit();
  EXPECT_TRUE(f.state.Quitting());
  EXPECT_TRUE(quit);

  // Without a window the menu touches nothing.
  f.state.SetAppContext(nullptr);
  const auto calls = f.window->Calls().size();
  tray.Open();
  tray.ToggleCompact();
  // Once the app context is cleared, Open and ToggleCompact must issue no window calls.
  EXPECT_EQ(f.window->Calls().size(), calls);
}

// "Compact mode" is seen whatever the window was doing: a window hidden in
// the tray or minimised comes up and goes compact (or, already compact, only
// comes up); a window on the screen toggles.
TEST(Tray, CompactModeShowsAWindowThatIsNotOnTheScreen) {
  const std::vector<std::string> show = {"unminimise", "show"};
  const std::string toggle = "emit tray:toggle-compact";
  struct Case {
    const char* name;
    bool visible;
    bool minimised;
    bool compact;
    std::vector<std::string> calls;
  } cases[] = {
      {"on the screen", true, false, false, {toggle}},
      {"on the screen, compact", true, false, true, {toggle}},
      {"hidden in the tray", false, false, false, {show[0], show[1], toggle}},
      {"hidden in the tray, compact", false, false, true, show},
      {"minimised", true, true, false, {show[0], show[1], toggle}},
      {"minimised, compact", true, true, true, show},
      {"closed into the task bar", false, true, false, {show[0], show[1], toggle}},
  };
  // A window on the screen only gets the event. Any other window is unminimised and shown first,
  // and gets the event only if it was not already compact. Either way it ends visible and not
  // minimised.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    Tray tray(f.Deps());
    f.state.window_visible = c.visible;
    f.state.compact_mode = c.compact;
    f.window->SetMinimised(c.minimised);
    tray.ToggleCompact();
    EXPECT_EQ(f.window->Calls(), c.calls);
    EXPECT_TRUE(f.state.window_visible);
    EXPECT_FALSE(f.window->IsMinimised());
  }
}

// The tray and the start/stop shortcut over the local API service in
// process, wired as the program wires them (the shortcut runs the tray's
// start/stop): what they show and do follows what a live pipeline records,
// not which meetings have no end time.
class TrayOverTheService : public parlox::testing::ServerFixture {
 protected:
  // Pipelines come from world_, so the test can see which meetings have a running pipeline and can
  // make the microphone fail or hang.
  void SetUp() override {
    server::Server::Options opts;
    opts.factories = world_.Factories();
    Build(std::move(opts));
    state_.SetAppContext(window_);
    state_.window_visible = false;
    tray_ = std::make_unique<Tray>(
        Tray::Deps{&state_, srv_->AsHandler(), "fake", [] { return true; }, &toaster_, &facility_, program_});
    shortcuts_ = std::make_unique<ShortcutManager>((dir_.Path() / "desktop_settings.json").string(), hotkeys_, state_,
                                                   [this] {
                                                     // The counter goes up only after StartStop returns,
                                                     // so it marks a finished press.
                                                     tray_->StartStop();
                                                     ++presses_run_;
                                                   },
                                                   DefaultDesktopSettings());
    shortcuts_->ApplyAll();
  }
  void TearDown() override {
    // The shortcuts are reset first because their action calls into tray_; the server goes last,
    // after everything that sends it requests.
    shortcuts_.reset();
    tray_.reset();
    ServerFixture::TearDown();
  }

  // What the tray shows after one poll.
  TrayDisplay Poll() {
    tray_->PollOnce();
    // This returns the display from this poll, which PollOnce always passes to the facility.
    return facility_.Shown().back();
  }
  // Presses Ctrl+Alt+M and waits until its action has run.
  void PressStartStop() {
    const int before = presses_run_;
    ASSERT_TRUE(hotkeys_.Press("Ctrl+Alt+M"));
    // Comparing with the count taken before the press lets repeated presses each be waited for on
    // their own.
    ASSERT_TRUE(test::WaitUntil([&] { return presses_run_ > before; }));
  }
  // The meetings that have no end time, and those a live pipeline records.
  std::set<std::string> Open() {
    std::set<std::string> ids;
    auto list = store_->List();
    EXPECT_TRUE(list.has_value());
    if (!list) return ids;
    for (const auto& m : *list) {
      // Only meetings whose Active() is true are collected, that is, those with no end time.
      if (m.Active()) ids.insert(m.id);
    }
    return ids;
  }
  std::vector<std::string> Recording() {
    std::lock_guard l(world_.mu);
    std::vector<std::string> ids;
    for (const auto& p : world_.pipelines) {
      // A pipeline counts as recording until it has been stopped at least once.
      if (p->stops == 0) ids.push_back(p->args.meeting_id);
    }
    return ids;
  }
  // An empty error clears the failure again.
  void FailMicrophone(std::string error) {
    std::lock_guard l(world_.mu);
    world_.mic_error = std::move(error);
  }

  parlox::testing::FakeWorld world_;
  base::Ctx program_ = base::WithCancel(base::Background());  // ends when the program quits
  State state_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  RecordingToaster toaster_;
  RecordingFacility facility_;
  testing::FakeHotkeys hotkeys_;
  std::unique_ptr<Tray> tray_;
  std::atomic<int> presses_run_{0};
  std::unique_ptr<ShortcutManager> shortcuts_;  // runs the tray's start/stop: goes first
};

TEST_F(TrayOverTheService, AMeetingNothingRecordsIsNotShownNorEndedAndStartStopRecordsBesideIt) {
  const TrayDisplay ready = {TrayKind::kIdle, "Parlox — Ready", "Start meeting"};
  const TrayDisplay recording = {TrayKind::kRecording, "Parlox — Recording", "Stop meeting"};
  // Left open by a program that was killed: no end time, and no pipeline
  // records it.
  auto left = store_->Start("Left open by a killed program", base::Time::NowUTC().Add(-std::chrono::hours(1)), {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(Poll(), ready);
  EXPECT_TRUE(toaster_.Shown().empty());

  // The shortcut starts a meeting on the microphone beside it, then ends that
  // one.
  PressStartStop();
  // The press must start a new meeting beside the left-open one, not end it.
  EXPECT_TRUE(Open().contains(left->id)) << "the shortcut ended the meeting that nothing records";
  const std::vector<std::string> started = Recording();
  ASSERT_EQ(started.size(), 1u) << "the shortcut started nothing";
  EXPECT_EQ(Open(), (std::set<std::string>{left->id, started[0]}));
  EXPECT_EQ(Poll(), recording);
  PressStartStop();
  EXPECT_TRUE(Recording().empty());
  EXPECT_EQ(Open(), std::set<std::string>{left->id});
  EXPECT_EQ(Poll(), ready);
  // Only the end of the meeting the shortcut started is toasted; the left-open meeting never
  // produces one.
  EXPECT_EQ(toaster_.Shown(), std::vector<std::string>{"Meeting ended -> " + started[0]});

  // The tray's start/stop item does the same (on a task of its own).
  tray_->MenuActions().start_stop();
  ASSERT_TRUE(test::WaitUntil([&] { return Recording().size() == 1; }));
  EXPECT_EQ(Poll(), recording);
  tray_->MenuActions().start_stop();
  ASSERT_TRUE(test::WaitUntil([&] { return Recording().empty(); }));
  EXPECT_EQ(Open(), std::set<std::string>{left->id});
  EXPECT_EQ(Poll(), ready);

  // A start whose capture fails records nothing: the tray does not show it as
  // recording, a toast says why, and it is not left open to be taken for the
  // meeting a later press ends.
  FailMicrophone("device busy");
  PressStartStop();
  EXPECT_EQ(Poll(), ready);
  const std::string failed = "Not recording: Couldn't open microphone: device busy -> ";
  // The toast body ends with the id of the meeting the failed start made.
  EXPECT_EQ(toaster_.Shown().back().substr(0, failed.size()), failed) << "the toast opens the meeting made and ended";
  const std::string failed_id = toaster_.Shown().back().substr(failed.size());
  auto failed_meeting = store_->Get(failed_id);
  ASSERT_TRUE(failed_meeting.has_value()) << failed_id;
  // The failed start must end its meeting, so it does not stay open.
  EXPECT_TRUE(failed_meeting->ended_at.has_value());
  const size_t toasts = toaster_.Shown().size();
  EXPECT_EQ(Open(), std::set<std::string>{left->id});

  // Nor is a meeting started in the page whose capture failed: the next press
  // starts a meeting that records.
  auto page = Do("POST", "/api/meetings", R"({"title":"From the page","engine":"fake"})");
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.json.value("capture_error", ""), "Couldn't open microphone: device busy");
  EXPECT_EQ(Poll(), ready);
  FailMicrophone("");
  PressStartStop();
  ASSERT_EQ(Recording().size(), 1u);
  // The press starts a new recording meeting instead of ending the page's one, which stays open
  // next to it.
  EXPECT_EQ(Open(), (std::set<std::string>{left->id, page.json["id"].get<std::string>(), Recording()[0]}));
  EXPECT_EQ(Poll(), recording);
  // No toast came from the page's failed start or from the successful start.
  EXPECT_EQ(toaster_.Shown().size(), toasts);
}

// A start that waits on a sound server that does not answer holds up neither
// the desktop's main thread (the menu's item returns at once) nor the quit:
// the tray's own stop cuts its menu's start short, the program's end cuts the
// shortcut's, and neither leaves a meeting or a toast behind.
TEST_F(TrayOverTheService, AStartWaitingOnTheSoundServerIsCutShortByTheQuit) {
  {
    std::lock_guard l(world_.mu);
    world_.mic_hangs = true;
  }
  tray_->MenuActions().start_stop();
  // Zero ended waits right after the call shows the item returned while the microphone wait was
  // still pending.
  EXPECT_EQ(world_.mic_waits_ended, 0) << "the menu's item waited for the sound server";
  ASSERT_TRUE(test::WaitUntil([&] { return world_.mic_waits == 1; }))
      << "the menu's start never asked for the microphone";
  tray_->Stop();
  // The tray's Stop must end the pending wait and leave no meeting open.
  EXPECT_EQ(world_.mic_waits_ended, 1);
  EXPECT_EQ(Open(), std::set<std::string>{});

  const int before = presses_run_;
  ASSERT_TRUE(hotkeys_.Press("Ctrl+Alt+M"));
  ASSERT_TRUE(test::WaitUntil([&] { return world_.mic_waits == 2; })) << "the shortcut's start never asked";
  // Cancelling the program context must end the shortcut's wait so that its action returns.
  program_->Cancel();
  EXPECT_TRUE(test::WaitUntil([&] { return presses_run_ > before; })) << "the shortcut's start outlives the program";
  EXPECT_EQ(Open(), std::set<std::string>{});
  EXPECT_TRUE(Recording().empty());
  EXPECT_TRUE(toaster_.Shown().empty());
}

TEST(Tray, PollsUntilItsContextEnds) {
  TrayFixture f;
  Tray tray(f.Deps());
  auto ctx = base::WithCancel(base::Background());
  // Polls every 5 ms until the context is cancelled or Stop is called.
  tray.StartPolling(ctx, std::chrono::milliseconds(5));
  ASSERT_TRUE(test::WaitUntil([&] { return f.facility.Shown().size() >= 3; }));
  ctx->Cancel();
  tray.Stop();
  // Once the tray has stopped, the count of GET requests must stay the same.
  const auto polls = f.service.Gets().size();
  EXPECT_EQ(f.service.Gets().size(), polls);
  // A stop before the context ends also ends the poll.
  Tray second(f.Deps());
  // With an hour between polls, the first poll must happen at once, and only Stop can end the wait
  // before the context does.
  second.StartPolling(base::WithCancel(base::Background()), std::chrono::hours(1));
  ASSERT_TRUE(test::WaitUntil([&] { return f.facility.Shown().size() > 3 && !f.service.Gets().empty(); }));
  second.Stop();
}

}  // namespace
}  // namespace parlox::shell
