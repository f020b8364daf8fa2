#include "shell/placement.h"

namespace parlox::shell {

bool UsableSavedBounds(const winbounds::Rect& r) { return r.w >= 400 && r.h >= 300; }

void SetAbsolutePosition(Window& window, int x, int y) {
  window.SetPosition(0, 0);
  const Point origin = window.Position();
  window.SetPosition(x - origin.x, y - origin.y);
}

PlacementTracker::PlacementTracker(std::string path, State& state, MonitorSource monitors)
    : path_(std::move(path)), state_(state), monitors_(std::move(monitors)) {
  if (auto loaded = LoadWindowState(path_)) last_ = *loaded;
}

PlacementTracker::~PlacementTracker() { Stop(); }

WindowState PlacementTracker::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void PlacementTracker::Restore(Window& window) {
  const WindowState saved = Last();
  if (saved.normal && UsableSavedBounds(*saved.normal)) {
    const winbounds::Rect r =
        winbounds::Clamp(*saved.normal, monitors_ ? monitors_() : std::vector<winbounds::MonitorArea>{});
    window.SetSize(r.w, r.h);
    SetAbsolutePosition(window, r.x, r.y);
  }
  if (saved.maximized) window.Maximise();
}

void PlacementTracker::SaveIfChanged(Window& window) {
  // A hidden window has no place on the screen: what it reports is not where
  // it shows again (the place it was first shown at, say).
  if (state_.compact_mode.load() || !window.IsShown() || window.IsMinimised()) return;
  WindowState now;
  now.maximized = window.IsMaximised();
  if (!now.maximized) {
    const Point pos = window.Position();
    const Extent size = window.Size();
    now.normal = winbounds::Rect{pos.x, pos.y, size.w, size.h};
    // Smaller than any normal window the next start would restore: the
    // compact view's size on its way in or out, never the user's own.
    if (!UsableSavedBounds(*now.normal)) return;
  }
  {
    std::lock_guard lock(mu_);
    if (now.maximized) now.normal = last_.normal;
    if (now == last_) return;
    last_ = now;
  }
  (void)SaveWindowState(path_, now);  // a failed write is tried again at the next change
}

void PlacementTracker::Tick() {
  auto window = state_.AppContext();
  if (window && window->Alive()) SaveIfChanged(*window);
}

void PlacementTracker::StartPolling(const base::Ctx& ctx, std::chrono::milliseconds every) {
  poll_ = std::jthread([this, ctx, every](std::stop_token stop) {
    auto stop_ctx = base::WithCancel(ctx);
    std::stop_callback on_stop(stop, [&] { stop_ctx->Cancel(); });
    while (stop_ctx->Sleep(every)) Tick();
  });
}

void PlacementTracker::Stop() {
  if (poll_.joinable()) {
    poll_.request_stop();
    poll_.join();
  }
}

}  // namespace parlox::shell
