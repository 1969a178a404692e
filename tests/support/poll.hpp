// Waiting on a condition that something else makes true where no channel or
// callback says when (a counter in a fake, a relay's view of a
// subscription). The limit only ends a wait that would otherwise hang; a
// passing test never reaches it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tindrell::testsupport {

// Polls `cond` every 10 ms until it holds or `limit` has passed; returns its
// last answer.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tindrell::testsupport
