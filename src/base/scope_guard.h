// Undoing on the way out. A ScopeGuard runs its function when it leaves scope
// unless Dismiss was called first, so a function that builds something in
// steps undoes the steps already taken on every way out but the one that
// succeeded:
//
//   base::ScopeGuard undo([&] { CloseAll(); });
//   ...                // any return here closes what was opened
//   undo.Dismiss();    // built: keep it
//   return built;
#pragma once

#include <utility>

namespace parlox::base {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F undo) : undo_(std::move(undo)) {}
  ~ScopeGuard() {
    if (armed_) undo_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // Keeps what was built: the function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace parlox::base
