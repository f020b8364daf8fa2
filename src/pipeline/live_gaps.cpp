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

// A stretch of some length: the marks of no length (a sleep, a step of the
// clock) name a moment, not audio.
bool HasLength(const LiveGap& g) { return g.to.After(g.from); }

// Whether a stretch of another cause than `cause` lies between `lo` and `hi`.
bool OtherBetween(const std::vector<LiveGap>& gaps, const std::string& cause, const base::Time& lo,
                  const base::Time& hi) {
  return std::any_of(gaps.begin(), gaps.end(), [&](const LiveGap& g) {
    return g.cause != cause && HasLength(g) && !g.from.Before(lo) && !hi.Before(g.to);
  });
}

// Puts a stretch that overlaps no stretch of another cause in its place,
// joined with the stretches of its cause within reach that no stretch of
// another cause separates from it.
void Insert(std::vector<LiveGap>& gaps, LiveGap gap) {
  for (auto it = gaps.begin(); it != gaps.end();) {
    const bool near = it->cause == gap.cause && !it->to.Add(kLiveGapJoin).Before(gap.from) &&
                      !gap.to.Add(kLiveGapJoin).Before(it->from);
    const bool earlier = it->from.Before(gap.from);
    if (!near || OtherBetween(gaps, gap.cause, earlier ? it->to : gap.to, earlier ? gap.from : it->from)) {
      ++it;
      continue;
    }
    gap = earlier ? Joined(*it, gap) : Joined(gap, *it);
    it = gaps.erase(it);
  }
  gaps.insert(std::upper_bound(gaps.begin(), gaps.end(), gap,
                               [](const LiveGap& a, const LiveGap& b) { return a.from.Before(b.from); }),
              std::move(gap));
}

}  // namespace

void AddLiveGap(std::vector<LiveGap>& gaps, LiveGap gap, size_t max) {
  if (!HasLength(gap)) return;
  // A stretch of another cause keeps what it covers: the new one gets only
  // the parts outside every such stretch, so that each moment of the
  // recording is told once.
  const std::string cause = gap.cause;
  std::vector<LiveGap> parts{std::move(gap)};
  for (const auto& g : gaps) {
    if (g.cause == cause || !HasLength(g)) continue;
    std::vector<LiveGap> rest;
    for (auto& p : parts) {
      if (!g.to.After(p.from) || !p.to.After(g.from)) {
        rest.push_back(std::move(p));
        continue;
      }
      if (g.from.After(p.from)) {
        LiveGap before = p;
        before.to = g.from;
        rest.push_back(std::move(before));
      }
      if (p.to.After(g.to)) {
        LiveGap after = std::move(p);
        after.from = g.to;
        rest.push_back(std::move(after));
      }
    }
    parts = std::move(rest);
    if (parts.empty()) return;
  }
  for (auto& p : parts) Insert(gaps, std::move(p));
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
