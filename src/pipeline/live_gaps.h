// The stretches of a live meeting that got no live lines, as the pipeline
// keeps them for the meeting's document: in time order, neighbours of one
// cause joined, and never more than a bounded number of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "meeting/meeting.h"

namespace parlox::pipeline {

// The most stretches a meeting records; past it, the closest ones join.
inline constexpr size_t kMaxLiveGaps = 100;
// Stretches of one cause this close together are one: what lies between them
// is too short to hold a line worth reading on its own.
inline constexpr std::chrono::seconds kLiveGapJoin{1};

// Adds a stretch to the list. Each moment of the recording is told once: the
// parts of it that a stretch of another cause already covers are left to
// that one (a stretch inside it splits it). Each remaining part joins the
// stretches of its cause that it overlaps or comes within kLiveGapJoin of
// (keeping the first reason given), unless a stretch of another cause lies
// between them. A stretch of no length adds nothing. When the list then
// holds more than `max` stretches, the two neighbours closest to each other
// join, those of one cause first; a joined pair of two causes takes the
// cause of the longer.
void AddLiveGap(std::vector<meeting::LiveGap>& gaps, meeting::LiveGap gap, size_t max = kMaxLiveGaps);

}  // namespace parlox::pipeline
