#include "shell/start_failure_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"

namespace parlox::shell {

base::Error AtHome(const std::string& home, base::Error err) {
  std::string text = err.Message();
  return base::Error::Typed(HomeFailure{home}, std::move(text), std::move(err));
}

namespace {

// The user's name for a user id, else the number.
std::string UserName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name && *pw.pw_name) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

// A path as one word of a command the user may type.
std::string ShellWord(std::string_view s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_./-+,:@%=") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every path from the root down to path: "/a", "/a/b", "/a/b/c".
std::vector<std::string> PathsTo(const std::string& path) {
  std::vector<std::string> out;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  out.push_back(path);
  return out;
}

bool Exists(const std::string& path) { return static_cast<bool>(base::fs::StatInfo(path)); }

// The first path on the way to the meetings folder (the application
// directory's parents, itself, its meetings folder) that is there and is no folder.
std::optional<std::string> FileInTheWay(const std::string& home) {
  for (const auto& p : PathsTo(base::fs::JoinPath(home, "meetings"))) {
    auto info = base::fs::StatInfo(p);
    if (!info) return std::nullopt;
    if (info->type != base::fs::FileType::kDirectory) return p;
  }
  return std::nullopt;
}

// The application directory, or the nearest of its parents that is there.
std::string NearestExisting(const std::string& home) {
  std::string found = "/";
  for (const auto& p : PathsTo(home)) {
    if (!base::fs::IsDir(p)) break;
    found = p;
  }
  return found;
}

// The first place on the way that the user may not use: a parent that
// cannot be passed, the folder the application directory would be made in,
// the directory itself, or one of its entries that the start needs.
std::optional<std::string> Refused(const std::string& home) {
  for (const auto& p : PathsTo(home)) {
    if (!base::fs::IsDir(p)) break;
    if (!base::fs::Searchable(p)) return p;
  }
  const std::string nearest = NearestExisting(home);
  if (!base::fs::Writable(nearest)) return nearest;
  if (nearest != home) return std::nullopt;
  const std::string meetings = base::fs::JoinPath(home, "meetings");
  if (Exists(meetings) && !(base::fs::Writable(meetings) && base::fs::Searchable(meetings))) return meetings;
  const std::string lock = base::fs::JoinPath(home, "parlox.lock");
  if (Exists(lock) && !(base::fs::Readable(lock) && base::fs::Writable(lock))) return lock;
  const std::string settings = base::fs::JoinPath(home, "config.yaml");
  if (Exists(settings) && !base::fs::Readable(settings)) return settings;
  return std::nullopt;
}

bool Within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// What is wrong and what to do, for the application directory `home` and the
// error's errno; nothing where it is none of the known failures.
std::optional<std::pair<std::string, std::string>> Problem(const std::string& home, int code) {
  constexpr std::string_view kElsewhere = "set PARLOX_HOME to another folder";
  constexpr std::string_view kOtherDisk = "set PARLOX_HOME to a folder on another disk";
  switch (code) {
    case ENOTDIR:
    case EEXIST: {
      const auto file = FileInTheWay(home);
      if (!file) return std::nullopt;
      return std::pair{fmt::format("{} is a file where a folder is needed.", *file),
                       fmt::format("Move or rename that file, or {}.", kElsewhere)};
    }
    case EROFS:
      return std::pair{std::string("the disk it is on can only be read (it is mounted read-only)."),
                       fmt::format("Make that disk writable again, or {}.", kOtherDisk)};
    case EDQUOT:
      return std::pair{
          std::string("you have used up your disk quota there."),
          fmt::format("Free some space by deleting or moving files you no longer need, or {}.", kOtherDisk)};
    case ENOSPC: {
      auto files = base::fs::FreeFiles(NearestExisting(home));
      std::string what = files && *files == 0
                             ? "the disk it is on has no room for new files: every file entry (inode) on it is used."
                             : "the disk it is on is full.";
      return std::pair{
          std::move(what),
          fmt::format("Free some space on that disk by deleting or moving files you no longer need, or {}.",
                      kOtherDisk)};
    }
    case EACCES:
    case EPERM: {
      const auto refused = Refused(home);
      if (!refused) return std::nullopt;
      auto info = base::fs::StatInfo(*refused);
      if (!info) return std::nullopt;
      const bool folder = info->type == base::fs::FileType::kDirectory;
      if (info->owner != ::geteuid()) {
        std::string what = fmt::format("{} belongs to another user ({}), and you may not {} it.", *refused,
                                       UserName(info->owner), folder ? "make or change files in" : "change");
        if (!Within(*refused, home)) {
          return std::pair{std::move(what), std::string("Set PARLOX_HOME to a folder of your own, for example one in "
                                                        "your home folder.")};
        }
        return std::pair{std::move(what),
                         fmt::format("Make the folder yours again (for example: sudo chown -R {} {}), or set "
                                     "PARLOX_HOME to a folder of your own.",
                                     ShellWord(UserName(::geteuid())), ShellWord(home))};
      }
      return std::pair{fmt::format("you have no permission to {} {}.", folder ? "write in" : "change", *refused),
                       fmt::format("Fix the permission (for example: chmod u+{} {}), or {}.", folder ? "rwx" : "rw",
                                   ShellWord(*refused), kElsewhere)};
    }
    default: return std::nullopt;
  }
}

}  // namespace

StartFailureText DescribeStartFailure(const base::Error& err) {
  const auto* at = err.As<HomeFailure>();
  const int code = base::fs::ErrnoOf(err);
  if (at == nullptr || code == 0) return {err.Message(), ""};
  auto home = base::fs::AbsolutePath(at->home);
  if (!home) return {err.Message(), ""};
  auto problem = Problem(*home, code);
  if (!problem) return {err.Message(), ""};
  return {fmt::format("Parlox keeps your meetings and settings in the folder {}, but {}\n\n{}", *home, problem->first,
                      problem->second),
          err.Message()};
}

}  // namespace parlox::shell
