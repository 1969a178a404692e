#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/detached.hpp"
#include "support/poll.hpp"

namespace tindrell::base {
namespace {

// Several threads each start a burst of detached threads at once, round
// after round, and every one of them must run once. Under Wine, threads
// detached after they were made (std::thread's way) crashed the process
// within seconds of this, or one of a burst never ran.
TEST(StartDetached, EveryThreadOfConcurrentBurstsRunsOnce) {
  constexpr int kStarters = 8;
  constexpr int kPerStarter = 128;
  constexpr int kRounds = 6;
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
  };
  for (int round = 0; round < kRounds; ++round) {
    auto count = std::make_shared<Count>();
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([count] {
        for (int i = 0; i < kPerStarter; ++i) {
          StartDetached([count] {
            std::lock_guard lk(count->mu);
            ++count->ran;
            count->cv.notify_all();
          });
        }
      });
    }
    for (std::thread& t : starters) t.join();
    std::unique_lock lk(count->mu);
    // A hang guard only: the threads run within milliseconds.
    count->cv.wait_for(lk, std::chrono::seconds(60), [&] { return count->ran >= kStarters * kPerStarter; });
    ASSERT_EQ(count->ran, kStarters * kPerStarter) << "round " << round;
  }
}

// What the function holds goes with it once it has run, and a move-only
// function can be started.
TEST(StartDetached, TheFunctionIsFreedOnItsThreadOnceItReturns) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto ran = std::make_shared<std::promise<int>>();
  std::future<int> seen = ran->get_future();
  StartDetached([held = std::move(held), ran, only = std::make_unique<int>(3)] { ran->set_value(*held + *only); });
  EXPECT_EQ(seen.get(), 10);
  // set_value happens inside the function; its captures go just after.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.expired(); }))
      << "the started function's captures outlived it";
}

}  // namespace
}  // namespace tindrell::base
