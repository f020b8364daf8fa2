// Loading and saving config.yaml.
//
// A save never leaves a half-written settings file behind and never loses
// what another program writes into it: it makes its change on config.yaml as
// read once no program is writing it, and puts the new document in place in
// one exchange of names only while config.yaml still holds what was read
// (base::fs::HeldFile). A config.yaml kept as a symbolic link stays one: the
// file it points to is replaced. A new file gets mode 0600 and a missing
// directory 0700; a file or directory that exists keeps the mode and the
// group its owner gave it. Keys of the replaced file that the document does
// not know (added by hand, or by a newer version of the program) are written
// back after the document's own.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/fs.h"
#include "config/config.h"

namespace parlox::config {

base::Result<std::optional<std::string>> ReadFileText(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::fs::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
  return base::Fail(text.error());
}

base::Result<Config> FromFileText(const std::optional<std::string>& text) {
  if (!text) return Defaults();
  return Parse(*text);
}

base::Result<Config> LoadFile(const std::string& path) {
  auto text = PARLOX_TRY(ReadFileText(path));
  return FromFileText(text);
}

namespace {

// The message of a save that another program's writing stopped.
base::Error BeingWritten(const base::Error& err, const std::string& path) {
  return base::Wrapf(err, "{} is being written by another program: change the setting again once it is done", path);
}

}  // namespace

base::Result<Saved> UpdateFile(const std::string& path, const std::function<base::Status(Config&)>& change,
                               const UpdateOptions& opts) {
  // (Each attempt's read tells again of what an earlier one left aside.)
  std::vector<std::string> told;
  const auto kept = [&](const std::string& file) {
    if (std::find(told.begin(), told.end(), file) != told.end()) return;
    told.push_back(file);
    if (opts.kept) opts.kept(file);
  };
  for (int attempt = 1;; ++attempt) {
    auto held = base::fs::HeldFile::Read(
        path, opts.hooks, [](std::string_view text) { return Parse(text).has_value(); }, kept);
    if (!held) {
      if (base::IsError(held.error(), base::fs::kErrBeingWritten)) return base::Fail(BeingWritten(held.error(), path));
      return base::Fail(base::Wrap(held.error(), "the settings file cannot be read"));
    }
    const auto& read = held->Text();
    auto doc = opts.document_of ? opts.document_of(read) : FromFileText(read);
    if (!doc && held->MaybeStillWritten()) {
      return base::Fail(base::Wrapf(doc.error(),
                                    "{} was changed outside Parlox a few seconds ago and cannot be read ({}): another "
                                    "program may still be writing it; change the setting again once it is done, or "
                                    "else correct or remove it",
                                    path, doc.error().Message()));
    }
    if (!doc) {
      return base::Fail(base::Wrapf(doc.error(),
                                    "{} was changed outside Parlox and cannot be read ({}): correct or remove it, "
                                    "then change the setting again",
                                    path, doc.error().Message()));
    }
    PARLOX_TRY(change(*doc));
    // The application directory (never the working directory of a bare file
    // name) is created when missing; each new directory gets mode 0700.
    if (const std::string dir = base::fs::DirName(path); !dir.empty()) PARLOX_TRY(base::fs::MkdirAll(dir, 0700));
    // What the replaced file held decides only which unknown keys are kept: a
    // file that cannot be parsed gives none.
    auto text = PARLOX_TRY(Encode(*doc, read ? std::string_view(*read) : std::string_view()));
    if (opts.hooks.before_write) opts.hooks.before_write();
    auto replaced = held->Replace(text, 0600);
    if (!replaced) {
      if (base::IsError(replaced.error(), base::fs::kErrBeingWritten)) {
        return base::Fail(BeingWritten(replaced.error(), path));
      }
      // Saved by another program meanwhile (an editor): the change is made
      // again on what that program left.
      if (!base::IsError(replaced.error(), base::fs::kErrChanged)) return base::Fail(replaced.error());
      if (attempt < kSaveAttempts) continue;
      return base::Fail(base::Wrapf(replaced.error(),
                                    "{} kept being changed by another program while the setting was saved: "
                                    "change the setting again",
                                    path));
    }
    auto saved = PARLOX_TRY(FromFileText(text));
    return Saved{std::move(saved), std::move(text)};
  }
}

base::Status SaveFile(const std::string& path, const Config& cfg, const SaveHooks& hooks) {
  UpdateOptions opts;
  // The whole document is replaced: what the file gave does not matter.
  opts.document_of = [](const std::optional<std::string>&) -> base::Result<Config> { return Defaults(); };
  opts.hooks = hooks;
  PARLOX_TRY(UpdateFile(
      path,
      [&](Config& c) {
        c = cfg;
        return base::Ok();
      },
      opts));
  return base::Ok();
}

base::Result<Config> Load() {
  auto path = PARLOX_TRY(Path());
  return LoadFile(path);
}

base::Status Save(const Config& cfg) {
  auto path = PARLOX_TRY(Path());
  return SaveFile(path, cfg);
}

}  // namespace parlox::config
