#include "update/handover.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/unicode.h"

extern char** environ;

namespace parlox::update {
namespace {

base::Error Refuse(std::string_view name, std::string_view why) {
  return base::Errorf("update: unpack: {}: {}", base::Quote(name), why);
}

// The entry's path below the top directory, split into checked components;
// empty for the top directory itself.
base::Result<std::vector<std::string>> EntryComponents(std::string_view name) {
  if (name.empty() || name.front() == '/') return base::Fail(Refuse(name, "absolute or empty name"));
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return base::Fail(Refuse(name, "\"..\" in the name"));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty() || parts.front() != kInstallTopDir)
    return base::Fail(Refuse(name, fmt::format("outside the top directory \"{}/\"", kInstallTopDir)));
  parts.erase(parts.begin());
  return parts;
}

// Creates each directory of `parts` below `top` that is missing: archives
// need not list a file's directories before it.
base::Status MakeDirs(const std::string& top, const std::vector<std::string>& parts, size_t count,
                      std::string_view name) {
  std::string path = top;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    auto made = base::fs::MkdirExclusive(path, 0755);
    if (made) continue;
    // Only a directory (not a link to one) may already stand there.
    auto there = base::fs::IsExist(made.error()) ? base::fs::Lstat(path) : base::Fail(made.error());
    if (!there || there->type != base::fs::FileType::kDirectory) {
      return base::Fail(base::fs::Errno(fmt::format("update: unpack: create {}", base::Quote(name)),
                                        there ? made.error() : there.error()));
    }
  }
  return base::Ok();
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

base::Status WriteEntry(archive* a, const std::string& path, mode_t mode, const UnpackLimits& limits, uint64_t& total,
                        std::string_view name) {
  auto file = base::fs::File::CreateExclusive(path, mode);
  if (!file)
    return base::Fail(base::fs::Errno(fmt::format("update: unpack: create {}", base::Quote(name)), file.error()));
  uint64_t written = 0;
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return base::Fail(Refuse(name, archive_error_string(a) ? archive_error_string(a) : "read error"));
    written += uint64_t(n);
    total += uint64_t(n);
    if (written > limits.max_file_bytes || total > limits.max_total_bytes)
      return base::Fail(Refuse(name, "larger than allowed"));
    if (auto st = file->Write(std::string_view(buf, size_t(n))); !st)
      return base::Fail(base::fs::Errno(fmt::format("update: unpack: write {}", base::Quote(name)), st.error()));
  }
  auto synced = file->Sync();
  auto closed = file->Close();
  if (!synced || !closed)
    return base::Fail(base::fs::Errno(fmt::format("update: unpack: write {}", base::Quote(name)),
                                      !synced ? synced.error() : closed.error()));
  return base::Ok();
}

}  // namespace

base::Status UnpackRelease(const std::string& archive_path, const std::string& staging, const UnpackLimits& limits) {
  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_filename(r.a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return base::Fail(base::Errorf("update: open archive: {}", archive_error_string(r.a)));
  const std::string top = staging + "/" + std::string(kInstallTopDir);
  if (auto st = base::fs::MkdirExclusive(top, 0755); !st)
    return base::Fail(base::fs::Errno("update: unpack: create top directory", st.error()));
  uint64_t total = 0;
  size_t entries = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return base::Fail(base::Errorf("update: read archive: {}", archive_error_string(r.a)));
    if (++entries > limits.max_entries) return base::Fail(base::Error::New("update: unpack: too many entries"));
    const char* raw = archive_entry_pathname(e);
    const std::string_view name = raw ? raw : "";
    const auto parts = PARLOX_TRY(EntryComponents(name));
    if (archive_entry_hardlink(e) || archive_entry_symlink(e)) return base::Fail(Refuse(name, "a link"));
    const mode_t type = archive_entry_filetype(e);
    std::string path = top;
    for (const auto& p : parts) path += "/" + p;
    if (type == AE_IFDIR) {
      PARLOX_TRY(MakeDirs(top, parts, parts.size(), name));
      continue;
    }
    if (type != AE_IFREG) return base::Fail(Refuse(name, "not a regular file or directory"));
    if (parts.empty()) return base::Fail(Refuse(name, "not a directory"));
    PARLOX_TRY(MakeDirs(top, parts, parts.size() - 1, name));
    if (archive_entry_size_is_set(e) && uint64_t(archive_entry_size(e)) > limits.max_file_bytes)
      return base::Fail(Refuse(name, "larger than allowed"));
    const mode_t mode = (archive_entry_perm(e) & 0100) ? 0755 : 0644;
    PARLOX_TRY(WriteEntry(r.a, path, mode, limits, total, name));
  }
  return base::Ok();
}

