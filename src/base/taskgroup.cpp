#include "base/taskgroup.hpp"

#include "base/detached.hpp"

namespace tindrell::base {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  try {
    StartDetached([this, fn = std::move(fn)] {
      fn();
      // The last touch of the group: its owner may be destroyed as soon as
      // the count reaches zero and the lock is released.
      std::lock_guard lk(mu_);
      if (--running_ == 0) idle_.notify_all();
    });
  } catch (...) {
    // Never started: uncounted again, or Wait would wait for it for ever.
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
    throw;
  }
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace tindrell::base
