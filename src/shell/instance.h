// One running program per application directory.
//
// The first start takes an exclusive flock on "parlox.lock" in the application
// directory and listens on a Unix socket beside it; a later start finds the lock
// taken, sends its command-line texts and working directory over the socket and
// ends. The kernel drops the lock of a process that dies, so a crashed primary
// leaves nothing stale behind: the next start becomes the primary. A primary
// that is quitting answers so instead of taking the texts: the start waits for
// it to end and becomes the primary itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace parlox::shell {

// What a second start hands to the running program.
struct HandOver {
  std::vector<std::string> args;  // the command line after the program path
  std::string cwd;
};

class Instance {
 public:
  ~Instance();  // stops listening, removes the socket, releases the lock
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Receives each hand-over on the listening thread. Hand-overs that arrive
  // while none is set are answered and dropped. `quitting`, when given, is
  // asked before each hand-over is taken: while it answers true the start is
  // told that this program is quitting.
  void OnHandOver(std::function<void(const HandOver&)> fn, std::function<bool()> quitting = nullptr);
  // This program is quitting for good: every later start is told so (and
  // waits for the lock), none is taken.
  void Quit();

  const std::string& SocketPath() const { return socket_path_; }

  struct Private {};
  Instance(Private, base::fs::FileLock lock, base::fs::Fd listen_fd, base::fs::Fd wake_fd, std::string socket_path);

 private:
  void Serve(const std::stop_token& stop);
  void Receive(int conn);

  base::fs::FileLock lock_;
  base::fs::Fd listen_fd_;
  base::fs::Fd wake_fd_;  // an eventfd that ends the listening thread's poll
  std::string socket_path_;
  std::mutex mu_;  // guards on_hand_over_, quitting_ and quit_
  std::function<void(const HandOver&)> on_hand_over_;
  std::function<bool()> quitting_;
  bool quit_ = false;
  std::jthread thread_;
};

// Takes the instance lock of the application directory (created when missing).
// The primary gets its Instance; a later start hands `mine` to the running
// program and gets null. While the primary has the lock but does not listen yet
// the hand-over is retried for up to `patience`; when the primary ends in the
// meantime, this start takes the lock itself. A primary that answers that it
// is quitting is waited for up to `quit_patience`, then this start takes the
// lock.
base::Result<std::unique_ptr<Instance>> ClaimInstance(
    const std::string& home, const HandOver& mine, std::chrono::milliseconds patience = std::chrono::seconds(10),
    std::chrono::milliseconds quit_patience = std::chrono::minutes(2));

}  // namespace parlox::shell
