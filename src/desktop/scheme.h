// The page's transport: every request of the web view to "parlox-app://parlox/"
// (the front-end files and the API) becomes an httpd::Request for the service's
// handler in this process. The body is read in chunks on a worker thread, the
// handler runs there, and the answer is handed to WebKit on the main thread: at
// once when complete, or as a stream from the first flush on, each flushed piece
// reaching the page when flushed.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/context.h"
#include "base/tasks.h"
#include "httpd/http.h"

namespace parlox::desktop {

inline constexpr std::string_view kScheme = "parlox-app";
inline constexpr std::string_view kOrigin = "parlox-app://parlox";

class SchemeHandler {
 public:
  // Registers the scheme on `context` (secure and CORS-enabled) for requests
  // of `view` only. `ctx` parents every request's context.
  SchemeHandler(WebKitWebContext* context, httpd::Handler handler, base::Ctx ctx);
  ~SchemeHandler();  // Close() when not yet closed

  // Main thread: the one web view whose requests are served.
  void SetView(WebKitWebView* view) { view_ = view; }
  // Cancels every running request (their streams end) and joins the workers.
  void Close();

  struct Stream;

 private:
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  void Serve(WebKitURISchemeRequest* request);

  httpd::Handler handler_;
  base::Ctx ctx_;
  WebKitWebView* view_ = nullptr;
  std::mutex mu_;  // guards streams_
  std::set<std::shared_ptr<Stream>> streams_;
  base::TaskGroup workers_;  // last: stopped before the rest goes
};

// True when `uri` addresses the page's origin ("parlox-app://parlox/...").
bool IsPageURI(std::string_view uri);

}  // namespace parlox::desktop
