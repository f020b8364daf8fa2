// Method-and-pattern routing with named path values.
//
// Patterns are "METHOD /literal/{name}/..." or a bare "/" catch-all that takes
// every request no other route takes, whatever its method. A "{name}" matches
// one non-empty path segment; segments are split on the escaped path and
// decoded afterwards, so "%2F" stays inside a segment. A GET route also
// answers HEAD. When two routes match, the one whose first differing segment
// is a literal wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"

namespace parlox::httpd {

class Router {
 public:
  // Registers a route; a malformed pattern is a programming error and aborts.
  void Handle(std::string_view pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
  }
  size_t size() const { return routes_.size(); }
  // The methods of the routes (not the catch-all) that take this escaped path
  // under some method, in the order registered; a GET route adds HEAD.
  std::vector<std::string> MethodsFor(std::string_view raw_path) const;

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string method;  // empty: any method
    std::vector<Segment> segs;
    bool catch_all = false;  // "/" with no method
    Handler handler;
  };
  const Route* Match(const std::string& method, const std::vector<std::string_view>& raw_segs) const;
  // Whether the route's segments take the path's, whatever the method.
  static bool TakesPath(const Route& route, const std::vector<std::string_view>& raw_segs);

  std::vector<Route> routes_;
  Handler fallback_;
};

// Splits an escaped path "/a/b%2Fc" into {"a", "b%2Fc"}.
std::vector<std::string_view> SplitPath(std::string_view raw_path);
// The path with "." and ".." segments resolved and repeated slashes merged
// (a trailing slash kept), as a browser would send it.
std::string CleanPath(std::string_view p);

}  // namespace parlox::httpd
