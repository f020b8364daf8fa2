// Toasts through the desktop's notification server (org.freedesktop.Notifications
// on the session bus), sent without waiting: the main thread hands each toast
// to the bus and goes on, and the server's answer comes back to it later. A
// server that does not answer costs the toast it was sent and nothing else.
//
// A toast about a meeting carries a default action: clicking it opens the
// meeting's launch link in this program. Every toast names the launcher entry
// the installer writes, so that the server ties it to the program (its name,
// its icon, its notification settings).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shell/tray.h"

namespace parlox::desktop {

struct ToastOptions {
  // How long the server has to take a toast before it counts as lost.
  std::chrono::milliseconds answer_within = std::chrono::seconds(10);
  // Toasts the server may leave unanswered at once; a toast beyond them is
  // dropped at once, so that a server that hangs holds only these.
  size_t max_unanswered = 4;
};

class NotifyToaster : public shell::Toaster {
 public:
  // `open_link` receives "parlox://meeting/<id>" on the main thread when a
  // meeting's toast is clicked.
  explicit NotifyToaster(std::function<void(const std::string& link)> open_link, ToastOptions opts = {});
  // Gives up the toasts still waiting for an answer.
  ~NotifyToaster() override;
  NotifyToaster(const NotifyToaster&) = delete;
  NotifyToaster& operator=(const NotifyToaster&) = delete;

  void Show(const shell::Toast& toast, std::function<void(const base::Status&)> done) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::desktop
