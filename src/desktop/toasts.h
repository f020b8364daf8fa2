// Toasts through the desktop's notification server (libnotify). A toast about
// a meeting carries a default action: clicking it opens the meeting's launch
// link in this program.
#pragma once

#include <functional>
#include <string>

#include "shell/tray.h"

namespace parlox::desktop {

class NotifyToaster : public shell::Toaster {
 public:
  // `open_link` receives "parlox://meeting/<id>" on the main thread when a
  // meeting's toast is clicked.
  explicit NotifyToaster(std::function<void(const std::string& link)> open_link);
  ~NotifyToaster() override;
  base::Status Show(const shell::Toast& toast) override;

 private:
  std::shared_ptr<std::function<void(const std::string&)>> open_link_;
};

}  // namespace parlox::desktop
