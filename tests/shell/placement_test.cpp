#include "shell/placement.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/fake_window.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;

// A window whose reported frame sits (dx, dy) away from where it was asked to
// move, as with a decorated window in some coordinate conventions.
class OffsetWindow : public FakeWindow {
 public:
  OffsetWindow(int dx, int dy) : dx_(dx), dy_(dy) {}
  Point Position() override {
    const Point p = FakeWindow::Position();
    return {p.x + dx_, p.y + dy_};
  }

 private:
  int dx_, dy_;
};

const std::vector<winbounds::MonitorArea> kOneMonitor = {{{0, 0, 1920, 1080}, true}};

TEST(PlacementTracker, RestoresTheSavedPlacementBroughtBackOntoAMonitor) {
  struct {
    std::string_view name;
    std::string_view file;
    std::vector<winbounds::MonitorArea> monitors;
    std::vector<std::string> calls;
    Point position;  // where the frame ends up
    Extent size;
    bool maximised;
  } cases[] = {
      {"no file", "", kOneMonitor, {}, {0, 0}, {1180, 760}, false},
      {"on screen",
       R"({"normal":{"X":100,"Y":50,"W":1000,"H":700},"maximized":false})",
       kOneMonitor,
       {"set-size", "set-position", "set-position"},
       {100, 50},
       {1000, 700},
       false},
      {"maximised after its rectangle",
       R"({"normal":{"X":100,"Y":50,"W":1000,"H":700},"maximized":true})",
       kOneMonitor,
       {"set-size", "set-position", "set-position", "maximise"},
       {100, 50},
       {1000, 700},
       true},
      {"off screen at X 5000",
       R"({"normal":{"X":5000,"Y":100,"W":1180,"H":760},"maximized":false})",
       kOneMonitor,
       {"set-size", "set-position", "set-position"},
       {370, 160},
       {1180, 760},
       false},
      {"larger than the monitor",
       R"({"normal":{"X":5000,"Y":100,"W":2500,"H":1400},"maximized":false})",
       kOneMonitor,
       {"set-size", "set-position", "set-position"},
       {0, 0},
       {1920, 1080},
       false},
      {"no monitors reported",
       R"({"normal":{"X":5000,"Y":100,"W":1180,"H":760},"maximized":false})",
       {},
       {"set-size", "set-position", "set-position"},
       {5000, 100},
       {1180, 760},
       false},
      {"too narrow: only the flag",
       R"({"normal":{"X":10,"Y":10,"W":399,"H":800},"maximized":true})",
       kOneMonitor,
       {"maximise"},
       {0, 0},
       {1180, 760},
       true},
      {"too low",
       R"({"normal":{"X":10,"Y":10,"W":800,"H":299},"maximized":false})",
       kOneMonitor,
       {},
       {0, 0},
       {1180, 760},
       false},
      {"smallest usable",
       R"({"normal":{"X":10,"Y":10,"W":400,"H":300},"maximized":false})",
       kOneMonitor,
       {"set-size", "set-position", "set-position"},
       {10, 10},
       {400, 300},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp("placement");
    const fs::path path = tmp / "window_state.json";
    if (!c.file.empty()) test::WriteFile(path, c.file);
    State state;
    PlacementTracker tracker(path.string(), state, [&] { return c.monitors; });
    OffsetWindow window(7, 31);
    // The fake starts with its frame at the offset, like a fresh window at (0, 0).
    tracker.Restore(window);
    EXPECT_EQ(window.Calls(), c.calls);
    if (!c.calls.empty() && c.calls[0] == "set-size") {
      EXPECT_EQ(window.Position().x, c.position.x);
      EXPECT_EQ(window.Position().y, c.position.y);
    }
    EXPECT_EQ(window.Size().w, c.size.w);
    EXPECT_EQ(window.Size().h, c.size.h);
    EXPECT_EQ(window.IsMaximised(), c.maximised);
    EXPECT_EQ(test::ReadFile(path), c.file) << "restoring writes nothing";
  }
}

TEST(PlacementTracker, SavesOnlyAChangedNormalPlacement) {
  test::TempDir tmp("placement");
  const fs::path path = tmp / "window_state.json";
  State state;
  PlacementTracker tracker(path.string(), state, [] { return kOneMonitor; });
  FakeWindow window;
  window.SetPosition(100, 50);
  window.SetSize(1000, 700);

  tracker.SaveIfChanged(window);
  EXPECT_EQ(test::ReadFile(path),
            "{\n  \"normal\": {\n    \"X\": 100,\n    \"Y\": 50,\n    \"W\": 1000,\n    \"H\": 700\n  },\n"
            "  \"maximized\": false\n}");

  // Unchanged: the file is not written again.
  fs::remove(path);
  tracker.SaveIfChanged(window);
  EXPECT_FALSE(fs::exists(path));

  // Maximised: the flag with the previous normal rectangle, whatever the window's size now.
  window.Maximise();
  window.SetSize(1920, 1080);
  tracker.SaveIfChanged(window);
  EXPECT_EQ(*LoadWindowState(path.string()), (WindowState{winbounds::Rect{100, 50, 1000, 700}, true}));

  // Minimised, hidden or compact: nothing, whatever moved (a hidden window
  // reports a place it is not at).
  const WindowState kept = tracker.Last();
  fs::remove(path);
  window.SetMinimised(true);
  window.SetPosition(-30000, -30000);
  tracker.SaveIfChanged(window);
  window.SetMinimised(false);
  FakeWindow hidden;
  hidden.Hide();
  tracker.SaveIfChanged(hidden);
  state.compact_mode = true;
  FakeWindow compact;
  compact.SetSize(360, 120);
  tracker.SaveIfChanged(compact);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(tracker.Last(), kept);

  // The compact size before the page has said it is compact, or after it
  // has said it no longer is: smaller than any window the next start would
  // restore, it is not taken for the normal one.
  state.compact_mode = false;
  FakeWindow shrunk;
  shrunk.SetPosition(20, 30);
  shrunk.SetSize(480, 260);
  tracker.SaveIfChanged(shrunk);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(tracker.Last(), kept);

  // Leaving compact mode: the next save takes the placement the window then has.
  state.compact_mode = false;
  FakeWindow normal;
  normal.SetPosition(20, 30);
  normal.SetSize(800, 600);
  tracker.SaveIfChanged(normal);
  EXPECT_EQ(*LoadWindowState(path.string()), (WindowState{winbounds::Rect{20, 30, 800, 600}, false}));
}

TEST(PlacementTracker, AFailedWriteIsNotRetriedUntilThePlacementChanges) {
  test::TempDir tmp("placement");
  const fs::path path = tmp / "window_state.json";
  State state;
  PlacementTracker tracker(path.string(), state, {});
  fs::create_directories(path);  // blocks the file
  FakeWindow window;
  window.SetPosition(1, 2);
  tracker.SaveIfChanged(window);
  fs::remove(path);
  tracker.SaveIfChanged(window);
  EXPECT_FALSE(fs::exists(path));
  window.SetPosition(3, 4);
  tracker.SaveIfChanged(window);
  EXPECT_EQ(LoadWindowState(path.string())->normal, (winbounds::Rect{3, 4, 1180, 760}));
}

TEST(PlacementTracker, StartsFromTheFileAndWritesNothingForAWindowLeftAlone) {
  test::TempDir tmp("placement");
  const fs::path path = tmp / "window_state.json";
  const std::string saved = R"({"normal":{"X":100,"Y":50,"W":1000,"H":700},"maximized":false})";
  test::WriteFile(path, saved);
  State state;
  PlacementTracker tracker(path.string(), state, [] { return kOneMonitor; });
  auto window = std::make_shared<FakeWindow>();
  tracker.Restore(*window);
  state.SetAppContext(window);
  for (int i = 0; i < 3; ++i) tracker.Tick();
  EXPECT_EQ(test::ReadFile(path), saved);
}

TEST(PlacementTracker, PollsTheLiveWindowUntilItsContextEnds) {
  test::TempDir tmp("placement");
  const fs::path path = tmp / "window_state.json";
  State state;
  PlacementTracker tracker(path.string(), state, {});
  // Without a window, and with one whose life ended, a tick saves nothing.
  tracker.Tick();
  auto ended = std::make_shared<FakeWindow>();
  ended->SetPosition(5, 5);
  ended->End();
  state.SetAppContext(ended);
  tracker.Tick();
  EXPECT_FALSE(fs::exists(path));

  auto ctx = base::WithCancel(base::Background());
  tracker.StartPolling(ctx, std::chrono::milliseconds(5));
  auto window = std::make_shared<FakeWindow>();
  window->SetPosition(10, 20);
  state.SetAppContext(window);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(path); }));
  EXPECT_EQ(LoadWindowState(path.string())->normal, (winbounds::Rect{10, 20, 1180, 760}));
  window->SetPosition(30, 40);
  ASSERT_TRUE(test::WaitUntil([&] { return tracker.Last().normal == winbounds::Rect{30, 40, 1180, 760}; }));
  ctx->Cancel();
  tracker.Stop();
}

}  // namespace
}  // namespace parlox::shell
