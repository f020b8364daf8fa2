/*
 * Matches requests to handlers registered with "METHOD /path/{name}" patterns. Handle splits each
 * pattern into literal and wildcard segments, and treats a bare "/" with no method as the fallback
 * handler. Serve first redirects non-canonical paths, then rejects paths with bad escapes. Match
 * then picks the most specific route, and Serve decodes wildcard segments into path_values before
 * calling that route's handler. MethodsFor reuses TakesPath to list which methods a path could
 * have taken.
 */
#include "httpd/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace parlox::httpd {

std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  // Examples: "/" and "" give {""}, "/a/" gives {"a", ""}, and "a/b" gives {"a", "b"}.
  if (p.starts_with("/")) p.remove_prefix(1);
  for (;;) {
    size_t s = p.find('/');
    out.push_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  // Example: "/a//b/../c/" becomes "/a/c/". A path without a leading slash gains one, and ".."
  // never climbs above the root.
  if (p.empty()) return "/";
  bool trailing = p.size() > 1 && p.ends_with("/");
  std::vector<std::string_view> out;
  for (auto seg : SplitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty()) return "/";
  if (trailing) r += '/';
  return r;
}

void Router::Handle(std::string_view pattern, Handler h) {
  Route route;
  route.handler = std::move(h);
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, sp));
    pattern.remove_prefix(sp + 1);
  }
  if (!pattern.starts_with("/")) {
    std::fprintf(stderr, "router: bad pattern %.*s\n", static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  // The catch-all is stored apart from routes_, so Match never returns it and MethodsFor never
  // lists it. A "/" with a method becomes an ordinary route with one empty literal segment, which
  // matches only the path "/".
  if (pattern == "/" && route.method.empty()) {
    fallback_ = route.handler;
    return;
  }
  for (auto seg : SplitPath(pattern)) {
    Segment s;
    // "{}" is a wildcard whose name is empty.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    route.segs.push_back(std::move(s));
  }
  routes_.push_back(std::move(route));
}

bool Router::TakesPath(const Route& route, const std::vector<std::string_view>& raw) {
  if (route.segs.size() != raw.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto& s = route.segs[i];
    // A wildcard takes any segment except an empty one, so "/a/{x}" does not match "/a/".
    if (s.wildcard ? raw[i].empty() : s.text != raw[i]) return false;
  }
  return true;
}

const Router::Route* Router::Match(const std::string& method, const std::vector<std::string_view>& raw) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.method.empty() && r.method != method && !(r.method == "GET" && method == "HEAD")) continue;
    if (!TakesPath(r, raw)) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // More specific: the first segment where they differ is a literal.
    for (size_t i = 0; i < raw.size(); ++i) {
      // Example for path "/a/b": given "/{y}/b" and "/a/{x}", the routes first differ at index 0,
      // where "/a/{x}" is literal, so it wins. When the shapes are identical, the route registered
      // first stays.
      if (best->segs[i].wildcard != r.segs[i].wildcard) {
        if (!r.segs[i].wildcard) best = &r;
        break;
      }
    }
  }
  return best;
}

std::vector<std::string> Router::MethodsFor(std::string_view raw_path) const {
  const auto raw = SplitPath(raw_path);
  std::vector<std::string> methods;
  auto add = [&](const std::string& m) {
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  for (const auto& r : routes_) {
    // Routes with no method are skipped, since they name no method to list.
    if (r.method.empty() || !TakesPath(r, raw)) continue;
    add(r.method);
    if (r.method == "GET") add("HEAD");
  }
  return methods;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string raw_path = r.RawPath();
  const std::string clean = CleanPath(raw_path);
  // Example: "/a/./b?q=1" is answered with a 301 to "/a/b?q=1". CONNECT requests are exempt from
  // the redirect.
  if (clean != raw_path && r.method != "CONNECT") {
    std::string loc = clean;
    if (auto q = r.RawQuery(); !q.empty()) loc += "?" + q;
    w.Header().Set("Location", loc);
    w.WriteHeader(301);
    return;
  }
  // The whole path must decode before any route is tried, or the request gets a 400.
  if (!PercentDecode(raw_path)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("400 Bad Request: malformed path escape\n");
    return;
  }
  auto segs = SplitPath(raw_path);
  if (const Route* route = Match(r.method, segs)) {
    r.path_values.clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!route->segs[i].wildcard) continue;
      auto dec = PercentDecode(segs[i]);
      // If a segment fails to decode on its own, its raw escaped text is stored instead.
      r.path_values[route->segs[i].text] = dec ? *dec : std::string(segs[i]);
    }
    route->handler(w, r);
    return;
  }
  // With no matching route, requests go to the "/" catch-all when one is registered, and otherwise
  // get a 404.
  if (fallback_) {
    fallback_(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace parlox::httpd
