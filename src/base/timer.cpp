/*
 * Runs the callbacks of all timers on one detached thread that sleeps until the earliest entry is
 * due. A Timer holds just an id; the queue orders entries by time, and the index maps an id back
 * to its queue key. One mutex guards both, and they are changed together under it. The thread
 * starts on the first use of Get.
 */
#include "base/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/detached.hpp"

namespace tindrell::base {

namespace {

// Entries are ordered by (due time, id); the id map lets Stop find them.
class TimerThread {
 public:
  static TimerThread& Get() {
    // Leaked on purpose: timers may be stopped from static destructors.
    static auto* t = new TimerThread();
    return *t;
  }

  std::uint64_t Add(SteadyTime when, Duration period, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = ++next_id_;
    auto it = queue_.emplace(Key{when, id}, Entry{period, std::make_shared<std::function<void()>>(std::move(fn))});
    index_[id] = it.first->first;
    // The new entry may be due before the one the thread is waiting for.
    cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Key {
    SteadyTime when;
    std::uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  struct Entry {
    Duration period;
    std::shared_ptr<std::function<void()>> fn;
  };

  TimerThread() {
    StartDetached([this] { Loop(); });
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      const auto now = std::chrono::steady_clock::now();
      if (first->first.when > now) {
        // Copy: a concurrent Stop may erase the node while we wait.
        const SteadyTime when = first->first.when;
        cv_.wait_until(lk, when);
        continue;
      }
      Key key = first->first;
      Entry entry = first->second;
      queue_.erase(first);
      // Requeued before the callback runs, so a Stop from inside the callback still finds the
      // timer and cancels its next run.
      if (entry.period.count() > 0) {
        Key next{key.when + entry.period, key.id};
        // Missed beats are skipped, not caught up: with a period of 10 ms, due at 100 and run at
        // 135, the next is 145, not 110.
        if (next.when < now) next.when = now + entry.period;
        queue_.emplace(next, entry);
        index_[key.id] = next;
      } else {
        index_.erase(key.id);
      }
      // Unlocked so that the callback can add or stop timers itself; the copied entry keeps fn
      // alive if the timer is removed meanwhile.
      lk.unlock();
      (*entry.fn)();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> queue_;
  std::unordered_map<std::uint64_t, Key> index_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Timer Timer::At(SteadyTime when, std::function<void()> fn) {
  return Timer(TimerThread::Get().Add(when, Duration::zero(), std::move(fn)));
}

Timer Timer::Every(Duration period, std::function<void()> fn) {
  // A period of zero marks a one-shot timer in the queue, so a repeating one needs a positive
  // period.
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  return Timer(TimerThread::Get().Add(std::chrono::steady_clock::now() + period, period, std::move(fn)));
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  const bool removed = TimerThread::Get().Remove(id_);
  id_ = 0;
  return removed;
}

}  // namespace tindrell::base