base::Status CheckReleaseTree(const std::string& tree) {
  auto marker = base::fs::Lstat(tree + "/" + std::string(kInstallMarker));
  if (!marker || marker->type != base::fs::FileType::kRegular)
    return base::Fail(base::Errorf("update: the release has no {} marker", kInstallMarker));
  auto exe = base::fs::Lstat(tree + "/" + std::string(kProgramName));
  if (!exe || exe->type != base::fs::FileType::kRegular || !(exe->perm & S_IXUSR))
    return base::Fail(base::Errorf("update: the release has no executable {}", kProgramName));
  return base::Ok();
}

bool SelfInstallable(const std::string& exe) {
  const std::string dir = base::fs::DirName(exe);
  if (dir.empty()) return false;
  auto marker = base::fs::Lstat(base::fs::JoinPath(dir, kInstallMarker));
  if (!marker || marker->type != base::fs::FileType::kRegular) return false;
  return base::fs::Writable(base::fs::DirName(dir));
}

std::string InstallerStateDir(const std::string& install_dir) {
  const char* env = std::getenv("HOME");
  if (env == nullptr || env[0] != '/') return "";
  std::string home = base::fs::CleanPath(env);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string dir = base::fs::CleanPath(install_dir);
  const bool in_home = home != "/" && dir.starts_with(home + "/");
  if (::geteuid() == 0 && !in_home) return "/usr/local/share/parlox-installer";
  return base::fs::JoinPath(home, ".parlox-installer");
}

