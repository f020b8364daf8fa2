/*
 * Tests AddLiveGap, which keeps a meeting's list of live gaps, through the lists it leaves behind.
 * The table test adds stretches one at a time, renders the result with Show and compares it to a
 * string. It also checks that no two stretches overlap when the default bound applies. The second
 * test adds 1000 stretches and checks that the list keeps the bound, stays in order and keeps the
 * two ends of the meeting.
 */
#include "pipeline/live_gaps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

namespace parlox::pipeline {
namespace {

using namespace std::chrono_literals;
using meeting::LiveGap;

// A stretch from `from` to `to` seconds into a meeting.
LiveGap G(double from, double to, std::string cause, std::string error = "") {
  // G and Show share this instant, so an offset goes in and comes back out unchanged: G(12.5, 13,
  // ...) stores start plus 12.5e9 ns, and Show prints "12.5".
  const base::Time start = base::Time::FromCivil(2024, 5, 1, 9, 0, 0, 0, 0);
  // Seconds become whole nanoseconds by truncation, which is exact for the halves and tenths the
  // cases use.
  auto at = [&](double s) { return start.Add(std::chrono::nanoseconds(int64_t(s * 1e9))); };
  return LiveGap{at(from), at(to), std::move(cause), std::move(error)};
}

std::string Show(const std::vector<LiveGap>& gaps) {
  const base::Time start = base::Time::FromCivil(2024, 5, 1, 9, 0, 0, 0, 0);
  std::string out;
  for (const auto& g : gaps) {
    // Prints each offset in seconds and puts the error after a space only when it is not empty,
    // e.g. "[10-18 failed whisper server: status 500]" but "[15-16 behind]".
    out += fmt::format("[{}-{} {}{}{}]", double(g.from.Sub(start).count()) / 1e9, double(g.to.Sub(start).count()) / 1e9,
                       g.cause, g.error.empty() ? "" : " ", g.error);
  }
  return out;
}

// Stretches added one after another give the list the meeting records.
TEST(LiveGapsTest, NeighboursOfOneCauseJoinOthersKeepTheirPartAndTheListStaysBounded) {
  struct Case {
    const char* name;
    std::vector<LiveGap> added;
    // Cases that set a smaller bound, 3 or 2, make the list merge past it.
    size_t max = kMaxLiveGaps;
    std::string want;
  } cases[] = {
      {"touching stretches of one cause are one, with the first reason",
       {G(10, 14, "failed", "whisper server: status 500"),
        G(14, 18, "failed", "whisper server: no answer within 10 s")},
       kMaxLiveGaps,
       "[10-18 failed whisper server: status 500]"},
      {"under a second apart they join; further apart they stay two",
       {G(10, 12, "behind"), G(12.5, 13, "behind"), G(15, 16, "behind")},
       kMaxLiveGaps,
       "[10-13 behind][15-16 behind]"},
      {"a stretch that comes late goes in its place",
       {G(30, 31, "failed"), G(5, 6, "behind"), G(20, 21, "ended")},
       kMaxLiveGaps,
       "[5-6 behind][20-21 ended][30-31 failed]"},
      {"another cause keeps what it covers at either end",
       {G(10, 20, "behind"), G(0, 12, "ended"), G(18, 25, "ended")},
       kMaxLiveGaps,
       "[0-10 ended][10-20 behind][20-25 ended]"},
      {"a stretch another cause covers whole adds nothing",
       {G(10, 20, "behind"), G(12, 15, "ended")},
       kMaxLiveGaps,
       "[10-20 behind]"},
      {"a stretch of no length adds nothing", {G(10, 10, "failed"), G(12, 11, "failed")}, kMaxLiveGaps, ""},
      {"a stretch of another cause inside a new one keeps its part: the new one goes around it",
       {G(12, 13, "behind"), G(10, 20, "failed", "whisper server: no answer within 30 s")},
       kMaxLiveGaps,
       "[10-12 failed whisper server: no answer within 30 s][12-13 behind]"
       "[13-20 failed whisper server: no answer within 30 s]"},
      {"stretches of one cause never join over a stretch of another cause between them",
       {G(0, 10, "failed", "a"), G(10, 10.5, "behind"), G(10.5, 20, "failed", "b")},
       kMaxLiveGaps,
       "[0-10 failed a][10-10.5 behind][10.5-20 failed b]"},
      {"a sleep between stretches of one cause is a moment, not audio: they still join",
       {G(0, 10, "failed", "a"), G(10.2, 10.2, "asleep", "60s"), G(10.5, 20, "failed", "b")},
       kMaxLiveGaps,
       "[0-20 failed a][10.2-10.2 asleep 60s]"},
      {"past the bound the closest pair of one cause joins",
       {G(0, 1, "failed", "a"), G(10, 11, "behind"), G(20, 21, "failed", "b"), G(23, 24, "failed", "c")},
       3,
       "[0-1 failed a][10-11 behind][20-24 failed b]"},
      {"past the bound with no pair of one cause, the closest pair takes the longer one's cause",
       {G(0, 1, "failed"), G(10, 11, "behind"), G(13, 17, "ended")},
       2,
       "[0-1 failed][10-17 ended]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LiveGap> gaps;
    for (const auto& g : c.added) {
      // Marks of no length go in as the pipeline puts them: in their place.
      if (!g.to.After(g.from) && !g.to.Before(g.from) && g.cause == "asleep") {
        gaps.insert(std::upper_bound(gaps.begin(), gaps.end(), g,
                                     [](const LiveGap& a, const LiveGap& b) { return a.from.Before(b.from); }),
                    g);
        continue;
      }
      AddLiveGap(gaps, g, c.max);
    }
    // Only the stretches with length are checked for overlap. A mark such as 10.2 asleep
    // legitimately lies inside [0-20]. Marks inside a stretch are not compared.
    if (c.max == kMaxLiveGaps) {
      // Each moment is told once.
      std::vector<LiveGap> stretches;
      for (const auto& g : gaps)
        if (g.to.After(g.from)) stretches.push_back(g);
      for (size_t i = 1; i < stretches.size(); ++i)
        EXPECT_FALSE(stretches[i].from.Before(stretches[i - 1].to)) << Show(gaps);
    }
    EXPECT_EQ(Show(gaps), c.want);
  }
}

// However many stretches come, the list holds no more than the bound.
TEST(LiveGapsTest, AMeetingOfManyStretchesKeepsABoundedList) {
  std::vector<LiveGap> gaps;
  // Each stretch is 2 s long and starts 10 s after the previous one, with every third one
  // "behind", so 1000 adds go far past kMaxLiveGaps and force merges.
  for (int i = 0; i < 1000; ++i) AddLiveGap(gaps, G(i * 10.0, i * 10.0 + 2, i % 3 ? "failed" : "behind"));
  EXPECT_EQ(gaps.size(), kMaxLiveGaps);
  // The check is strictly before: after merging, no two stretches even touch.
  for (size_t i = 1; i < gaps.size(); ++i) EXPECT_TRUE(gaps[i - 1].to.Before(gaps[i].from)) << i;
  EXPECT_EQ(Show({gaps.front()}).substr(0, 3), "[0-");
  // 9992 is the end of the last stretch, 999 * 10 + 2. Merging must keep it as the end of the
  // list.
  EXPECT_TRUE(gaps.back().to == G(0, 9992, "").to);
}

}  // namespace
}  // namespace parlox::pipeline
