// Bounded fan-out: one piece of work per index, at most `limit` at a time,
// for requests that each spend their time waiting on a peer (a command on
// many machines, a ping round over a fleet).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tindrell::base {

// Calls work(i) exactly once for every i in [0, count), on up to `limit`
// threads at once (at least one), in index order of starting, and returns
// when every call has returned. `work` must not throw.
inline void ParallelFor(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  const std::size_t n = std::min(count, std::max<std::size_t>(limit, 1));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (std::size_t t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

}  // namespace tindrell::base
