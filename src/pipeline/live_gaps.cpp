#include "pipeline/live_gaps.h"

#include <algorithm>

namespace parlox::pipeline {
namespace {

using meeting::LiveGap;

// a and b as one stretch: from the earlier start to the later end.
LiveGap Joined(const LiveGap& a, const LiveGap& b) {
  LiveGap out = a;
  if (b.from.Before(out.from)) out.from = b.from;
  if (b.to.After(out.to)) out.to = b.to;
  if (out.error.empty()) out.error = b.error;
  return out;
}

}  // namespace

void AddLiveGap(std::vector<LiveGap>& gaps, LiveGap gap, size_t max) {
  if (!gap.to.After(gap.from)) return;
  // Another cause keeps what it covers at either end of the new stretch.
  for (const auto& g : gaps) {
    if (g.cause == gap.cause || !g.to.After(gap.from) || !gap.to.After(g.from)) continue;
    const bool covers_start = !gap.from.Before(g.from), covers_end = !g.to.Before(gap.to);
    if (covers_start && covers_end) return;
    if (covers_start) gap.from = g.to;
    if (covers_end) gap.to = g.from;
  }
  // The stretches of its cause within reach join it.
  for (auto it = gaps.begin(); it != gaps.end();) {
    const bool near = it->cause == gap.cause && !it->to.Add(kLiveGapJoin).Before(gap.from) &&
                      !gap.to.Add(kLiveGapJoin).Before(it->from);
    if (!near) {
      ++it;
      continue;
    }
    gap = it->from.Before(gap.from) ? Joined(*it, gap) : Joined(gap, *it);
    it = gaps.erase(it);
  }
  gaps.insert(std::upper_bound(gaps.begin(), gaps.end(), gap,
                               [](const LiveGap& a, const LiveGap& b) { return a.from.Before(b.from); }),
              std::move(gap));
  while (gaps.size() > max && gaps.size() >= 2) {
    // The closest pair, of one cause when there is such a pair.
    size_t best = 0;
    bool best_same = false;
    auto best_apart = std::chrono::nanoseconds::max();
    for (size_t i = 0; i + 1 < gaps.size(); ++i) {
      const bool same = gaps[i].cause == gaps[i + 1].cause;
      const auto apart = gaps[i + 1].from.Sub(gaps[i].to);
      if ((same && !best_same) || (same == best_same && apart < best_apart)) {
        best = i;
        best_same = same;
        best_apart = apart;
      }
    }
    const LiveGap& a = gaps[best];
    const LiveGap& b = gaps[best + 1];
    LiveGap joined = Joined(a, b);
    if (!best_same && b.to.Sub(b.from) > a.to.Sub(a.from)) {
      joined.cause = b.cause;
      joined.error = b.error;
    }
    gaps[best] = std::move(joined);
    gaps.erase(gaps.begin() + std::ptrdiff_t(best) + 1);
  }
}

}  // namespace parlox::pipeline
