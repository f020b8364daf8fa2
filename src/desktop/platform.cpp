/*
 * Assembles the Linux shell::Platform from the GTK framework and two part factories run at
 * start-up: the desktop part and the update part. The update part's options are filled from the
 * built-in feed URL and the running program's path, and then the caller's hook may change them
 * last.
 */
#include "desktop/platform.h"

#include <gio/gio.h>

#include <utility>

#include "base/fs.h"
#include "desktop/desk.h"
#include "update/handover.h"

namespace parlox::desktop {
namespace {

base::Status OpenInBrowser(const std::function<bool(const std::string&)>& open_url, const std::string& url) {
  // An opener supplied by the caller takes precedence. Otherwise GIO launches the default handler
  // for the URL, and its GError message, when there is one, goes into the returned error and is
  // freed.
  if (open_url) return open_url(url) ? base::Ok() : base::Fail(base::Errorf("cannot open {}", url));
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    auto e = base::Errorf("open {}: {}", url, err ? err->message : "failed");
    if (err) g_error_free(err);
    return base::Fail(e);
  }
  return base::Ok();
}

}  // namespace

std::string BuildUpdateBaseURL() {
#ifdef PARLOX_BUILD_UPDATE_BASE_URL
  return PARLOX_BUILD_UPDATE_BASE_URL;
#else
  return shell::DefaultUpdateBaseURL();
#endif
}

shell::Platform LinuxPlatform(GtkOptions opts, std::function<void(shell::UpdateOptions&)> adjust_updates) {
  // Copied before opts is moved into the framework, because the update part's lambda needs the
  // opener later.
  auto open_url = opts.open_url;
  shell::Platform p;
  p.framework = NewGtkFramework(std::move(opts));
  // The tray, the shortcut manager and the placement tracker.
  p.parts.push_back(NewLinuxDeskPart);
  // The update checks and the self-install of a verified release.
  p.parts.push_back([open_url, adjust = std::move(adjust_updates)](shell::Env& env) {
    shell::UpdateOptions u;
    u.base_url = shell::UpdateBaseURL(BuildUpdateBaseURL());
    u.feed_turned_off = shell::UpdateFeedTurnedOff();
    u.exe = base::fs::RunningProgramPath().value_or("");
    u.self_install = !u.exe.empty() && update::SelfInstallable(u.exe);
    u.installer_lock = true;
    u.open_url = [open_url](const std::string& url) { return OpenInBrowser(open_url, url); };
    if (adjust) adjust(u);
    return shell::NewUpdatePart(env, std::move(u));
  });
  return p;
}

}  // namespace parlox::desktop
