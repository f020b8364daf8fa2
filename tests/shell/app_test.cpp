#include "shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "meeting/store.h"
#include "server/live_fakes.h"
#include "server/server.h"
#include "shell/fake_framework.h"
#include "shell/log.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::shell {
namespace {

using testing::FakeFramework;

// Records the hooks in the order they run and keeps the Env for the test.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hooks;
  Env* env = nullptr;
  std::vector<Toast> toasts;
  std::atomic<int> hand_overs = 0;               // second starts the program has acted on
  bool has_tray = true;                          // whether the program has a tray part at all (read at start)
  bool tray_shown = true;                        // whether a panel shows the tray
  std::vector<std::chrono::milliseconds> waits;  // how long each wait for a panel was to last
  bool wait_over = false;                        // the test lets the waits run out
  std::function<void()> on_stop;                 // runs in the part's Stop (set before the start)

  void Add(std::string h) {
    std::lock_guard lock(mu);
    hooks.push_back(std::move(h));
  }
  std::vector<std::string> Hooks() {
    std::lock_guard lock(mu);
    return hooks;
  }
  void SetTrayShown(bool shown) {
    std::lock_guard lock(mu);
    tray_shown = shown;
    cv.notify_all();
  }
  void EndWaits() {
    std::lock_guard lock(mu);
    wait_over = true;
    cv.notify_all();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  // The tray part's answer: a wait lasts until a panel shows the tray, the
  // test ends the waits or the program's context ends.
  bool TrayShown(const base::Ctx& ctx, std::chrono::milliseconds within) {
    base::Registration wake = ctx->OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    if (within > std::chrono::milliseconds::zero()) {
      waits.push_back(within);
      cv.notify_all();
      cv.wait(lock, [&] { return tray_shown || wait_over || ctx->Done(); });
    }
    return tray_shown && !ctx->Done();
  }
};

// The shell's log lines from its making to its end.
class LogLines {
 public:
  LogLines() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { SetLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingPart : public Part {
 public:
  explicit RecordingPart(Journal* j) : j_(j) {}
  void Start() override { j_->Add("start"); }
  void WindowStarted(const std::shared_ptr<Window>&) override { j_->Add("window-started"); }
  void BeforeClose(Window&) override { j_->Add("before-close"); }
  void Shutdown() override { j_->Add("shutdown"); }
  void Stop() override {
    j_->Add(j_->env->ctx->Done() ? "stop (context done)" : "stop");
    if (j_->on_stop) j_->on_stop();
  }

 private:
  Journal* j_;
};

class ShellApp : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PARLOX_HOME", home_.Path().c_str(), 1); }
  void TearDown() override {
    // A failed assertion leaves the program running: end it before the next test.
    if (app_.joinable()) {
      fw_->may_start.Notify();
      if (fw_->started.WaitFor()) Quit();
      app_.join();
    }
    ::unsetenv("PARLOX_HOME");
  }

  // Runs the program on a thread of its own with the fake framework.
  void Start(RunOptions opts, bool start_at_once = true) {
    if (opts.version.empty()) opts.version = "1.2.3";
    auto fw = std::make_unique<FakeFramework>(fw_, start_at_once);
    app_ = std::jthread([this, opts = std::move(opts), fw = std::move(fw)]() mutable {
      Platform p;
      p.framework = std::move(fw);
      p.parts.push_back([this](Env& env) -> base::Result<std::unique_ptr<Part>> {
        journal_.env = &env;
        // The program answers a second start before it acts on it; counting what it acted on
        // lets a test wait for that.
        env.hand_over = [this, act = env.hand_over](const std::vector<std::string>& args) {
          act(args);
          ++journal_.hand_overs;
        };
        env.notify = [this](const Toast& t) {
          std::lock_guard lock(journal_.mu);
          journal_.toasts.push_back(t);
        };
        if (journal_.has_tray) {
          env.tray_shown = [this](const base::Ctx& ctx, std::chrono::milliseconds within) {
            return journal_.TrayShown(ctx, within);
          };
        }
        return std::make_unique<RecordingPart>(&journal_);
      });
      result_ = shell::Run(opts, std::move(p));
    });
  }

  void Quit() { QuitApp(*journal_.env->state); }

  // Starts a meeting through the running program's service, recorded by the
  // world's fake engine and sources; gives its id (empty after a failed assertion).
  std::string StartLiveMeeting(parlox::testing::FakeWorld& world) {
    Env& env = *journal_.env;
    auto fakes = world.Factories();
    env.server->MutableFactories().new_engine = fakes.new_engine;
    env.server->MutableFactories().new_source = fakes.new_source;
    env.server->MutableFactories().start_pipeline = fakes.start_pipeline;
    auto started = httpd::Call(env.Handler(), "POST", "/api/meetings", R"({"title":"Live","engine":"fake"})");
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return "";
    return base::ParseJSON(started.body).value()["id"].get<std::string>();
  }

  test::TempDir home_{"shell-home"};
  std::shared_ptr<FakeFramework::Shared> fw_ = std::make_shared<FakeFramework::Shared>();
  Journal journal_;
  base::Status result_;
  std::jthread app_;
};

TEST_F(ShellApp, ClosingHidesAndOnlyQuitEndsTheProgram) {
  Start({});
  ASSERT_TRUE(fw_->started.WaitFor());
  State& state = *journal_.env->state;
  EXPECT_TRUE(state.window_visible);
  EXPECT_EQ(fw_->opts.title, "Parlox");
  EXPECT_EQ(fw_->opts.width, 1180);
  EXPECT_EQ(fw_->opts.height, 760);
  EXPECT_FALSE(fw_->opts.start_hidden);
  EXPECT_EQ(fw_->opts.data_dir, (home_ / "webview").string());

  fw_->Close();  // the user closes the window: it goes to the tray
  ASSERT_TRUE(test::WaitUntil([&] { return !state.window_visible; }));
  EXPECT_FALSE(fw_->ended.Notified());
  EXPECT_EQ(fw_->window->Calls(), (std::vector<std::string>{"hide"}));

  Quit();
  ASSERT_TRUE(fw_->ended.WaitFor());
  app_.join();
  ASSERT_TRUE(result_) << result_.error().Message();
  EXPECT_EQ(fw_->CloseAnswers(), (std::vector<bool>{true, false}));
  EXPECT_EQ(journal_.Hooks(), (std::vector<std::string>{"start", "window-started", "before-close", "before-close",
                                                        "shutdown", "stop (context done)"}));
  // The instance lock is released with the program.
  EXPECT_FALSE(std::filesystem::exists(home_ / "parlox.sock"));
}

// Where no tray would bring the window back, closing quits as the tray's Quit
// does, unless a meeting is being recorded: that one goes on with the window
// minimised in the task bar. Either way the closed window is no longer shown
// (the tray's changes give toasts) until the desktop brings it back.
TEST_F(ShellApp, ClosingWithoutAShownTrayQuitsUnlessAMeetingRecordsAskingAtEachClose) {
  for (const bool has_tray : {true, false}) {
    SCOPED_TRACE(has_tray ? "a tray part" : "no tray part");
    fw_ = std::make_shared<FakeFramework::Shared>();
    journal_.has_tray = has_tray;
    journal_.SetTrayShown(false);
    {
      std::lock_guard lock(journal_.mu);
      journal_.hooks.clear();
    }
    parlox::testing::FakeWorld world;
    Start({});
    ASSERT_TRUE(fw_->started.WaitFor());
    Env& env = *journal_.env;
    State& state = *env.state;
    const std::string id = StartLiveMeeting(world);
    ASSERT_FALSE(id.empty());
    struct Case {
      const char* name;
      bool tray_shown;
      bool meeting_ends;  // before this close
      const char* call;
    } cases[] = {
        {"no panel shows the tray, a meeting records", false, false, "minimise"},
        {"a panel came", true, false, has_tray ? "hide" : "minimise"},
        {"the panel went again", false, false, "minimise"},
        {"a panel shows the tray, the meeting ended", true, true, has_tray ? "hide" : nullptr},
        {"no panel, no meeting", false, false, nullptr},
    };
    std::vector<std::string> hooks = {"start", "window-started"};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      hooks.push_back("before-close");
      if (c.meeting_ends) {
        ASSERT_EQ(httpd::Call(env.Handler(), "POST", "/api/meetings/" + id + "/end").status, 200);
      }
      journal_.SetTrayShown(c.tray_shown);
      fw_->Restore();  // the user brought the window back from the task bar
      EXPECT_TRUE(state.window_visible);
      const size_t answers = fw_->CloseAnswers().size();
      const size_t before = fw_->window->Calls().size();
      fw_->Close();
      ASSERT_TRUE(test::WaitUntil([&] { return fw_->CloseAnswers().size() > answers; }));
      if (c.call == nullptr) {
        EXPECT_EQ(fw_->CloseAnswers().back(), false) << "the close quits";
        EXPECT_EQ(fw_->window->Calls().size(), before);
        break;
      }
      EXPECT_EQ(fw_->CloseAnswers().back(), true) << "the program runs on";
      ASSERT_EQ(fw_->window->Calls().size(), before + 1);
      EXPECT_EQ(fw_->window->Calls().back(), c.call);
      EXPECT_FALSE(state.window_visible) << "closed, the window is not shown";
    }
    ASSERT_TRUE(fw_->ended.WaitFor());
    app_.join();
    ASSERT_TRUE(result_) << result_.error().Message();
    // The quitting close ends the program as the tray's Quit does.
    hooks.insert(hooks.end(), {"shutdown", "stop (context done)"});
    EXPECT_EQ(journal_.Hooks(), hooks);
    EXPECT_EQ(world.pipelines[0]->stops, 1) << "ended by the page's request";
  }
}

TEST_F(ShellApp, AnApplicationDirectoryThatCannotBeMadeIsTheMeetingsDirectorysFailure) {
  test::WriteFile(home_ / "file", "");
  struct Case {
    std::string home;
    std::string blocked;  // the path that is no directory
  } cases[] = {
      {(home_ / "file" / "parlox").string(), (home_ / "file").string()},
      {(home_ / "file").string(), (home_ / "file").string()},
  };
  for (const auto& c : cases) {
    ::setenv("PARLOX_HOME", c.home.c_str(), 1);
    auto st = shell::Run({.version = "1.2.3"}, Platform{});
    ASSERT_FALSE(st) << c.home;
    EXPECT_EQ(st.error().Message(), "create meetings dir: mkdir " + c.blocked + ": Not a directory") << c.home;
  }
}

// A log-in start waits hidden in the tray. A panel may come a while after the
// log-in: the start waits for one, and only where none came shows the window
// minimised in the task bar. The window is not shown either way (the tray's
// changes give toasts) until the user brings it up. Other starts show it.
TEST_F(ShellApp, AutostartWaitsHiddenForATrayElseShowsTheWindowMinimised) {
  constexpr std::chrono::milliseconds kWait{4321};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool has_tray;
    bool tray_shown;                     // at the start
    std::function<void(State&)> during;  // while the start waits
    std::vector<std::string> calls;      // asked of the window as it starts
    bool visible;
  } cases[] = {
      {"log-in start, a panel shows the tray", {"--x", "--autostart"}, true, true, nullptr, {}, false},
      {"log-in start, a panel comes while it waits",
       {"--autostart"},
       true,
       false,
       [&](State&) { journal_.SetTrayShown(true); },
       {},
       false},
      {"log-in start, no panel comes",
       {"--autostart"},
       true,
       false,
       [&](State&) { journal_.EndWaits(); },
       {"show-minimised"},
       false},
      {"log-in start, the user opens the window while it waits",
       {"--autostart"},
       true,
       false,
       [&](State& state) {
         ShowMainWindow(state);
         journal_.EndWaits();
       },
       {"unminimise", "show"},
       true},
      {"log-in start, no tray part", {"--autostart"}, false, false, nullptr, {"show-minimised"}, false},
      {"an ordinary start without a tray", {}, false, false, nullptr, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw_ = std::make_shared<FakeFramework::Shared>();
    {
      std::lock_guard lock(journal_.mu);
      journal_.has_tray = c.has_tray;
      journal_.tray_shown = c.tray_shown;
      journal_.waits.clear();
      journal_.wait_over = false;
    }
    Start({.args = c.args, .tray_wait = kWait});
    ASSERT_TRUE(fw_->started.WaitFor());
    const bool autostart = !c.args.empty();
    EXPECT_EQ(fw_->opts.start_hidden, autostart);
    EXPECT_EQ(journal_.env->autostart, autostart);
    State& state = *journal_.env->state;
    if (autostart && c.has_tray) {
      ASSERT_TRUE(test::WaitUntil([&] { return !journal_.Waits().empty(); }));
      EXPECT_EQ(journal_.Waits(), std::vector<std::chrono::milliseconds>{kWait});
    }
    if (c.during) c.during(state);
    ASSERT_TRUE(test::WaitUntil([&] { return fw_->window->Calls().size() >= c.calls.size(); }));
    EXPECT_EQ(state.window_visible, c.visible);
    Quit();
    ASSERT_TRUE(fw_->ended.WaitFor());
    app_.join();
    ASSERT_TRUE(result_) << result_.error().Message();
    std::vector<std::string> calls = c.calls;
    calls.push_back("quit");
    EXPECT_EQ(fw_->window->Calls(), calls) << "nothing more once the start has settled";
  }
}

// A quit can take a while (a live meeting's last writes, a service that is
// slow to let go): a start meanwhile must not hand its link to the program on
// its way out, which would drop it and leave the user with nothing.
TEST_F(ShellApp, AStartDuringAQuitWaitsForItAndOpensTheWindow) {
  LogLines log;
  const auto logged_wait = [&] {
    for (const auto& l : log.Lines()) {
      if (l.find("another Parlox is quitting: this start waits for it to end") != std::string::npos) return true;
    }
    return false;
  };
  test::Notification stopping;
  test::Notification may_stop;
  journal_.on_stop = [&] {
    stopping.Notify();
    may_stop.WaitFor();
  };
  Start({});
  ASSERT_TRUE(fw_->started.WaitFor());
  Quit();
  ASSERT_TRUE(stopping.WaitFor());  // the window has gone, the program is still ending

  auto second_fw = std::make_shared<FakeFramework::Shared>();
  std::atomic<bool> second_ended = false;
  base::Status second_result;
  std::jthread second([&] {
    Platform p;
    p.framework = std::make_unique<FakeFramework>(second_fw);
    second_result = shell::Run({.args = {"parlox://meeting/ab12"}, .version = "1.2.3"}, std::move(p));
    second_ended = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return second_ended || logged_wait(); }));
  EXPECT_FALSE(second_ended) << "the second start ended while the first was quitting: "
                             << (second_result ? "handed over" : second_result.error().Message());
  may_stop.Notify();
  app_.join();
  ASSERT_TRUE(result_) << result_.error().Message();

