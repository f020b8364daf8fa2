// The dispatch table behind the page's `window.go.main.DesktopBridge`.
//
// Parts of the shell add their methods while the program starts, before the
// window exists (the page's bridge object lists the names present then). The
// window hands each call to Invoke on a worker thread, never on the GTK main
// thread, so a method may block (call the service, wait for the window); a
// failure rejects the page's promise with the error's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace parlox::shell {

inline const base::Error kErrUnknownMethod = base::Error::Fixed("unknown bridge method");

class Bridge {
 public:
  // args: the JSON array of the page's arguments. The answer is the promise's
  // value (null: undefined).
  using Method = std::function<base::Result<base::JSON>(const base::JSON& args)>;

  // Adds (or replaces) a method.
  void Add(std::string name, Method method);
  bool Has(std::string_view name) const;
  // The names in sorted order.
  std::vector<std::string> Names() const;
  // Runs a method; kErrUnknownMethod when there is none of that name.
  base::Result<base::JSON> Invoke(std::string_view name, const base::JSON& args) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Method, std::less<>> methods_;
};

// Typed reads of argument i: an error names the argument ("argument 1: want a
// boolean") when it is missing or of another type.
base::Result<bool> ArgBool(const base::JSON& args, size_t i);
base::Result<int64_t> ArgInt(const base::JSON& args, size_t i);
base::Result<std::string> ArgString(const base::JSON& args, size_t i);
// An object argument (the shortcut table, for one).
base::Result<base::JSON> ArgObject(const base::JSON& args, size_t i);

}  // namespace parlox::shell
