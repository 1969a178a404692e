#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/taskgroup.hpp"

namespace tindrell::base {
namespace {

// The tasks block until the test lets them go, and what Wait's caller sees
// when it returns is recorded there, so a Wait that returned early shows.
TEST(TaskGroup, WaitReturnsOnlyOnceEveryTaskEnded) {
  TaskGroup g;
  constexpr int kTasks = 4;
  auto gate = std::make_shared<Channel<int>>(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    g.Go([&, gate] {
      (void)gate->Recv(Context::Background());
      finished.fetch_add(1);
    });
  }
  int seen = -1;
  std::thread waiter([&] {
    g.Wait();
    seen = finished.load();
  });
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(gate->Send(Context::Background(), i).ok());
  waiter.join();
  EXPECT_EQ(seen, kTasks);
}

TEST(TaskGroup, ATaskStartedByATaskWhileWaitingIsWaitedFor) {
  TaskGroup g;
  auto first = std::make_shared<Channel<int>>(1);
  auto second = std::make_shared<Channel<int>>(1);
  auto secondStarted = std::make_shared<Channel<int>>(1);
  std::atomic<bool> secondDone{false};
  g.Go([&, first, second, secondStarted] {
    (void)first->Recv(Context::Background());
    // Its last act: the new task is counted before this one's count drops.
    g.Go([&, second, secondStarted] {
      (void)secondStarted->Send(Context::Background(), 1);
      (void)second->Recv(Context::Background());
      secondDone = true;
    });
  });
  bool seen = false;
  std::thread waiter([&] {
    g.Wait();
    seen = secondDone.load();
  });
  ASSERT_TRUE(first->Send(Context::Background(), 1).ok());
  ASSERT_TRUE(secondStarted->Recv(Context::Background()).ok());
  ASSERT_TRUE(second->Send(Context::Background(), 1).ok());
  waiter.join();
  EXPECT_TRUE(seen);
}

TEST(TaskGroup, WaitWithNothingRunningReturnsAndTheGroupServesAgain) {
  TaskGroup g;
  g.Wait();
  std::atomic<int> ran{0};
  g.Go([&] { ran.fetch_add(1); });
  g.Wait();
  EXPECT_EQ(ran.load(), 1);
  g.Go([&] { ran.fetch_add(1); });
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskGroup, DestructorWaitsForRunningTasks) {
  std::atomic<bool> done{false};
  auto release = std::make_shared<Channel<int>>(0);
  std::thread letGo;
  {
    TaskGroup g;
    g.Go([&, release] {
      (void)release->Recv(Context::Background());
      done = true;
    });
    letGo = std::thread([release] { (void)release->Send(Context::Background(), 1); });
  }
  EXPECT_TRUE(done.load());
  letGo.join();
}

}  // namespace
}  // namespace tindrell::base
