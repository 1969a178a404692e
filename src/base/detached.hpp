// Threads that nobody joins: a stream's handler, an accepted connection's
// copy loop, a group's task.
//
// They are created detached instead of detached once started, as
// std::thread(...).detach() does. MinGW's winpthreads loses a thread that
// is detached before it first runs: with several threads starting such
// threads at once, one of them never runs, or runs with a null state and
// crashes the process. A thread created detached has no such window.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tindrell::base {

namespace detail {
// Starts entry(arg) on a new detached thread; throws std::system_error
// when no thread can be made (as std::thread's constructor does).
void startDetachedThread(void* (*entry)(void*), void* arg);

template <class Fn>
void* runDetached(void* p) noexcept {
  std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
  (*fn)();
  return nullptr;
}
}  // namespace detail

// Runs fn on a thread of its own. fn is moved to the heap first and freed
// on that thread once it returns; when no thread can be made it is freed
// here and std::system_error is thrown, nothing having run. An exception
// leaving fn ends the process, as it does from any thread.
template <class F>
void StartDetached(F&& fn) {
  using Fn = std::decay_t<F>;
  auto owned = std::make_unique<Fn>(std::forward<F>(fn));
  detail::startDetachedThread(&detail::runDetached<Fn>, owned.get());
  owned.release();
}

}  // namespace tindrell::base
