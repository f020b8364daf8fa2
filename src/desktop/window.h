// The desktop window: GTK 3 + WebKitGTK 4.1 on X11. The page loads from the
// custom scheme (desktop/scheme.h), the window runtime and the bridge object
// are injected at document start, and the page's calls come back as messages
// answered with promises. Navigation away from the page is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "shell/app.h"
#include "shell/state.h"

namespace parlox::desktop {

// The window context of the GTK window (what the shell's parts see).
class WebWindow : public shell::Window {
 public:
  struct Impl;
  explicit WebWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool Alive() const override;
  void Show() override;
  void Hide() override;
  void Minimise() override;
  void ShowMinimised() override;
  void Unminimise() override;
  void Maximise() override;
  bool IsMaximised() override;
  bool IsMinimised() override;
  bool IsShown() override;
  shell::Point Position() override;
  shell::Extent Size() override;
  void SetSize(int w, int h) override;
  void SetPosition(int x, int y) override;
  void SetKeepAbove(bool on) override;
  void Emit(std::string_view name, const base::JSON& payload) override;
  base::Result<std::string> SaveFileDialog(const shell::SaveDialogOptions& opts) override;
  void Quit() override;
  base::Status HoldKeyboard(bool on, std::function<void()> on_lost) override;

  // Runs a script in the page (top frame, page world) and answers its value as
  // JSON (a promise is awaited). For tests and the memory benchmark.
  base::Result<base::JSON> Evaluate(std::string_view script);
  // The web view's current address.
  std::string URI();
  // Whether the window is mapped on the screen.
  bool Mapped();

 private:
  std::shared_ptr<Impl> impl_;
};

struct GtkOptions {
  // Told about the window once it has started (tests keep it to drive the page).
  std::function<void(const std::shared_ptr<WebWindow>&)> on_window;
  // The page's first address (default: the origin's root).
  std::string start_path = "/";
  // Opens an http(s) address in the browser (default: the desktop's default
  // browser); tests record instead. Answers whether it opened.
  std::function<bool(const std::string& url)> open_url;
};

// Where a window about to hold the keyboard calls the hook tests set: after
// it has found itself in front and before it takes the keyboard, on the main
// thread. An empty function calls nothing.
void SetBeforeGrabHook(std::function<void()> hook);

// The window framework over GTK; Run must be called on the process's main thread.
std::unique_ptr<shell::Framework> NewGtkFramework(GtkOptions opts = {});

}  // namespace parlox::desktop
