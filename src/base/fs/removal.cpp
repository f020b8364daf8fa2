#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/fs/internal.h"

namespace parlox::base::fs {
using namespace detail;

namespace {

void NoteFailure(Removal& r, const std::string& rel, int err) {
  if (r.failures++ == 0) {
    r.failed = rel;
    r.err = err;
  }
}

void NoteTaken(Removal& r) { ++r.removed; }

// Counts an entry that this removal could not take for err: one already
// gone (ENOENT) is done all the same; else it is a failure.
void NoteNotTaken(Removal& r, const std::string& rel, int err) {
  if (err == ENOENT) {
    ++r.gone;
  } else {
    NoteFailure(r, rel, err);
  }
}

// Whether the entry sx describes (asked with STATX_MNT_ID), in the folder
// open as dfd (AT_FDCWD: in the folder `dir` names), is the root of a mount:
// a file system, or a folder or file of one bound there. The kernel says so
// where it can; else the entry's mount differs from its folder's, or, where
// mount ids are not given either, its device does.
bool MountRoot(const struct statx& sx, int dfd, const std::string& dir) {
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx outer {};
  const bool by_fd = dfd != AT_FDCWD;
  const char* path = by_fd ? "" : dir.empty() ? "." : dir.c_str();
  if (::statx(dfd, path, (by_fd ? AT_EMPTY_PATH : 0) | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &outer) != 0) return false;
  if (sx.stx_mask & outer.stx_mask & STATX_MNT_ID) return sx.stx_mnt_id != outer.stx_mnt_id;
  return sx.stx_dev_major != outer.stx_dev_major || sx.stx_dev_minor != outer.stx_dev_minor;
}

// Removes the entry `name` of the folder open as dfd (shown as `rel`),
// depth first; `is_dir` is what the folder's listing says it is (none: not
// known). Nothing is looked up through a path that a link could redirect:
// each folder is opened from its parent's descriptor without following a
// link, so one swapped for a link meanwhile is removed as a link, never
// entered. A folder that opens as the root of a mount (one mounted before
// the removal came to it) is never entered: it stays, a failure (EBUSY).
// One mounted after it was opened is not entered either, since the folder is
// listed through its descriptor, which still names the folder beneath.
void RemoveEntry(int dfd, const std::string& name, const std::string& rel, std::optional<bool> is_dir,
                 const std::function<void(std::string_view)>& before, Removal& r) {
  if (before) before(rel);
  if (!is_dir) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NoteNotTaken(r, rel, errno);
    is_dir = S_ISDIR(st.st_mode);
  }
  if (!*is_dir) {
    if (::unlinkat(dfd, name.c_str(), 0) == 0) return NoteTaken(r);
    if (errno != EISDIR) return NoteNotTaken(r, rel, errno);
    // A folder took its place meanwhile: emptied as one.
  }
  const uint64_t failures = r.failures;
  Fd dir(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return NoteNotTaken(r, rel, err);
    if (err == ELOOP || err == ENOTDIR) {
      // A link (or a file) took its place meanwhile: the link goes, what it
      // points to stays.
      if (::unlinkat(dfd, name.c_str(), 0) == 0) return NoteTaken(r);
      return NoteNotTaken(r, rel, errno);
    }
    // A folder that cannot be listed goes still when it is empty; else the
    // reason it could not be listed is what kept it.
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) return NoteTaken(r);
    return NoteNotTaken(r, rel, errno == ENOENT ? ENOENT : err);
  }
  struct statx sx {};
  if (::statx(dir.Get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0) {
    return NoteFailure(r, rel, errno);
  }
  if (MountRoot(sx, dfd, "")) return NoteFailure(r, rel, EBUSY);
  // Listed once, and again only when the folder will not go for what another
  // program added while it was emptied, which goes too, for a few rounds.
  for (int round = 1;; ++round) {
    auto entries = EntriesOf(dir.Get(), rel);
    if (!entries) return NoteFailure(r, rel, ErrnoOf(entries.error()));
    for (const auto& e : *entries) RemoveEntry(dir.Get(), e.name, JoinPath(rel, e.name), e.is_dir, before, r);
    if (r.failures != failures) return;
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) return NoteTaken(r);
    const int err = errno;
    if ((err != ENOTEMPTY && err != EEXIST) || round == 3) return NoteNotTaken(r, rel, err);
  }
}