namespace {

// $1 the instance lock, $2 the seconds any wait may take, $3 the install
// directory, $4 the staged tree, $5 the program that swaps the two (the
// staged tree's own), $6 the staging directory, removed at the end, $7
// install.sh's state directory or "", $8 the record of why nothing was
// installed or "". Every value is used quoted, after "--".
//
// install.sh's lock is taken as install.sh takes it, refusing what it
// refuses (a state directory that is a link or another user's, a link in
// place of its lock or journal), so that neither breaks the other's state;
// a lock that is not a regular file is never opened (a FIFO's open waits for
// good). The lock file a run removes as it ends may be the one waited on,
// which is then taken again. A journal that records a change is a run cut
// short, which only install.sh takes back or finishes: the tree is then not
// touched. Descriptor 3, when open, is the lock on $6 that keeps a sweep of
// left staging away; the program started at the end does not inherit it.
//
// The exit status of $5 is not trusted alone: one that does not run here, or
// was killed before its exchange, swapped nothing, so what $3 holds is
// checked. Every way of giving up leaves the installed tree as it was and
// starts it again, writing the reason through a new name renamed over $8 (a
// link there is replaced, never written through); only a swap that met
// another program's folder it could not put back leaves everything where it
// is, $6 marked to be kept, and starts nothing.
constexpr std::string_view kScriptBeforeSwapStatus = R"sh(set -u
dir=$3 work=$6 state=$7 record=$8 installer="" no_change=""
# A wait for a lock runs in a flock of its own that holds none of the other
# locks (descriptors 3, 8 and 9 but the one it waits on) and, where setpriv
# can ask for it, is killed when the script dies: killed outright, the script
# leaves no helper holding what the program's next start needs.
with_script=""
if command -v setpriv >/dev/null 2>&1; then with_script="setpriv --pdeathsig KILL --"; fi
done_installer() {
  [ -n "$installer" ] || return 0
  [ -z "$no_change" ] || rm -f -- "$state/journal"
  if [ ! -e "$state/journal" ]; then
    rm -f -- "$state/lock"
    rmdir -- "$state" 2>/dev/null
  fi
  exec 8>&-
  installer=""
}
tell_why() {
  [ -n "$record" ] || return 0
  rm -f -- "$record.new"
  (set -C && printf '%s\n' "$1" >"$record.new") 2>/dev/null && mv -f -T -- "$record.new" "$record"
}
give_up() {
  done_installer
  exec 8>&- 9>&-
  tell_why "$1"
  rm -rf --one-file-system -- "$work"
  setsid -f -- "$dir/parlox" </dev/null >/dev/null 2>&1 3>&-
  exit 2
}
keep_all() {
  done_installer
  exec 8>&- 9>&-
  (set -C && : >"$work/kept") 2>/dev/null
  tell_why "$1"
  exit 2
}
# Only a regular file is opened as a lock: a FIFO's or a device's open may
# wait for good, or act.
[ ! -e "$1" ] || [ -f "$1" ] || give_up instance_lock
command exec 9>>"$1" 2>/dev/null || give_up instance_lock
[ -f /proc/self/fd/9 ] || give_up instance_lock
$with_script flock -w "$2" 9 3>&- || give_up instance_lock
is_state() { [ ! -L "$state" ] && [ -d "$state" ] && [ -O "$state" ]; }
if [ -n "$state" ]; then
  # Looking again (a run of install.sh made or removed the directory or its
  # lock meanwhile) is bounded by the same wait.
  until=$(($(date +%s) + $2))
  while :; do
    left=$((until - $(date +%s)))
    [ "$left" -ge 0 ] || give_up installer_running
    if [ ! -e "$state" ] && [ ! -L "$state" ]; then
      case $(LC_ALL=C mkdir -m 0700 -- "$state" 2>&1) in "" | *": File exists") ;; *) give_up installer_state ;; esac
    fi
    if ! is_state; then
      [ -e "$state" ] || [ -L "$state" ] || continue
      is_state || give_up installer_state
    fi
    [ ! -L "$state/lock" ] || give_up installer_state
    [ ! -e "$state/lock" ] || [ -f "$state/lock" ] || give_up installer_lock
    # The lock is made, or the one there opened to read, which is all flock needs.
    set -C
    if ! { command exec 8>"$state/lock"; } 2>/dev/null && ! { command exec 8<"$state/lock"; } 2>/dev/null; then
      set +C
      # Neither: why is asked again. A lock, or a directory, that is not there
      # (any more: a run that ended removed it) is looked for again, whatever
      # is there by now; a lock there that this user may not open, or one that
      # cannot be made, ends the wait.
      why=$(LC_ALL=C; set -C; exec 2>&1 8>&- 9>&-; : >"$state/lock") && continue
      case $why in
        *": File exists" | *": cannot overwrite existing file")
          why=$(LC_ALL=C; exec 2>&1 8>&- 9>&-; : <"$state/lock") && continue ;;
      esac
      case $why in *": Directory nonexistent" | *": No such file" | *": No such file or directory") continue ;; esac
      if [ -e "$state/lock" ]; then give_up installer_lock; fi
      give_up installer_state
    fi
    set +C
    [ -f /proc/self/fd/8 ] || give_up installer_lock
    $with_script flock -w "$left" 8 3>&- 9>&- || give_up installer_running
    if [ /proc/self/fd/8 -ef "$state/lock" ] && [ ! -L "$state/lock" ]; then break; fi
    exec 8>&-
  done
  installer=1
  [ ! -L "$state/journal" ] || give_up installer_state
  if [ -e "$state/journal" ]; then
    # A journal that records no change (no step to take back, nor all kept)
    # is of a run of install.sh stopped before its first change: it goes.
    [ -f "$state/journal" ] || give_up installer_cut_short
    grep -qzx -e undo -e kept -- "$state/journal" 2>/dev/null
    [ $? = 1 ] || give_up installer_cut_short
    no_change=1
  fi
fi
staged=$(stat -c %d:%i -- "$4" 2>/dev/null) || give_up swap_failed
"$5" --exchange-trees "$3" "$4" </dev/null >/dev/null 2>&1 3>&- 8>&- 9>&-
)sh";
constexpr std::string_view kScriptAfterSwapStatus =
    R"sh([ "$(stat -c %d:%i -- "$3" 2>/dev/null)" = "$staged" ] || give_up new_program
