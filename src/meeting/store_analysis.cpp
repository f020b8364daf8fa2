#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/fs.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {

base::Status Store::WriteAnalysis(std::string_view id, std::string_view bytes) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  PARLOX_TRY(impl_->Load(id));
  PARLOX_TRY(base::fs::WriteFileAtomic(impl_->FileOf(id, kAnalysisFile), bytes, 0600));
  return {};
}

base::Status Store::ReplaceAnalysis(
    std::string_view id,
    const std::function<base::Result<std::optional<AnalysisUpdate>>(const StoredAnalysis&)>& make) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  const std::string pending_path = impl_->FileOf(id, kPendingAnalysisFile);
  StoredAnalysis stored;
  if (auto pending = base::fs::ReadFile(pending_path)) {
    stored.bytes = std::move(*pending);
    stored.pending = true;
  } else if (!base::fs::IsNotExist(pending.error())) {
    return base::Fail(pending.error());
  } else {
    auto f = PARLOX_TRY(impl_->OpenRead(id, kAnalysisFile));
    if (f) stored.bytes = PARLOX_TRY(f->ReadAll());
  }
  auto update = PARLOX_TRY(make(stored));
  if (!update) return {};
  std::optional<Meeting> changed;
  if (update->change) {
    changed = *doc;
    PARLOX_TRY(update->change(*changed));
    changed->id = std::string(id);
    PARLOX_TRY(EncodeDoc(*changed));  // a document that cannot be written stops the replace before it writes
  }
  // Every file the replace writes is written whole beside its name first,
  // so that a full disk stops it before anything changes; then each is put
  // in place by a rename, which needs no room. A document change still owed
  // (this one, or a pending one that this replace does not make) is kept
  // with the analysis it belongs to until it is written, so that a replace
  // cut short by a crash is finished by the next one; a replace that fails
  // and says so leaves no pending file of its own.
  const std::string analysis_path = impl_->FileOf(id, kAnalysisFile);
  auto analysis = PARLOX_TRY(base::fs::PreparedWrite::Prepare(analysis_path, update->bytes, 0600));
  std::optional<base::fs::PreparedWrite> pending;
  if (changed || stored.pending) {
    pending = PARLOX_TRY(base::fs::PreparedWrite::Prepare(pending_path, update->bytes, 0600));
  }
  std::optional<Impl::PreparedSave> save;
  if (changed) save = PARLOX_TRY(impl_->PrepareSave(*changed));
  if (pending) PARLOX_TRY(pending->Commit());
  // What this replace put in place is taken back on a failure. A pending
  // change of an earlier replace that was owed stays owed: its pending file
  // is put back, and makes analysis.json its own again when it is settled.
  auto take_back = [&](bool analysis_placed) {
    if (stored.pending) {
      (void)base::fs::WriteFileAtomic(pending_path, *stored.bytes, 0600);
      return;
    }
    if (analysis_placed) {
      if (stored.bytes) {
        (void)base::fs::WriteFileAtomic(analysis_path, *stored.bytes, 0600);
      } else {
        (void)base::fs::Remove(analysis_path);
      }
    }
    (void)base::fs::Remove(pending_path);
  };
  if (auto placed = analysis.Commit(); !placed) {
    take_back(false);
    return base::Fail(placed.error());
  }
  std::function<base::Status(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->analysis_hook;
  }
  if (hook) PARLOX_TRY(hook(id));  // as a crash would: what was written stays
  if (!save) return {};
  if (auto st = impl_->CommitSave(*save); !st) {
    take_back(true);
    return st;
  }
  return base::fs::Remove(pending_path);
}

bool Store::AnalysisPending(std::string_view id) const {
  if (!ValidID(id)) return false;
  return base::fs::Stat(impl_->FileOf(id, kPendingAnalysisFile)).has_value();
}

void Store::OnAnalysisWritten(std::function<base::Status(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->analysis_hook = std::move(hook);
}

base::Result<std::string> Store::ReadAnalysis(std::string_view id) {
  auto f = PARLOX_TRY(impl_->OpenRead(id, kAnalysisFile));
  if (!f) return base::Fail(kErrNoAnalysis);
  return f->ReadAll();
}

}  // namespace parlox::meeting