// Whether the calling thread may remove others' entries from a shared
// (sticky) folder (CAP_FOWNER, as root has it).
bool MayRemoveOthersEntries() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// The mark that keeps anyone from removing the entry, "immutable" or
// "append-only", or none: as statx gives it, or, from a file system that
// does not report marks there, as the flags of the file or folder.
const char* MarkOf(int dfd, const char* name, const struct statx& sx) {
  constexpr uint64_t kMarks = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  uint64_t attrs = 0;
  if ((sx.stx_attributes_mask & kMarks) == kMarks) {
    attrs = sx.stx_attributes;
  } else if (S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) {
    Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
      if (flags & FS_IMMUTABLE_FL) attrs |= STATX_ATTR_IMMUTABLE;
      if (flags & FS_APPEND_FL) attrs |= STATX_ATTR_APPEND;
    }
  }
  if (attrs & STATX_ATTR_IMMUTABLE) return "immutable";
  if (attrs & STATX_ATTR_APPEND) return "append-only";
  return nullptr;
}

struct Remover {
  uid_t uid = ::geteuid();
  bool others = MayRemoveOthersEntries();
};

// Whether the entry `name` of the folder dfd (described by `parent`; none
// for where the check began) and all below it could be removed.
Status CheckEntry(int dfd, const std::string& name, const std::string& shown, const struct statx* parent,
                  const Remover& who) {
  struct statx sx {};
  if (::statx(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, &sx) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Errno("stat", shown, errno));
  }
  const bool folder = S_ISDIR(sx.stx_mode);
  const std::string_view kind = folder ? "folder" : "file";
  if (!S_ISLNK(sx.stx_mode) && MountRoot(sx, dfd, parent ? "" : DirName(name))) {
    const std::string_view mounted = folder ? "another disk or folder" : "another file";
    return Fail(Errno(fmt::format("cannot remove {}, a {} with {} mounted on it", shown, kind, mounted), "", EBUSY));
  }
  if (const char* mark = MarkOf(dfd, name.c_str(), sx)) {
    return Fail(Errno(fmt::format("cannot remove {}, a {} marked {}", shown, kind, mark), "", EPERM));
  }
  if (parent && (parent->stx_mode & S_ISVTX) && sx.stx_uid != who.uid && parent->stx_uid != who.uid && !who.others) {
    return Fail(Errno(fmt::format("cannot remove {}, another user's {} in a shared folder", shown, kind), "", EPERM));
  }
  if (!folder) return {};
  if (::faccessat(dfd, name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) return Fail(Errno("cannot empty", shown, err));
    if (err == ENOENT) return {};
    return Fail(Errno("access", shown, err));
  }
  Fd dir(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) return {};  // gone, or a link now
    if (err == EACCES || err == EPERM) return Fail(Errno("cannot empty", shown, err));
    return Fail(Errno("open", shown, err));
  }
  for (const auto& e : PARLOX_TRY(EntriesOf(dir.Get(), shown))) {
    PARLOX_TRY(CheckEntry(dir.Get(), e.name, JoinPath(shown, e.name), &sx, who));
  }
  return {};
}

}  // namespace

void Removal::Add(const Removal& other) {
  removed += other.removed;
  gone += other.gone;
  if (other.failures && failures == 0) {
    failed = other.failed;
    err = other.err;
  }
  failures += other.failures;
}

Error Removal::ErrorAt(std::string_view shown) const {
  return Errno("remove", failed.empty() ? std::string(shown) : JoinPath(shown, failed), err);
}

Status RemoveAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string parent = DirName(p);
  const std::string name = BaseName(p);
  if (name.empty() || name == "." || name == ".." || name == "/") return Fail(Errno("remove", path, EINVAL));
  auto dir = DirHandle::Open(parent.empty() ? "." : parent);
  if (!dir) {
    if (IsNotExist(dir.error())) return {};
    return Fail(dir.error());
  }
  const Removal r = dir->RemoveAt(name);
  if (!r.Done()) return Fail(r.ErrorAt(parent));
  return {};
}

Status CheckRemovable(const std::string& dir, std::string_view shown) {
  return CheckEntry(AT_FDCWD, dir, std::string(shown), nullptr, Remover{});
}

Result<bool> DirHandle::IsMountRoot() const {
  struct statx sx {};
  if (::statx(fd_.Get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0) {
    return Fail(Errno("stat", path_, errno));
  }
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Where the kernel does not say, the folder is compared with the one above
  // it, which from the top of a mount is the folder holding the mount point.
  Fd parent(::openat(fd_.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return Fail(Errno("open", JoinPath(path_, ".."), errno));
  return MountRoot(sx, parent.Get(), "");
}

Removal DirHandle::RemoveAt(std::string_view name, const std::function<void(std::string_view rel)>& before) const {
  Removal r;
  const std::string n(name);
  RemoveEntry(fd_.Get(), n, n, std::nullopt, before, r);
  return r;
}

}  // namespace parlox::base::fs
