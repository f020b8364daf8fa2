/*
 * Serves the embedded front-end assets by request path. WebUIHandler normalises the path, then
 * answers a file with its content, a directory with its index.html or a generated listing, and any
 * other path with the root index.html. It answers 404 only when no index.html is embedded.
 */
#include "server/webui_handler.h"

#include <string>
#include <vector>

#include "httpd/fileserve.h"
#include "httpd/router.h"
#include "webui/webui.h"

namespace parlox::server {

namespace {

// Lists the direct children of dir, one per line. A deeper asset yields its first component with a
// trailing slash, so under "a" the asset "a/b/c.js" gives "b/". Only a repeat of the previous name
// is dropped.
void ServeDirListing(httpd::ResponseWriter& w, std::string_view dir) {
  std::string prefix = dir.empty() || dir == "." ? "" : std::string(dir) + "/";
  std::vector<std::string> names;
  for (const auto& a : webui::All()) {
    if (!a.path.starts_with(prefix)) continue;
    std::string_view rest = a.path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    body += "<a href=\"" + httpd::HTMLEscape(httpd::PercentEncodePath(n)) + "\">" + httpd::HTMLEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

bool ServeIndex(httpd::ResponseWriter& w, httpd::Request& r) {
  const webui::Asset* index = webui::Find("index.html");
  if (!index) return false;
  httpd::ServeContent(w, r, index->data, index->media_type);
  return true;
}

}  // namespace

void WebUIHandler(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string name = httpd::CleanPath(r.Path());
  std::string_view n = name;
  if (n.starts_with("/")) n.remove_prefix(1);
  if (n.ends_with("/")) n.remove_suffix(1);
  if (n.empty()) n = ".";
  // The root "." is never looked up as a file, so "/" always goes through the directory branch.
  if (const webui::Asset* a = n == "." ? nullptr : webui::Find(n)) {
    httpd::ServeContent(w, r, a->data, a->media_type);
    return;
  }
  if (webui::IsDir(n)) {
    std::string idx = n == "." ? "index.html" : std::string(n) + "/index.html";
    if (const webui::Asset* a = webui::Find(idx)) {
      httpd::ServeContent(w, r, a->data, a->media_type);
      return;
    }
    // An empty embedded tree gives no listing for the root; it falls through to the index lookup
    // and then to 404.
    if (n != "." || !webui::All().empty()) {
      ServeDirListing(w, n);
      return;
    }
  }
  if (ServeIndex(w, r)) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace parlox::server
