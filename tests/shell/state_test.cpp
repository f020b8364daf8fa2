/*
 * Checks the shell State helpers ShowMainWindow, ToggleMainWindow, EmitEvent and QuitApp, with and
 * without an app context window. With no window they leave window_visible alone but still record
 * quitting. With a FakeWindow, its Calls and Events logs show the window operations and events in
 * the order issued.
 */
#include "shell/state.h"

#include <gtest/gtest.h>

#include "shell/fake_window.h"

namespace parlox::shell {
namespace {

using testing::FakeWindow;

TEST(ShellState, WindowOperationsDoNothingWithoutAWindow) {
  State state;
  // Starting hidden means any show that wrongly set visibility without a window would show up in
  // the check below.
  state.window_visible = false;
  ShowMainWindow(state);
  ToggleMainWindow(state);
  EmitEvent(state, "app:open-meeting", "ab");
  QuitApp(state);
  // Without a window nothing is recorded as shown; quitting is still remembered.
  EXPECT_FALSE(state.window_visible);
  EXPECT_TRUE(state.Quitting());
}

TEST(ShellState, ShowToggleAndEmitReachTheWindowInOrder) {
  State state;
  auto w = std::make_shared<FakeWindow>();
  state.SetAppContext(w);

  state.window_visible = false;
  ShowMainWindow(state);
  EXPECT_TRUE(state.window_visible);
  // A show always unminimises first, so a minimised window also comes to the screen.
  EXPECT_EQ(w->Calls(), (std::vector<std::string>{"unminimise", "show"}));

  ToggleMainWindow(state);  // visible: hides
  EXPECT_FALSE(state.window_visible);
  ToggleMainWindow(state);  // hidden: shows again
  EXPECT_TRUE(state.window_visible);
  EXPECT_EQ(w->Calls(), (std::vector<std::string>{"unminimise", "show", "hide", "unminimise", "show"}));

  EmitEvent(state, "tray:toggle-compact");
  EmitEvent(state, "app:open-meeting", "ab12");
  auto events = w->Events();
  ASSERT_EQ(events.size(), 2u);
  // An event sent without a payload arrives with a JSON null payload.
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "app:open-meeting");
  EXPECT_EQ(events[1].payload, "ab12");

  QuitApp(state);
  EXPECT_TRUE(state.Quitting());
  EXPECT_EQ(w->Calls().back(), "quit");

  // Clearing the context with nullptr must leave AppContext() empty.
  state.SetAppContext(nullptr);
  EXPECT_EQ(state.AppContext(), nullptr);
}

}  // namespace
}  // namespace parlox::shell