done_installer
exec 9>&-
setsid -f -- "$3/parlox" </dev/null >/dev/null 2>&1 3>&- || exit 2
rm -rf --one-file-system -- "$6"
exit 0
)sh";

}  // namespace

std::string_view HandoverScript() {
  static_assert(kExchangeSwapped != kExchangeUnsupported && kExchangeSwapped != kExchangeFailed &&
                kExchangeSwapped != kExchangePutBack && kExchangeSwapped != kExchangeLeftAsIs);
  static const std::string script = fmt::format(
      "{}case $? in\n"
      "  {}) give_up swap_unsupported ;;\n"
      "  {}) give_up swap_failed ;;\n"
      "  {}) give_up swap_changed ;;\n"
      "  {}) keep_all swap_left ;;\n"
      "esac\n"
      "{}",
      kScriptBeforeSwapStatus, kExchangeUnsupported, kExchangeFailed, kExchangePutBack, kExchangeLeftAsIs,
      kScriptAfterSwapStatus);
  return script;
}

std::vector<std::string> HandoverArgv(const HandoverPlan& plan) {
  return {"/bin/sh",
          "-c",
          std::string(HandoverScript()),
          "parlox-update",
          plan.lock_path,
          fmt::format("{}", plan.lock_wait.count()),
          plan.install_dir,
          plan.staged_dir,
          plan.swap_program,
          plan.work_dir.empty() ? base::fs::DirName(plan.staged_dir) : plan.work_dir,
          plan.installer_state_dir,
          plan.record_path};
}

base::Result<pid_t> SpawnHandover(const HandoverPlan& plan) {
  const std::vector<std::string> args = HandoverArgv(plan);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (plan.work_lock >= 0) posix_spawn_file_actions_adddup2(&actions, plan.work_lock, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, plan.work_lock >= 0 ? 4 : 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::fs::Errno("update: start the hand-over", "", rc));
  return pid;
}

base::Status StartHandover(const HandoverPlan& plan) {
  PARLOX_TRY(SpawnHandover(plan));
  return base::Ok();
}

base::Result<Staging> MakeStaging(const std::string& parent) {
  // A sweep running at once may take the new directory before it is locked:
  // then another is made.
  for (int tries = 0;; ++tries) {
    auto made = base::fs::MakeTempDir(parent, kStagingPrefix);
    if (!made) return base::Fail(base::fs::Errno("update: create staging directory", made.error()));
    auto dir = base::fs::DirHandle::OpenNoFollow(*made);
    if (dir) {
      const auto locked = dir->TryLock();
      if (locked && *locked && dir->NamedBy(*made)) return Staging{.path = *made, .lock = dir->TakeDescriptor()};
    }
    if (tries == 2)
      return base::Fail(base::Errorf("update: create staging directory {}: removed by another program meanwhile",
                                     base::Quote(*made)));
  }
}

base::Status RemoveStaleStaging(const std::string& parent) {
  auto dir = base::fs::DirHandle::Open(parent);
  if (!dir) return base::fs::IsNotExist(dir.error()) ? base::Ok() : base::Fail(dir.error());
  const auto top = PARLOX_TRY(base::fs::StatInfo(parent));
  base::Status result = base::Ok();
  for (const auto& e : PARLOX_TRY(dir->Entries())) {
    if (!e.name.starts_with(kStagingPrefix)) continue;
    const std::string path = base::fs::JoinPath(parent, e.name);
    const auto staging = base::fs::DirHandle::OpenNoFollow(path);
    if (!staging) continue;
    const auto info = staging->Info();
    if (!info || info->owner != ::geteuid() || info->key.dev != top.key.dev) continue;
    // Held by a hand-over that still runs, or by an update making it.
    const auto locked = staging->TryLock();
    if (!locked || !*locked || !staging->NamedBy(path)) continue;
    if (staging->HasAt(kKeptMark)) continue;
    const base::fs::Removal r = dir->RemoveAt(e.name);
    if (!r.Done() && result) result = base::Fail(r.ErrorAt(parent));
  }
  return result;
}

