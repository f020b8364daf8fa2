/*
 * Runs getaddrinfo on a detached thread so that a caller can stop waiting for it. Start answers
 * numeric hosts at once; for any other host it stores the callback in a shared State. The thread
 * and Abandon both take State's mutex, and whichever clears the callback first decides whether it
 * runs. LookUpHost waits on top of this: the callback stores the answer and signals, and the
 * context's end signals too.
 */
#include "base/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/time.h"

namespace parlox::base {
namespace {

// Counts threads that have started and not yet returned from the resolver.
std::atomic<int> g_running{0};

Result<std::vector<std::string>> Resolve(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::string("system error") : std::string(::gai_strerror(rc));
    return Fail(Errorf("lookup {}: {}", host, why));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = a->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  // A success with no printable address still fails, so callers never get an empty list.
  if (out.empty()) return Fail(Errorf("lookup {}: no address", host));
  return out;
}

}  // namespace

struct HostLookup::State {
  std::mutex mu;  // held while `done` runs, so that Abandon waits for it
  Done done;
};

std::shared_ptr<HostLookup> HostLookup::Start(const std::string& host, Done done) {
  auto state = std::make_shared<State>();
  auto lookup = std::make_shared<HostLookup>(state);
  // With AI_NUMERICHOST no name server is asked, so a literal needs no thread. state->done stays
  // empty, and a later Abandon does nothing.
  if (auto numeric = Resolve(host, AI_NUMERICHOST)) {
    done(std::move(numeric));
    return lookup;
  }
  state->done = std::move(done);
  ++g_running;
  // The resolver cannot be interrupted, so the thread is left to finish on
  // its own: it holds only the host's name and the shared state, and runs
  // nothing of the caller's once Abandon has returned. The process's exit
  // ends it if it is still waiting then.
  std::thread([state, host] {
    auto got = Resolve(host, 0);
    --g_running;
    std::lock_guard l(state->mu);
    // Moving the callback out under the lock makes it run at most once. Holding the lock while it
    // runs makes Abandon wait for it to finish.
    if (state->done) {
      auto fn = std::move(state->done);
      state->done = nullptr;
      fn(std::move(got));
    }
  }).detach();
  return lookup;
}

void HostLookup::Abandon() {
  std::lock_guard l(state_->mu);
  state_->done = nullptr;
}

Result<std::vector<std::string>> LookUpHost(const Ctx& ctx, const std::string& host, std::chrono::milliseconds limit) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> got;
  };
  // Shared, so the callback still has somewhere to write if it runs after this function returns.
  auto outcome = std::make_shared<Outcome>();
  auto lookup = HostLookup::Start(host, [outcome](Result<std::vector<std::string>> got) {
    std::lock_guard l(outcome->mu);
    outcome->got = std::move(got);
    outcome->cv.notify_all();
  });
  const Ctx watched = ctx ? ctx : Background();
  Registration reg = watched->OnDone([outcome] {
    std::lock_guard l(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock l(outcome->mu);
  const bool answered = outcome->cv.wait_for(l, limit, [&] { return outcome->got.has_value() || watched->Done(); });
  // An answer that has arrived wins, even when the context has ended or the limit has passed as
  // well.
  if (outcome->got) return std::move(*outcome->got);
  l.unlock();
  lookup->Abandon();
  // An ended context gives its own error. Otherwise the limit has passed, and the failure wraps
  // kErrLookupTimedOut.
  if (auto e = watched->Err()) return Fail(*e);
  (void)answered;
  return Fail(Error::WithCause(
      fmt::format("lookup {}: no answer from the name server within {}", host, SpanText(limit)), kErrLookupTimedOut));
}

int LookupsRunning() { return g_running.load(); }

}  // namespace parlox::base
