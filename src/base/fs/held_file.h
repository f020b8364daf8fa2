// The held-file save: a file read and then replaced by a changed version of
// it, so that nothing another program writes to it meanwhile is lost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/files.h"

namespace parlox::base::fs {

// What a replacement of a held file fails with when the file no longer
// holds what was read.
inline const Error kErrChanged = Error::Fixed("the file was changed by another program meanwhile");
// What it fails with when another program keeps writing the file.
inline const Error kErrBeingWritten = Error::Fixed("the file is being written by another program");

// A program that writes a file in place (a shell's "> file", an editor that
// empties the file and writes it again) leaves it empty or half written for
// a moment. Such a file counts as being written while another program holds
// it open for writing (where the system tells: for the file's owner, and for
// root, on a file system with leases), while it changed within the last
// kSettleInterval, and while it has been empty for less than
// kSettleEmptyWaits intervals. Where the system cannot tell who holds the
// file open (a drive without leases: FAT through FUSE, some network file
// systems; another user's file), a file that changed within the last
// kSettleEmptyWaits intervals counts as being written too. A reader waits
// for it kSettleMaxWaits intervals at most.
inline constexpr std::chrono::milliseconds kSettleInterval{100};
inline constexpr int kSettleEmptyWaits = 20;
inline constexpr int kSettleMaxWaits = 50;
// Where the system cannot tell who holds a file open, a file that changed
// within the last kMaybeStillWrittenWithin may still be written by a program
// that paused in the middle of its write for longer than a reader waits.
inline constexpr std::chrono::seconds kMaybeStillWrittenWithin{10};

// A file read in order to be replaced by a changed version of what it held
// (a settings document), so that nothing another program writes to the file
// meanwhile is lost and the change is never made on a half-written file.
//
// Read waits until no program is writing the file, reads it and keeps it open
// (and share-locked) until the HeldFile goes. Replace puts the new file in
// place only while the file still holds what was read: the new file first
// takes a name of its own beside the file ("<name>.<pid>.<n>.<read>.<written>.held",
// the last two the first 16 hexadecimal digits of the SHA-256 of what was
// read and of what is written), which no clean-up of temporary files takes;
// then it trades names with the file in one step, so a reader always finds a
// whole file. The file pushed out is then looked at through the descriptor
// kept since the read: it must be the file read, hold what was read, and be
// held open for writing by no other program (where the system cannot tell,
// it must stay so for one interval). Only then is it removed. Otherwise the
// trade is undone (while the new file is still in place) and Replace fails
// with kErrChanged (kErrBeingWritten while a program keeps it open for
// writing); what another program put there is never removed: when it cannot
// go back in place (another program replaced the file meanwhile), it stays
// under the hold name, and the `kept` function given to Read is told of it.
//
// A save killed between the trade and the check leaves the pushed-out file
// under its hold name; the next Read of that file finds it (its lock free: a
// replacement at work keeps every file under its hold name locked, be it the
// new file, the file pushed out or the new file on its way out after an
// undo; the process id in the name is not asked, since another program may
// have it by now) and removes it when it holds what that save read or
// wrote, puts it back in place when a program wrote into it and the file
// still holds what the killed save wrote, and else leaves it (told to
// `kept` when it holds such a program's text, at each Read that finds it).
//
// The undo and that recovery put a file back in one step: a trade of names,
// after which what came out is looked at. What is not the file expected
// there, holding what it is expected to hold (another program saved or
// wrote it a moment before), goes back in place, and the file that was to
// go back stays under its hold name, told to `kept`.
//
// The new file keeps the mode, the owner (where the system lets this
// process give it) and the group of the file read; where it cannot have that
// group, its group gets no access. On a file system that holds no modes
// (FAT) the mode is left as the system gives it. On a file system without the
// exchange of names, the file is compared just before the rename over it and
// the pushed-out file, which then has no name, is checked through the
// descriptor; what a program wrote into it is written back in place.
class HeldFile {
 public:
  // Told of a file left beside the one replaced that holds what another
  // program wrote (see above), as soon as it is left there.
  using OnKept = std::function<void(const std::string& file)>;

  // What a test makes happen between the steps, as other programs would.
  struct Hooks {
    // One wait for a file being written (sleeps kSettleInterval when unset).
    std::function<void()> wait;
    // The time now in nanoseconds of the system clock (that clock when unset).
    std::function<int64_t()> now;
    // Right after the new file took the old one's place.
    std::function<void()> after_swap;
    // Right before a pushed-out file is put back in place (by the undo, or
    // by the recovery of a killed replacement's), once what is in place was
    // looked at.
    std::function<void()> before_put_back;
    // Right after a pushed-out file went back in place in its exchange of
    // names, before what came out of that place is looked at.
    std::function<void()> after_put_back;
  };

  // Reads the file at path (through symbolic links: the file they point to),
  // waiting while another program writes it; none when there is no file.
  // `whole`, when given, tells whether a text is a whole file (a document
  // that parses): where the system cannot tell who holds the file open, one
  // that is not, changed within the last kSettleEmptyWaits intervals, is
  // being written. Fails with kErrBeingWritten when the file is still being
  // written after kSettleMaxWaits intervals, and with kErrNotRegular for what
  // is not a regular file. `kept` is told of files left aside by this
  // Read, and by the Replace of what it gives, also when either fails.
  static Result<HeldFile> Read(const std::string& path, Hooks hooks = {},
                               const std::function<bool(std::string_view)>& whole = {}, OnKept kept = {});

  HeldFile(HeldFile&&) = default;
  HeldFile& operator=(HeldFile&&) = default;

  // What the file held; none when there was no file.
  const std::optional<std::string>& Text() const { return text_; }
  // Whether another program may still have been writing what was read: the
  // system cannot tell who holds the file open, and the file had changed
  // within the last kMaybeStillWrittenWithin (a text that is not whole is
  // then perhaps a write still under way).
  bool MaybeStillWritten() const { return maybe_written_; }
  // Replaces the file with data as described above; a new file (there was
  // none) gets `new_mode`. Gives the key of the new file. Call it once.
  Result<FileKey> Replace(std::string_view data, mode_t new_mode = 0600);

 private:
  HeldFile() = default;
  enum class Pushed { kIntact, kWritten, kBusy };
  void Wait() const;
  int64_t Now() const;
  int64_t SinceChange(const FileKey& key) const;
  bool Settled(int fd, const FileKey& key, int quiet, std::optional<bool> writer) const;
  Pushed Watch() const;
  bool StillAsRead() const;
  void KeepOrRemove(const std::string& held);

  std::string target_;
  Hooks hooks_;
  Fd fd_;  // the file read, share-locked
  FileKey key_;
  mode_t perm_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<std::string> text_;
  bool maybe_written_ = false;
  OnKept kept_;
};

}  // namespace parlox::base::fs
