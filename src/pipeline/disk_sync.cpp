// The flushes of a live meeting's files to the disk while it records, and
// what a flush that fails costs.
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "audio/wav.h"
#include "base/fs.h"
#include "pipeline/pipeline_internal.h"

namespace parlox::pipeline {

std::optional<std::string> Pipeline::Shared::SyncFiles() {
  std::optional<std::string> failed;
  for (const auto& f : synced) {
    // Where the recording stands before the flush: all of it is on the disk once the flush works.
    stt::Duration reached{0};
    if (f.recording) {
      std::lock_guard l(bmu);
      reached = audio::Duration(recorded_bytes);
    }
    auto file = base::fs::File::OpenRead(f.path);
    // A file whose folder went away is not flushed; the recording says so itself.
    if (!file && base::fs::IsNotExist(file.error())) continue;
    base::Status st = file ? file->SyncData() : base::Status(base::Fail(file.error()));
    if (!st) {
      const std::string why = detail::WriteFailure(f.what, st.error());
      if (!failed) failed = why;
      if (f.recording && !sync_failing) sync_failing.emplace(synced_to, why);
      continue;
    }
    if (!f.recording) continue;
    // The stretch written while the flushes failed may never have reached the disk.
    if (sync_failing) {
      AddGap(sync_failing->first, reached, detail::kNotSavedCause, std::move(sync_failing->second));
      sync_failing.reset();
    }
    synced_to = reached;
  }
  return failed;
}

void Pipeline::Shared::SyncOnce() {
  auto failed = SyncFiles();
  SetFault(&Shared::sync_fault, std::move(failed));
}

void Pipeline::Shared::RunSync(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock l(sync_mu);
      sync_cv.wait_for(l, stop, limits.sync_every, [] { return false; });
    }
    if (stop.stop_requested()) return;
    SyncOnce();
  }
}

void Pipeline::Shared::EndSyncing(stt::Duration recorded_to) {
  if (!sync_failing) return;
  AddGap(sync_failing->first, recorded_to, detail::kNotSavedCause, std::move(sync_failing->second));
  sync_failing.reset();
}

}  // namespace parlox::pipeline
