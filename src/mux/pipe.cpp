/*
 * Joins two pipe ends in memory through one shared state: a mutex, a closed flag and two byte
 * queues, one per direction. Send appends a length and the message to its own side's queue; Recv
 * on the other end takes them out and lowers the buffered count. The function that Drain returns
 * waits on that same count until a receiver has brought it down. Closing marks the shared state
 * and wakes the waiting threads of both ends.
 */
#include "mux/pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tindrell::mux {

const base::Error kPipeClosed = base::Error::Sentinel("rtc: pipe closed");

namespace {

// One direction: messages stored back to back in a growable ring, each as a
// 4-byte length and its bytes, so steady traffic allocates nothing.
struct queue {
  std::vector<std::uint8_t> ring;  // grows at the first message
  std::size_t head = 0;  // read offset
  std::size_t used = 0;  // bytes in the ring, lengths included
  std::size_t buffered = 0;  // message bytes only
  std::size_t drainLow = 0;
  int drainWaiters = 0;
  std::condition_variable_any readable;
  std::condition_variable_any drained;

  // The caller reserves room first: nothing here checks for it, and an empty ring would make the
  // modulo divide by zero.
  void put(const std::uint8_t* p, std::size_t n) {
    const std::size_t cap = ring.size();
    std::size_t tail = (head + used) % cap;
    for (std::size_t i = 0; i < n;) {
      const std::size_t k = std::min(n - i, cap - tail);
      std::memcpy(ring.data() + tail, p + i, k);
      i += k;
      tail = (tail + k) % cap;
    }
    used += n;
  }

  // A null p skips the copy but still moves head past the bytes. With a ring of 4096 and head at
  // 4000, taking 200 bytes copies 96, then 104 from offset 0, and leaves head at 104.
  void get(std::uint8_t* p, std::size_t n) {
    const std::size_t cap = ring.size();
    for (std::size_t i = 0; i < n;) {
      const std::size_t k = std::min(n - i, cap - head);
      if (p != nullptr) std::memcpy(p + i, ring.data() + head, k);
      i += k;
      head = (head + k) % cap;
    }
    used -= n;
  }

  void reserve(std::size_t extra) {
    if (ring.size() - used >= extra) return;
    std::vector<std::uint8_t> bigger(std::max({ring.size() * 2, used + extra, std::size_t{4096}}));
    // get lowers used to zero while it unwraps the old ring into the new one, so the count is kept
    // here and put back afterwards.
    const std::size_t n = used;
    get(bigger.data(), n);
    ring.swap(bigger);
    head = 0;
    used = n;
  }
};

}  // namespace

struct PipeEnd::Shared {
  std::mutex mu;
  bool closed = false;
  queue q[2];
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewMessagePipe() {
  auto s = std::make_shared<PipeEnd::Shared>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

base::Error PipeEnd::Send(const std::uint8_t* p, std::size_t n) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return kPipeClosed;
  queue& q = s_->q[side_];
  q.reserve(4 + n);
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  q.put(len, 4);
  q.put(p, n);
  // An empty message adds nothing here but still puts four length bytes in the ring, which is why
  // Recv waits on used and not on buffered.
  q.buffered += n;
  q.readable.notify_one();
  return {};
}

IoResult PipeEnd::Recv(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  std::unique_lock lk(s_->mu);
  queue& q = s_->q[1 - side_];
  q.readable.wait(lk, ctx.Token(), [&] { return q.used > 0 || s_->closed; });
  if (q.used == 0) return {0, s_->closed ? kEOF : ctx.Err()};
  std::uint8_t len[4];
  q.get(len, 4);
  const std::size_t size = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  // A message too long for the caller is skipped whole, so the next Recv starts at a length again.
  q.get(size <= n ? p : nullptr, size);
  q.buffered -= size;
  if (q.drainWaiters > 0 && q.buffered <= q.drainLow) q.drained.notify_all();
  if (size > n) {
    return {0, base::Error::New("rtc: pipe message of " + std::to_string(size) + " bytes exceeds buffer of " +
                                std::to_string(n))};
  }
  return {size, {}};
}

base::Error PipeEnd::Close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  for (queue& q : s_->q) {
    q.readable.notify_all();
    q.drained.notify_all();
  }
  return {};
}

std::size_t PipeEnd::BufferedAmount() const {
  std::lock_guard lk(s_->mu);
  return s_->q[side_].buffered;
}

DrainFunc PipeEnd::Drain(std::size_t high, std::size_t low) {
  return [s = s_, side = side_, high, low](const base::Context& ctx, std::stop_token stop) -> base::Error {
    queue& q = s->q[side];
    {
      std::lock_guard lk(s->mu);
      if (q.buffered <= high) return {};
    }
    // Registered before taking the lock: it runs at once, on this thread,
    // when the multiplexer has already stopped.
    std::stop_callback wake(stop, [&] {
      // With the lock taken, the notice cannot fall between a waiter's check of the stop token and
      // its going to sleep.
      std::lock_guard lk(s->mu);
      q.drained.notify_all();
    });
    // Declared after wake so that it unlocks first: destroying wake waits for a callback still
    // running on another thread, and that callback needs this mutex.
    std::unique_lock lk(s->mu);
    q.drainLow = low;
    ++q.drainWaiters;
    const bool woken =
        q.drained.wait(lk, ctx.Token(), [&] { return q.buffered <= low || s->closed || stop.stop_requested(); });
    --q.drainWaiters;
    if (s->closed) return kPipeClosed;
    if (stop.stop_requested()) return base::kCanceled;
    if (!woken) return ctx.Err();
    return {};
  };
}

}  // namespace tindrell::mux
