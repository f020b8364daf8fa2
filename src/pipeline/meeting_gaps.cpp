#include "pipeline/pipeline_internal.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "pipeline/clocks.h"
#include "pipeline/live_gaps.h"
#include "pipeline/pipeline.h"
#include "stt/stt.h"

namespace parlox::pipeline {
namespace {

// How often the stretches without live lines are written to the meeting's
// document while they change (and once more when the pipeline stops).
constexpr auto kGapWriteEvery = std::chrono::seconds(1);

}  // namespace

void Pipeline::Shared::AddGap(stt::Duration from, stt::Duration to, stt::GapCause cause, std::string error) {
  AddGap(from, to, stt::WireText(cause), std::move(error));
}

void Pipeline::Shared::AddGap(stt::Duration from, stt::Duration to, std::string_view cause, std::string error) {
  if (to <= from) return;
  meeting::LiveGap g{RecordingTime(from), RecordingTime(to), std::string(cause), std::move(error)};
  std::lock_guard l(gmu);
  AddLiveGap(gaps, std::move(g));
  gaps_changed = true;
}

void Pipeline::Shared::NoteClocks(stt::Duration at) {
  const ClockReading now = clocks->Read();
  const ClockJump jump = Between(last_reading, now);
  last_reading = now;
  auto note = [&](std::string_view cause, std::chrono::nanoseconds amount) {
    // Rounded to the nearest second: the clocks are read a moment apart, so
    // a minute's sleep measures a hair short of (or past) a whole minute.
    const auto secs = std::chrono::round<std::chrono::seconds>(amount).count();
    meeting::LiveGap g{RecordingTime(at), RecordingTime(at), std::string(cause), fmt::format("{}s", secs)};
    std::lock_guard l(gmu);
    if (gaps.size() >= kMaxLiveGaps) return;
    gaps.insert(
        std::upper_bound(gaps.begin(), gaps.end(), g,
                         [](const meeting::LiveGap& a, const meeting::LiveGap& b) { return a.from.Before(b.from); }),
        std::move(g));
    gaps_changed = true;
  };
  if (jump.slept.count() != 0) note(kGapAsleep, jump.slept);
  if (jump.moved.count() != 0) note(kGapClockMoved, jump.moved);
}

void Pipeline::Shared::WriteGaps(bool now) {
  std::lock_guard w(gap_write_mu);
  std::vector<meeting::LiveGap> list;
  {
    std::lock_guard l(gmu);
    const auto t = std::chrono::steady_clock::now();
    if (!gaps_changed || (!now && t - gaps_written < kGapWriteEvery)) return;
    list = gaps;
    gaps_changed = false;
    gaps_written = t;
  }
  auto st = store->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    if (!gaps_before) gaps_before = m.live_gaps;
    m.live_gaps = *gaps_before;
    m.live_gaps.insert(m.live_gaps.end(), list.begin(), list.end());
    return base::Ok();
  });
  if (!st && !base::IsError(st.error(), meeting::kErrNotFound)) {
    std::lock_guard l(gmu);
    gaps_changed = true;
  }
}

}  // namespace parlox::pipeline
