// Fakes of the desktop services a tray and its toasts talk to on the session
// bus, each on a connection and a thread of its own so that the code under
// test, in this process or another, reaches them over the bus as it reaches
// a real desktop:
//   - FakeNotificationServer owns org.freedesktop.Notifications, records
//     every toast and sends a toast's action as a user's click does;
//   - FakeStatusNotifierWatcher owns org.kde.StatusNotifierWatcher and
//     records the tray items that register; it says a panel hosts them
//     unless told otherwise, and can stop answering;
//   - TrayItemClient reads a registered item (title, icon, menu) and clicks
//     its menu items as a panel does.
// The bus is the one named by DBUS_SESSION_BUS_ADDRESS (dbus-run-session).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace parlox::test {

class BusService;

class FakeNotificationServer {
 public:
  struct Toast {
    uint32_t id = 0;
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    // Pairs of action key and label, as sent.
    std::vector<std::string> actions;
    // The hints whose values are strings.
    std::map<std::string, std::string> hints;
    int32_t timeout = -1;
  };

  // Owns the name on the session bus; fails when the bus cannot be reached
  // or another owner holds the name. `on_toast` (optional) is told of each
  // toast shown, on the server's thread.
  static base::Result<std::unique_ptr<FakeNotificationServer>> Start(
      std::function<void(const Toast&)> on_toast = nullptr);
  ~FakeNotificationServer();

  std::vector<Toast> Toasts() const;
  // Waits until at least n toasts arrived; false after test::kPatience.
  bool WaitForToasts(size_t n) const;
  // Emits ActionInvoked for the toast and then NotificationClosed (reason 2,
  // dismissed by the user), as a server does when the toast is clicked.
  void InvokeAction(uint32_t id, const std::string& action_key);
  // While set, Notify answers with a D-Bus error instead of showing the toast.
  void SetRefuse(bool refuse);

 private:
  struct State;
  FakeNotificationServer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<BusService> service_;
};

class FakeStatusNotifierWatcher {
 public:
  static base::Result<std::unique_ptr<FakeStatusNotifierWatcher>> Start();
  ~FakeStatusNotifierWatcher();

  struct Item {
    std::string bus_name;     // the registering connection's unique name
    std::string object_path;  // of its org.kde.StatusNotifierItem
  };
  std::vector<Item> Items() const;
  // Waits until an item registered; false after test::kPatience.
  bool WaitForItem() const;
  // What IsStatusNotifierHostRegistered answers (true at first). A host that
  // comes is announced with StatusNotifierHostRegistered, as a panel's
  // registration is.
  void SetHostRegistered(bool registered);
  // While not answering (a watcher that hangs), the watcher takes no call
  // until it answers again: a caller's call runs into its time limit.
  void SetAnswering(bool answering);

 private:
  struct State;
  FakeStatusNotifierWatcher() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<BusService> service_;
};

class TrayItemClient {
 public:
  struct MenuEntry {
    int32_t id = 0;
    std::string label;
    std::string accessible_desc;
    bool enabled = true;
    bool visible = true;
  };

  static base::Result<std::unique_ptr<TrayItemClient>> Connect(const FakeStatusNotifierWatcher::Item& item);
  ~TrayItemClient();

  base::Result<std::string> Title() const;
  base::Result<std::string> IconName() const;
  base::Result<std::string> IconThemePath() const;
  // The menu's top-level entries, separators left out, in their order.
  base::Result<std::vector<MenuEntry>> Menu() const;
  // Clicks the top-level entry with that label.
  base::Status Click(const std::string& label) const;
  // A left click on the icon (released), and a middle click.
  base::Status Activate() const;
  base::Status SecondaryActivate() const;
  // Whether the item asks the panel to show its menu on a left click.
  base::Result<bool> ItemIsMenu() const;

 private:
  struct Impl;
  explicit TrayItemClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::test
