// Changes in watched directories as the system reports them (Linux inotify).
// The kernel queues a change before the call that made it returns, so a
// reader that drains the queue before it reads sees every change finished
// before that, whatever the change did to sizes and times.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace parlox::base::fs {

class DirWatch {
 public:
  enum class Kind {
    kEntry,     // an entry (name) was created, written, closed after writing, changed, moved or removed
    kSelf,      // the directory itself changed: its mode, or it was moved or removed
    kGone,      // the watch ended (the directory is gone); its id may be given again
    kOverflow,  // the queue was full and changes were lost (wd is -1)
  };
  struct Event {
    int wd = -1;
    Kind kind = Kind::kEntry;
    std::string name;
  };

  // A watch for directories on dir's file system. Fails where changes there
  // may go unreported: no inotify, the user's limit of watchers reached, or
  // a file system other machines may change (only local disk and memory file
  // systems are watched).
  static Result<DirWatch> Open(const std::string& dir);
  // Watches dir (a link is followed) and gives the id its events carry.
  Result<int> Add(const std::string& dir);
  void Remove(int wd);
  // The events queued so far, in order; never waits.
  Result<std::vector<Event>> Drain();

 private:
  Fd fd_;
};

}  // namespace parlox::base::fs