  // Once the first has gone, the second start is the program: its window opens with the link.
  ASSERT_TRUE(second_fw->started.WaitFor());
  ASSERT_TRUE(second_fw->Call("ReadyForEvents"));
  ASSERT_TRUE(test::WaitUntil([&] { return !second_fw->window->Events().empty(); }));
  EXPECT_EQ(second_fw->window->Events().at(0).name, "app:open-meeting");
  EXPECT_EQ(second_fw->window->Events().at(0).payload, "ab12");
  second_fw->Close();  // no tray: closing quits
  second.join();
  EXPECT_TRUE(second_result) << second_result.error().Message();
}

TEST_F(ShellApp, FirstStartLinkWaitsForTheReadyPage) {
  Start({.args = {"parlox://meeting/ABCdef01"}});
  ASSERT_TRUE(fw_->started.WaitFor());
  EXPECT_TRUE(fw_->window->Events().empty());
  ASSERT_TRUE(fw_->Call("ReadyForEvents"));
  ASSERT_TRUE(test::WaitUntil([&] { return !fw_->window->Events().empty(); }));
  auto events = fw_->window->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app:open-meeting");
  EXPECT_EQ(events[0].payload, "abcdef01");  // the meetings' own case
  Quit();
}

TEST_F(ShellApp, FirstStartLinkIsDroppedWithOneLogLineWhenThePageNeverGetsReady) {
  LogLines log;
  Start({.args = {"parlox://meeting/ab12"}, .launch_wait = std::chrono::milliseconds(200)});
  ASSERT_TRUE(fw_->started.WaitFor());
  ASSERT_TRUE(test::WaitUntil([&] { return !log.Lines().empty(); }));
  ASSERT_TRUE(fw_->Call("ReadyForEvents"));  // too late: the link is gone
  Quit();
  app_.join();
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(::testing::EndsWith(
                               "launch uri: frontend not ready within 200 ms, dropping meeting ab12\n")));
  EXPECT_TRUE(fw_->window->Events().empty());
}

