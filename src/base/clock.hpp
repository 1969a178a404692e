// Wall-clock time behind a replaceable function, so rules about time (the
// protocol's freshness window, the session's timers, cache expiry) are tested
// by moving a manual clock instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tindrell::base {

using WallTime = std::chrono::system_clock::time_point;
using NowFunc = std::function<WallTime()>;

inline WallTime SystemNow() { return std::chrono::system_clock::now(); }

inline std::int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnixSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

// A clock that only moves when told to. Func() hands out a NowFunc bound to it;
// the ManualClock must outlive every holder of that function.
class ManualClock {
 public:
  explicit ManualClock(WallTime start = FromUnixSeconds(1'700'000'000)) : now_(start) {}
  WallTime Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(WallTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  template <class D>
  void Advance(D d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  WallTime now_;
};

}  // namespace tindrell::base