namespace {

bool SameNode(const base::fs::FileInfo& a, const base::fs::FileInfo& b) {
  return a.key.dev == b.key.dev && a.key.ino == b.key.ino;
}

// Whether path names the file or folder `was` now, not following a link.
bool StillNamed(const std::string& path, const base::fs::FileInfo& was) {
  const auto now = base::fs::Lstat(path);
  return now && SameNode(*now, was);
}

}  // namespace

base::Status ExchangeTrees(const std::string& installed, const std::string& staged, const ExchangeHooks& hooks) {
  const auto fresh = PARLOX_TRY_WRAP(base::fs::Lstat(staged), "look at the new tree");
  if (fresh.type != base::fs::FileType::kDirectory)
    return base::Fail(base::Errorf("{} is not a directory", base::Quote(staged)));
  const auto there = PARLOX_TRY_WRAP(base::fs::Lstat(installed), "look at the installed folder");
  if (!base::fs::IsRegularFile(base::fs::JoinPath(installed, kInstallMarker)))
    return base::Fail(
        base::Errorf("{} is not a Parlox installation (no {} in it)", base::Quote(installed), kInstallMarker));
  if (hooks.before_exchange) hooks.before_exchange();
  auto swapped = base::fs::ExchangeNames(staged, installed);
  if (!swapped && base::fs::IsNoExchange(swapped.error())) return base::Fail(base::Wrap(kErrCannotExchange, installed));
  PARLOX_TRY(std::move(swapped));
  // What came out is the folder looked at, or another program's.
  const auto out = base::fs::Lstat(staged);
  if (out && SameNode(*out, there)) return base::Ok();
  if (hooks.before_put_back) hooks.before_put_back();
  // It goes back while the new tree is still where the exchange put it and
  // it is still where it came out; what the exchange back brings out must be
  // the new tree again.
  if (out && StillNamed(installed, fresh) && StillNamed(staged, *out) && base::fs::ExchangeNames(staged, installed) &&
      StillNamed(staged, fresh) && StillNamed(installed, *out)) {
    return base::Fail(base::Wrap(kErrPutBack, installed));
  }
  return base::Fail(base::Wrap(kErrLeftAsIs, installed));
}

int ExchangeTreesCommand(const std::string& installed, const std::string& staged) {
  const auto st = ExchangeTrees(installed, staged);
  if (st) return kExchangeSwapped;
  std::fprintf(stderr, "parlox %s: %s\n", std::string(kExchangeTreesOption).c_str(), st.error().Message().c_str());
  if (st.error().Is(kErrCannotExchange)) return kExchangeUnsupported;
  if (st.error().Is(kErrPutBack)) return kExchangePutBack;
  if (st.error().Is(kErrLeftAsIs)) return kExchangeLeftAsIs;
  return kExchangeFailed;
}

base::Status CheckExchangeable(const std::string& staging, const std::string& install_dir) {
  const auto here = PARLOX_TRY(base::fs::StatInfo(staging));
  const auto installed = PARLOX_TRY(base::fs::Lstat(install_dir));
  // A folder bound there from elsewhere on the same file system has the
  // same device, and a swap of it fails only once the program has quit.
  const auto opened = PARLOX_TRY(base::fs::DirHandle::OpenNoFollow(install_dir));
  if (installed.key.dev != here.key.dev || PARLOX_TRY(opened.IsMountRoot()))
    return base::Fail(
        base::Errorf("update: {} is a file system or a folder of its own, mounted there: the update cannot swap it",
                     base::Quote(install_dir)));
  const std::string a = base::fs::JoinPath(staging, "exchange-a");
  const std::string b = base::fs::JoinPath(staging, "exchange-b");
  auto tried = base::fs::MkdirExclusive(a, 0700);
  if (tried) tried = base::fs::MkdirExclusive(b, 0700);
  if (tried) tried = base::fs::ExchangeNames(a, b);
  (void)base::fs::RemoveEmptyDir(a);
  (void)base::fs::RemoveEmptyDir(b);
  if (tried) return base::Ok();
  if (base::fs::IsNoExchange(tried.error())) {
    return base::Fail(base::Wrapf(kErrCannotExchange,
                                  "update: {} is on a file system that cannot swap two folders in one step (FAT, "
                                  "NFS), so the update cannot replace the program without a moment when none is "
                                  "installed: install the release with its install.sh instead",
                                  base::Quote(base::fs::DirName(install_dir))));
  }
  return base::Fail(base::fs::Errno("update: try a swap of two folders", tried.error()));
}

