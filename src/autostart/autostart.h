// Starting the program when the user logs in: an XDG autostart entry
// ("parlox.desktop" in the user's autostart directory) that runs the program
// with --autostart. The program starts at log-in exactly when the entry
// exists, whatever it holds. The launcher entry, which the installer writes,
// quotes the program's path by the same rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::autostart {

// Whether the program starts at log-in, and switching it.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<bool> IsEnabled() = 0;
  virtual base::Status SetEnabled(bool on) = 0;
};

inline constexpr std::string_view kEntryName = "parlox.desktop";
// The id of the program's entries: their file name less ".desktop", as a
// notification's "desktop-entry" hint names the launcher entry.
inline constexpr std::string_view kEntryId = "parlox";
static_assert(kEntryName.starts_with(kEntryId) && kEntryName.substr(kEntryId.size()) == ".desktop");

inline const base::Error kErrControlCharacter =
    base::Error::Fixed("autostart: the program's path holds a control character");
inline const base::Error kErrNotUTF8 = base::Error::Fixed("autostart: the program's path is not valid UTF-8");
inline const base::Error kErrNoConfigDir =
    base::Error::Fixed("autostart: neither XDG_CONFIG_HOME nor HOME names an absolute directory");

// The value of the entry's Exec key that runs `program` with --autostart:
// the path quoted as one argument by the desktop-entry rules ("%" doubled;
// '"', '`', '$' and '\' escaped inside double quotes), then the backslashes
// escaped once more as the key file's string values require. A path holding
// a control character (a line feed would add keys to the entry) or bytes
// that are not UTF-8 is refused.
base::Result<std::string> ExecValue(std::string_view program);

// The same quoting with other arguments after the program (written as they are:
// field codes such as %u stay field codes).
base::Result<std::string> ExecValueWith(std::string_view program, std::string_view args);

// The whole entry for `program`: it runs the program with --autostart, and
// names it in TryExec, so that a session skips the entry once the program is
// gone.
base::Result<std::string> EntryText(std::string_view program);

// The window's class (WM_CLASS), which a launcher entry names so that the
// desktop ties the window to it.
inline constexpr std::string_view kWindowClass = "Parlox";

// The launcher entry ("parlox.desktop" in the applications directory) that
// starts `program` with a link it is given (%u) and makes it the handler of
// parlox:// links; its icon is the themed icon "parlox". A path of letters,
// digits and "/._-+" alone is written as it is, any other quoted as above.
base::Result<std::string> LauncherEntryText(std::string_view program);

// The user's autostart directory: $XDG_CONFIG_HOME/autostart, or
// $HOME/.config/autostart when XDG_CONFIG_HOME is unset or not absolute.
base::Result<std::string> UserAutostartDir();

// The store over one entry file.
class XdgStore : public Store {
 public:
  using ProgramPath = std::function<base::Result<std::string>()>;
  // `entry_path` is the entry's file; `program` gives the path written into it.
  XdgStore(std::string entry_path, ProgramPath program);

  // On when the entry exists (a directory in its place is no entry); never
  // fails: what cannot be looked at counts as off.
  base::Result<bool> IsEnabled() override;
  // On: writes the entry (mode 0644, its directory created 0700 when
  // missing) so that a crash leaves the old entry or the new one, whole.
  // Off: removes it; an entry that does not exist is no error.
  base::Status SetEnabled(bool on) override;

 private:
  std::string entry_path_;
  ProgramPath program_;
};

// The store of the running program over the user's autostart directory.
base::Result<std::unique_ptr<Store>> NewUserStore();

}  // namespace parlox::autostart
