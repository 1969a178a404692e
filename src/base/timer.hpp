// One process-wide timer thread runs short callbacks at a given time.
// Callbacks must not block: they typically post into a Channel with TrySend
// or cancel a Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tindrell::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Runs fn once at `when` (or soon after) on the timer thread.
  static Timer At(SteadyTime when, std::function<void()> fn);
  static Timer After(Duration d, std::function<void()> fn) {
    return At(std::chrono::steady_clock::now() + d, std::move(fn));
  }
  // Runs fn every `period`, first after one period, until stopped.
  static Timer Every(Duration period, std::function<void()> fn);

  // Stops the timer; returns true when it had not fired yet (or, for a
  // repeating timer, was still running). Safe to call more than once. A
  // callback already running is not waited for.
  bool Stop();
  // Stops the timer without the handle owning it any more: the callback
  // still runs when due.
  void Detach() { id_ = 0; }

 private:
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

}  // namespace tindrell::base
