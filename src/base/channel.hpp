// Channel<T>: a bounded multi-producer multi-consumer queue with blocking
// send and receive that end early when a Context ends, a non-blocking
// TrySend, and Close. "Wait for the first of several events" loops become one
// Channel that every source (arrivals, timers, cancellation) posts into.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tindrell::base {

extern const Error kChannelClosed;  // "channel closed"

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. Fails with ctx.Err() or kChannelClosed.
  Error Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    const bool ready = not_full_.wait(lk, ctx.Token(), [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return kChannelClosed;
    if (!ready) return ctx.Err();
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return {};
  }

  // False when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty. Values sent before Close are still delivered; after
  // that it fails with kChannelClosed. Fails with ctx.Err() when ctx ends.
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    const bool ready = not_empty_.wait(lk, ctx.Token(), [&] { return closed_ || !q_.empty(); });
    if (!q_.empty()) return Pop();
    if (closed_) return kChannelClosed;
    (void)ready;
    return ctx.Err();
  }

  // Like Recv but gives up after `d`; nullopt on time-out, close or
  // cancellation (Closed()/ctx tell which).
  std::optional<T> RecvFor(const Context& ctx, Duration d) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, ctx.Token(), d, [&] { return closed_ || !q_.empty(); });
    if (!q_.empty()) return Pop();
    return std::nullopt;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return Pop();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t Capacity() const { return cap_; }

 private:
  T Pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tindrell::base
