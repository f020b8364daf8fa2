/*
 * Runs each task on its own jthread held in a shared Task; the thread sets done under mu_ after fn
 * returns, and releasing a Task's last reference joins its thread.
 */
#include "desktop/workers.h"

#include <utility>
#include <vector>

namespace parlox::desktop {

void Workers::Spawn(std::function<void()> fn) {
  // Finished tasks are joined when this goes, outside the lock.
  std::vector<std::shared_ptr<Task>> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto task = std::make_shared<Task>();
  tasks_.push_back(task);
  task->thread = std::jthread([this, t = task.get(), fn = std::move(fn)] {
    fn();
    std::lock_guard done_lock(mu_);
    t->done = true;
  });
}

void Workers::JoinAll() {
  std::list<std::shared_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    // Cleared outside the lock, because a finishing task must take mu_ to set done.
    all.swap(tasks_);
  }
  all.clear();  // joins
}

}  // namespace parlox::desktop
