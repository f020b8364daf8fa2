// Meetings made outside the library (imports): each is assembled in a folder
// of its own in the staging folder, which no listing looks into, and enters
// the library whole in one rename; what a crash left there goes at the next
// start.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"

namespace parlox::meeting {
namespace {

// The names of staged meetings in the staging folder: the prefix and the id.
constexpr std::string_view kStagedPrefix = "meeting-";

}  // namespace

struct StagedMeeting::State {
  Store::Impl* impl = nullptr;
  std::string id;
  std::string name;                           // in the staging folder
  std::string dir;                            // its path
  std::optional<base::fs::DirHandle> folder;  // holds the folder's lock while it is staged
  bool placed = false;
};

StagedMeeting::StagedMeeting(std::unique_ptr<State> s) : s_(std::move(s)) {}
StagedMeeting::StagedMeeting(StagedMeeting&&) noexcept = default;
StagedMeeting& StagedMeeting::operator=(StagedMeeting&& o) noexcept {
  if (this != &o) {
    Drop();
    s_ = std::move(o.s_);
  }
  return *this;
}
StagedMeeting::~StagedMeeting() { Drop(); }

void StagedMeeting::Drop() {
  if (s_ && !s_->placed) {
    // Removed while this still holds its lock, so that no sweep meets it
    // half removed; nothing in it is followed out of the staging folder.
    base::fs::Removal removed;
    if (auto root = base::fs::DirHandle::Open(s_->impl->root)) {
      if (auto staging = root->OpenAt(kImportStaging)) removed = staging->RemoveAt(s_->name);
    }
    if (!removed.Done()) s_->impl->NoteLeftover(s_->dir, removed.ErrorAt(kImportStaging));
  }
  s_.reset();
}

const std::string& StagedMeeting::ID() const { return s_->id; }
const std::string& StagedMeeting::Dir() const { return s_->dir; }

base::Status StagedMeeting::WriteDoc(const Meeting& m) {
  Meeting doc = m;
  doc.id = s_->id;
  const std::string text = PARLOX_TRY(EncodeDoc(doc));
  PARLOX_TRY(base::fs::WriteFileAtomic(base::fs::JoinPath(s_->dir, kDocFile), text, 0600));
  return {};
}

base::Status StagedMeeting::WriteBatchTranscript(const std::vector<Utterance>& lines) {
  const std::string data = PARLOX_TRY(EncodeBatch(lines));
  PARLOX_TRY(base::fs::WriteFileAtomic(base::fs::JoinPath(s_->dir, kBatchTranscriptFile), data, 0600));
  return {};
}

base::Status StagedMeeting::Place() {
  if (!s_ || s_->placed) return base::Fail(base::Error::New("the staged meeting is placed already"));
  // What the folder holds is on the disk (its files were synced as they
  // were written); its entries are synced before it moves.
  PARLOX_TRY(base::fs::SyncDir(s_->dir));
  const std::string to = s_->impl->DirOf(s_->id);
  PARLOX_TRY(base::fs::RenameNoReplace(s_->dir, to));
  s_->placed = true;
  s_->folder.reset();
  s_->impl->Forget(s_->id);
  // The move lasts through a power cut once both folders are synced.
  (void)base::fs::SyncDir(base::fs::JoinPath(s_->impl->root, kImportStaging));
  PARLOX_TRY(base::fs::SyncDir(s_->impl->root));
  return {};
}

base::Result<StagedMeeting> Store::StageMeeting() {
  const std::string staging = base::fs::JoinPath(impl_->root, kImportStaging);
  PARLOX_TRY(base::fs::MkdirAll(staging));
  PARLOX_TRY(base::fs::Chmod(staging, 0700));
  for (;;) {
    auto s = std::make_unique<StagedMeeting::State>();
    s->impl = impl_.get();
    s->id = NewID();
    s->name = std::string(kStagedPrefix) + s->id;
    s->dir = base::fs::JoinPath(staging, s->name);
    if (auto made = base::fs::MkdirExclusive(s->dir); !made) {
      if (base::fs::IsExist(made.error())) continue;
      return base::Fail(made.error());
    }
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard g(impl_->hook_mu);
      hook = impl_->start_hook;
    }
    if (hook) hook(s->id);
    // The sweep of a store starting in another process may take the new
    // folder before it is locked here: it then goes, and another is made.
    auto folder = base::fs::DirHandle::OpenNoFollow(s->dir);
    if (!folder && base::fs::IsNotExist(folder.error())) continue;
    if (!folder) return base::Fail(folder.error());
    if (!PARLOX_TRY(folder->TryLock()) || !folder->NamedBy(s->dir)) continue;
    s->folder = std::move(*folder);
    return StagedMeeting(std::move(s));
  }
}

void Store::Impl::SweepStaged() {
  auto root_dir = base::fs::DirHandle::Open(root);
  if (!root_dir) return;
  // The staging folder as it is: a link by its name is not entered.
  auto staging = root_dir->OpenAt(kImportStaging);
  if (!staging) return;
  auto entries = staging->Entries();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_dir || !e.name.starts_with(kStagedPrefix)) continue;
    std::optional<base::Error> why;
    if (Sweep(e.name, why, kImportStaging) == Swept::kLeft) {
      NoteLeftover(base::fs::JoinPath(base::fs::JoinPath(root, kImportStaging), e.name), *why);
    }
  }
}

}  // namespace parlox::meeting