TEST_F(ShellApp, SecondStartHandsOverAndBuildsNothing) {
  Start({});
  ASSERT_TRUE(fw_->started.WaitFor());
  journal_.env->state->window_visible = false;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{"parlox://meeting/AB12/"}, {"emit app:open-meeting", "unminimise", "show"}},
      {{}, {"unminimise", "show"}},
      {{"parlox://meeting/xyz"}, {"unminimise", "show"}},
  };
  for (const auto& c : cases) {
    const size_t before = fw_->window->Calls().size();
    Platform second;  // never used: the second start ends before the window
    auto st = shell::Run({.args = c.args, .version = "1.2.3"}, std::move(second));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(test::WaitUntil([&] { return fw_->window->Calls().size() >= before + c.calls.size(); }));
    auto calls = fw_->window->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls);
    EXPECT_TRUE(journal_.env->state->window_visible);
  }
  EXPECT_EQ(fw_->window->Events().at(0).payload, "ab12");
  Quit();
}

TEST_F(ShellApp, SecondStartBeforeTheWindowIsIgnored) {
  Start({}, /*start_at_once=*/false);
  // Hand-overs reach the program once its parts have started.
  ASSERT_TRUE(test::WaitUntil([&] { return !journal_.Hooks().empty(); }));
  EXPECT_EQ(journal_.Hooks(), (std::vector<std::string>{"start"}));
  auto st = shell::Run({.args = {"parlox://meeting/ab"}, .version = "1.2.3"}, Platform{});
  ASSERT_TRUE(st) << st.error().Message();
  // The window may start only once the program has acted on the second start.
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.hand_overs == 1; }));
  fw_->may_start.Notify();
  ASSERT_TRUE(fw_->started.WaitFor());
  ASSERT_TRUE(fw_->Call("ReadyForEvents"));
  Quit();
  app_.join();
  EXPECT_TRUE(fw_->window->Events().empty());
  EXPECT_EQ(fw_->window->Calls(), (std::vector<std::string>{"quit"}));
}