base::Status RemoveIdleInstallerState(const std::string& state_dir) {
  if (state_dir.empty()) return base::Ok();
  auto dir = base::fs::DirHandle::OpenNoFollow(state_dir);
  // Gone, or a link or not a folder: nothing of a hand-over to take.
  if (!dir) return base::Ok();
  const auto info = PARLOX_TRY(dir->Info());
  if (info.owner != ::geteuid()) return base::Ok();
  const auto only_the_lock = [&dir]() -> base::Result<bool> {
    for (const auto& e : PARLOX_TRY(dir->Entries())) {
      if (e.name != "lock") return false;
    }
    return true;
  };
  if (!PARLOX_TRY(only_the_lock())) return base::Ok();
  if (dir->HasAt("lock")) {
    auto lock = dir->TryLockAt("lock");
    if (!lock) {
      // Removed meanwhile by a run that ended is as good; a link, a FIFO or
      // a lock this user may not open stays for install.sh to name.
      if (!base::fs::IsNotExist(lock.error())) return base::Ok();
    } else {
      // Held: a run of install.sh, or a hand-over, goes on.
      if (!*lock) return base::Ok();
      // Under the lock no run begins: one that made its journal before is cut short.
      if (!PARLOX_TRY(only_the_lock()) || !(*lock)->NamedAt(*dir, "lock")) return base::Ok();
      const base::fs::Removal r = dir->RemoveAt("lock");
      if (!r.Done()) return base::Fail(r.ErrorAt(state_dir));
    }
  }
  if (!dir->NamedBy(state_dir)) return base::Ok();
  auto removed = base::fs::RemoveEmptyDir(state_dir);
  // A run that made its lock or journal meanwhile keeps the directory.
  if (!removed && (base::fs::ErrnoOf(removed.error()) == ENOTEMPTY || base::fs::ErrnoOf(removed.error()) == EEXIST))
    return base::Ok();
  PARLOX_TRY(std::move(removed));
  return base::Ok();
}

std::string NotInstalledReason(std::string_view code) {
  static const std::map<std::string_view, std::string_view> reasons = {
      {"instance_lock", "Parlox did not quit within the time the update waits for it"},
      {"installer_running", "another install or uninstall of Parlox was running"},
      {"installer_lock",
       "the lock file of install.sh could not be used (it could not be opened, or it is not a regular file); remove "
       "it"},
      {"installer_cut_short",
       "an install or uninstall of Parlox was cut short before it ended; run install.sh again, which takes it back "
       "or finishes it"},
      {"installer_state",
       "the folder where install.sh keeps its state could not be used (it could not be made, or it is a link or "
       "another user's)"},
      {"swap_failed", "the installed folder could not be replaced"},
      {"swap_unsupported",
       "the folder Parlox is installed in is on a file system that cannot swap two folders in one step (FAT, NFS); "
       "install the release with its install.sh"},
      {"swap_changed",
       "another program put something else in place of the installed folder as the update swapped it; that is left "
       "there"},
      {"swap_left",
       "another program changed the installed folder as the update swapped it, and what came out could not be put "
       "back; everything is left where it is, with a folder .parlox-staging-… beside it"},
      {"new_program",
       "the new version's program did not run here to swap the folders (does this system lack a "
       "library it needs?)"},
  };
  const auto it = reasons.find(code);
  return std::string(it != reasons.end() ? it->second : "the update stopped before it replaced the program");
}

base::Result<std::string> TakeNotInstalled(const std::string& path) {
  auto opened = base::fs::File::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    if (base::fs::IsNotExist(opened.error())) return std::string();
    return base::Fail(opened.error());
  }
  // A record that cannot be read gives no reason of its own.
  std::string code = opened->ReadAt(0, 64).value_or("");
  code = code.substr(0, code.find('\n'));
  PARLOX_TRY(base::fs::Remove(path));
  return NotInstalledReason(code);
}

}  // namespace parlox::update
