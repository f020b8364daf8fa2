// Work handed to the GTK main thread. GTK and WebKit are called only there;
// other threads (bridge calls, the tray's poll, shortcut presses, page
// requests) post their GTK work through MainLoop.
//
// The loop's life is marked by Begin (on the main thread, before gtk_main) and
// End (after it returns). Before Begin and after End nothing runs: Post drops
// the task and Call answers empty, so no thread waits forever at shut-down.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace parlox::desktop {

class MainLoop {
 public:
  // Marks the calling thread as the main thread and the loop as running.
  static void Begin();
  // Marks the loop as ended and drops every queued task (their Calls answer empty).
  static void End();
  static bool Running();
  static bool OnMainThread();
  // Tasks queued and not yet run.
  static size_t Queued();

  // Queues fn on the main loop; false (and fn dropped) when the loop is not running.
  static bool Post(std::function<void()> fn);

  // Runs fn on the main thread and waits for its result: inline when already
  // there; empty when the loop is not running or ends before fn ran.
  template <class F, class R = std::invoke_result_t<F>>
  static auto Call(F fn) -> std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> {
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto run = [&fn]() -> Out {
      if constexpr (std::is_void_v<R>) {
        fn();
        return true;
      } else {
        return fn();
      }
    };
    if (OnMainThread()) {
      if (!Running()) return std::nullopt;
      return run();
    }
    // The promise breaks when the task is dropped unrun: the wait then ends empty.
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    if (!Post([promise, run]() mutable { promise->set_value(run()); })) return std::nullopt;
    promise.reset();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }
};

}  // namespace parlox::desktop