TEST_F(ShellApp, ShellBridgeMethods) {
  Start({});
  ASSERT_TRUE(fw_->started.WaitFor());
  const Env& env = *journal_.env;
  EXPECT_EQ(env.bridge->Names(),
            (std::vector<std::string>{"CompactTransparentSupported", "NotifyCloudSyncConflict", "ReadyForEvents",
                                      "SaveExport", "SetCompactMode", "SetCompactTransparent"}));

  EXPECT_EQ(*fw_->Call("CompactTransparentSupported"), false);
  ASSERT_TRUE(fw_->Call("SetCompactTransparent", {true}));
  ASSERT_TRUE(fw_->Call("SetCompactMode", {true}));
  EXPECT_TRUE(env.state->compact_mode);
  ASSERT_TRUE(fw_->Call("SetCompactMode", {false}));
  EXPECT_FALSE(env.state->compact_mode);
  EXPECT_EQ(fw_->Call("SetCompactMode", {"yes"}).error().Message(), "argument 1: want a boolean");

  for (int count : {1, 3, 0, -2}) ASSERT_TRUE(fw_->Call("NotifyCloudSyncConflict", {count}));
  ASSERT_EQ(journal_.toasts.size(), 2u);
  EXPECT_EQ(journal_.toasts[0].title, "Parlox");
  EXPECT_EQ(journal_.toasts[0].body, "Cloud sync: 1 meeting need attention");
  EXPECT_EQ(journal_.toasts[1].body, "Cloud sync: 3 meetings need attention");
  EXPECT_EQ(journal_.toasts[1].meeting_id, "");

  // SaveExport through the window's dialog: an unknown meeting fails before it opens.
  auto missing = fw_->Call("SaveExport", {"ffff", "md", "en"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("meeting not found"));
  EXPECT_TRUE(fw_->window->Dialogs().empty());

  auto store = meeting::NewStore((home_ / "meetings").string());
  ASSERT_TRUE(store);
  auto m = (*store)->Start("Weekly", base::Time::FromCivil(2026, 3, 5, 14, 0, 0, 0, 0), {});
  ASSERT_TRUE(m);
  fw_->window->AnswerDialog((home_ / "notes.txt").string());
  auto saved = fw_->Call("SaveExport", {m->id, "md", "en"});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, (home_ / "notes.txt.md").string());
  ASSERT_EQ(fw_->window->Dialogs().size(), 1u);
  EXPECT_EQ(fw_->window->Dialogs()[0].filter_name, "Markdown");
  EXPECT_EQ(fw_->window->Dialogs()[0].filter_pattern, "*.md");
  EXPECT_THAT(test::ReadFile(home_ / "notes.txt.md"), ::testing::HasSubstr("Weekly"));
  Quit();
}

TEST_F(ShellApp, QuittingWhileRecordingClosesTheRecordingWhole) {
  parlox::testing::FakeWorld world;
  Start({});
  ASSERT_TRUE(fw_->started.WaitFor());
  ASSERT_FALSE(StartLiveMeeting(world).empty());
  ASSERT_EQ(world.pipelines.size(), 1u);
  EXPECT_EQ(world.pipelines[0]->stops, 0);

  Quit();
  app_.join();
  ASSERT_TRUE(result_);
  // The service stopped the live pipeline after the window's loop (its files
  // closed whole); the meeting keeps no end time and counts as running.
  EXPECT_EQ(world.pipelines[0]->stops, 1);
  auto store = meeting::NewStore((home_ / "meetings").string());
  ASSERT_TRUE(store);
  auto list = (*store)->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].ended_at.has_value());
}

}  // namespace
}  // namespace parlox::shell
