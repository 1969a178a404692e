// Background tasks counted by their owner, which waits for all of them
// before it lets go of what they use (a registry's tunnels, the app's
// session).
//
// Threading: Go and Wait may be called from any thread, Go also from a
// task of the group. Each task runs on a detached thread of its own. A task
// that throws ends the process, as an exception leaving any thread does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tindrell::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running: they may touch the group to the end.
  ~TaskGroup();

  // Runs fn on a new thread, counted until it returns.
  void Go(std::function<void()> fn);
  // Returns once no task runs, counting those started meanwhile by a task
  // (a task's Go counts the new one before its own count drops).
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace tindrell::base
