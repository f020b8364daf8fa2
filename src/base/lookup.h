// Host name lookups that the caller may leave: the system's resolver
// (getaddrinfo) cannot be cut short, and a name server that never answers
// holds it for as long as resolv.conf's timeouts say (10 s and more). A
// lookup runs on a thread of its own that holds nothing of the caller's; the
// caller stops waiting at its own limit or when its context ends, and the
// thread finishes (or the program's exit ends it) on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parlox::base {

// A lookup that outlived its caller's wait fails with this cause.
inline const Error kErrLookupTimedOut = Error::Fixed("lookup timed out");

// One lookup in progress.
class HostLookup {
 public:
  // The host's addresses as numeric texts ("192.0.2.1", "fd00::1"), or the
  // resolver's error ("lookup <host>: <reason>").
  using Done = std::function<void(Result<std::vector<std::string>>)>;

  // Starts looking `host` up; `done` runs once, on the lookup's thread,
  // unless Abandon came first. A numeric host is answered at once, on the
  // caller's thread.
  static std::shared_ptr<HostLookup> Start(const std::string& host, Done done);

  // After this returns, `done` is not running and never will be.
  void Abandon();

  struct State;
  explicit HostLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Looks `host` up and waits until the answer comes, `limit` passes
// (kErrLookupTimedOut, naming the host), or ctx ends (its error).
Result<std::vector<std::string>> LookUpHost(const Ctx& ctx, const std::string& host, std::chrono::milliseconds limit);

// Lookups whose thread is still inside the resolver (for tests).
int LookupsRunning();

}  // namespace parlox::base
