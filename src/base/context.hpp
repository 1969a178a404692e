// Context: cancellation with an optional deadline and a cause, in the manner
// of Go's context package, built on std::stop_source so that anything that
// can wait on a std::stop_token (condition_variable_any, stop_callback) can
// be woken when the context ends.
//
//   auto [ctx, cancel] = WithTimeout(parent, 8s);
//   ... pass ctx to blocking calls ...
//   cancel();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.hpp"
#include "base/timer.hpp"

namespace tindrell::base {

// Sentinels: Err() returns exactly one of these once a context has ended.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class CancelFunc;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  Context() : Context(Background()) {}

  bool Done() const;
  // Empty while running; kCanceled or kDeadlineExceeded afterwards.
  Error Err() const;
  // The cause given to the cancel function, or Err() when none was given.
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;

  // The stop token for condition_variable_any::wait and stop_callback.
  std::stop_token Token() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks at most `d`; true when the context has ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
};

// Ends its context. Copyable; calling it again has no effect. It does not
// cancel on destruction: call it when the work is finished.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  std::weak_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` unless the context ends first; returns ctx.Err() then.
Error Sleep(const Context& ctx, Duration d);

// Runs fn (on the cancelling thread) when ctx ends; deregisters on
// destruction. fn must not block.
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> fn) : cb_(ctx.Token(), std::move(fn)) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace tindrell::base
