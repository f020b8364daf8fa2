/*
 * Tests window placement. TitleBarVisible decides whether a window's top band can be reached
 * inside a work area. Clamp leaves a reachable window where it is and moves a lost one, centred,
 * onto a chosen monitor.
 */
#include "winbounds/winbounds.h"

#include <climits>
#include <vector>

#include <gtest/gtest.h>

namespace parlox::winbounds {
namespace {

constexpr Rect kFullHD = {0, 0, 1920, 1080};

// The cases show that a 40 px band from the window's top must lie fully inside the area
// vertically. A band at y 1040 ends at 1080 and passes, while 1041 or any top above 0 fails. At
// least 100 px of the window's width must also overlap the area: x 1820 leaves 1920 − 1820 = 100
// px and passes, and 1821 leaves 99 and fails. The int-limit cases expect no overflow to change
// the answer.
TEST(TitleBarVisible, NeedsTheWholeTopBandInsideAndEnoughWidthOverTheArea) {
  struct {
    std::string_view name;
    Rect window;
    Rect area;
    bool want;
  } cases[] = {
      {"wholly inside", {100, 100, 800, 600}, kFullHD, true},
      {"at the origin", {0, 0, 800, 600}, kFullHD, true},
      {"mostly off the right edge, 100 px left", {1820, 100, 800, 600}, kFullHD, true},
      {"off the right edge, 99 px left", {1821, 100, 800, 600}, kFullHD, false},
      {"mostly off the left edge, 100 px left", {-700, 100, 800, 600}, kFullHD, true},
      {"off the left edge, 99 px left", {-701, 100, 800, 600}, kFullHD, false},
      {"a window only 99 px wide", {10, 10, 99, 600}, kFullHD, false},
      {"top edge 1 px above the area", {100, -1, 800, 600}, kFullHD, false},
      {"top edge 39 px above the area", {100, -39, 800, 600}, kFullHD, false},
      {"band ending on the bottom edge", {100, 1040, 800, 600}, kFullHD, true},
      {"band 1 px below the bottom edge", {100, 1041, 800, 600}, kFullHD, false},
      {"far away", {5000, 100, 800, 600}, kFullHD, false},
      {"beside the area, touching it", {1920, 0, 800, 600}, kFullHD, false},
      {"area not at the origin", {1950, 60, 800, 600}, {1920, 30, 1280, 1024}, true},
      {"above an area below a top panel", {100, 0, 800, 600}, {0, 27, 1920, 1053}, false},
      {"at the int limits", {INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX}, kFullHD, false},
      {"area at the int limits", {INT_MIN, INT_MIN, 800, 600}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleBarVisible(c.window, c.area), c.want) << c.name;
}

// With no monitors the window is returned unchanged, and a window visible on any monitor stays
// put. A lost window goes to the primary monitor, or the first primary if there are several, or
// the first monitor if none is primary. Its size is cut to the area, then it is centred with
// integer division. For example, 1180×760 on 1920×1080 gives x (1920 − 1180) / 2 = 370 and y (1080
// − 760) / 2 = 160. 801×601 gives 1119 / 2 = 559 and 479 / 2 = 239, which added to the origin
// −1921, −1081 gives −1362, −842.
TEST(Clamp, LeavesAReachableWindowAndBringsALostOneBackOntoThePrimaryMonitor) {
  const std::vector<MonitorArea> single = {{kFullHD, true}};
  const std::vector<MonitorArea> pair = {{{1920, 0, 1280, 1024}, false}, {kFullHD, true}};
  const std::vector<MonitorArea> no_primary = {{{1920, 0, 1280, 1024}, false}, {kFullHD, false}};
  const std::vector<MonitorArea> two_primaries = {{{0, 0, 1000, 700}, true}, {{1000, 0, 1920, 1080}, true}};
  struct {
    std::string_view name;
    Rect in;
    std::vector<MonitorArea> monitors;
    Rect want;
  } cases[] = {
      {"no monitors", {5000, 5000, 800, 600}, {}, {5000, 5000, 800, 600}},
      {"already visible", {100, 100, 1180, 760}, single, {100, 100, 1180, 760}},
      {"X 5000 on one 1920x1080 monitor", {5000, 100, 1180, 760}, single, {370, 160, 1180, 760}},
      {"larger than the work area", {5000, 100, 2500, 1400}, single, {0, 0, 1920, 1080}},
      {"100 px over the edge stays", {1820, 100, 1180, 760}, single, {1820, 100, 1180, 760}},
      {"99 px over the edge moves", {1821, 100, 1180, 760}, single, {370, 160, 1180, 760}},
      {"top edge 39 px above moves", {100, -39, 1180, 760}, single, {370, 160, 1180, 760}},
      {"visible on the second monitor", {2000, 100, 800, 600}, pair, {2000, 100, 800, 600}},
      {"lost between two: to the primary", {-3000, 100, 800, 600}, pair, {560, 240, 800, 600}},
      {"no primary: to the first", {-3000, 100, 800, 600}, no_primary, {2160, 212, 800, 600}},
      {"two primaries: to the first of them", {-3000, 100, 800, 600}, two_primaries, {100, 50, 800, 600}},
      {"odd leftover rounds toward zero", {5000, 0, 801, 601}, single, {559, 239, 801, 601}},
      {"area left of the origin", {5000, 0, 801, 601}, {{{-1921, -1081, 1920, 1080}, true}}, {-1362, -842, 801, 601}},
  };
  for (const auto& c : cases) EXPECT_EQ(Clamp(c.in, c.monitors), c.want) << c.name;
}

}  // namespace
}  // namespace parlox::winbounds
