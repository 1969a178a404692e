/*
 * Exercises a bounded, time-limited set of ids in which Seen both asks and records: false means
 * the id was new and is now stored, true means a repeat. Because of that, the order of calls
 * inside each test matters, as every check can also change what is held. A manual clock drives
 * expiry, except in the threaded test.
 */
#include "nostr/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tindrell::nostr {
namespace {

using std::chrono::minutes;

TEST(ReplayCache, CapacityEvictsLeastRecent) {
  base::ManualClock clock;
  ReplayCache c(2, minutes(15), clock.Func());
  EXPECT_FALSE(c.Seen("a"));
  EXPECT_FALSE(c.Seen("b"));
  EXPECT_FALSE(c.Seen("c"));  // evicts a
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_FALSE(c.Seen("a"));  // new again, evicts b
  // This hit also moves c to the front, so inserting b next pushes out a.
  EXPECT_TRUE(c.Seen("c"));
  EXPECT_FALSE(c.Seen("b"));
}

TEST(ReplayCache, ConfirmationMovesToFront) {
  base::ManualClock clock;
  ReplayCache c(2, minutes(15), clock.Func());
  c.Seen("a");
  c.Seen("b");
  EXPECT_TRUE(c.Seen("a"));   // a is now most recent
  EXPECT_FALSE(c.Seen("c"));  // so b goes
  EXPECT_TRUE(c.Seen("a"));
  EXPECT_FALSE(c.Seen("b"));
}

// Entries live 15 minutes from insertion: the hit at minute 14 does not stop a expiring at 15, and
// the copy stored then lasts until 30.
TEST(ReplayCache, ExpiryIsSetOnceAtInsertion) {
  base::ManualClock clock;
  ReplayCache c(16, minutes(15), clock.Func());
  EXPECT_FALSE(c.Seen("a"));
  clock.Advance(minutes(14));
  EXPECT_TRUE(c.Seen("a"));  // confirmed, expiry not extended
  clock.Advance(minutes(1));
  EXPECT_FALSE(c.Seen("a"));  // at its expiry it is new; re-inserted until minute 30
  clock.Advance(minutes(14));
  EXPECT_TRUE(c.Seen("a"));
  clock.Advance(minutes(1));
  EXPECT_FALSE(c.Seen("a"));
  EXPECT_EQ(c.Len(), 1u);
}

TEST(ReplayCache, ExpiredEntriesAreEvictedOnInsert) {
  base::ManualClock clock;
  ReplayCache c(16, minutes(15), clock.Func());
  c.Seen("a");
  c.Seen("b");
  clock.Advance(minutes(10));
  c.Seen("c");
  EXPECT_EQ(c.Len(), 3u);  // expired entries stay until an insert evicts them
  clock.Advance(minutes(5));
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.Seen("d"));  // a and b have expired and go; c has not
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Seen("c"));
}

TEST(ReplayCache, EmptyIdAndForget) {
  base::ManualClock clock;
  ReplayCache c(16, minutes(15), clock.Func());
  // An empty id is reported as a repeat from the first call and takes no slot.
  EXPECT_TRUE(c.Seen(""));
  EXPECT_TRUE(c.Seen(""));
  EXPECT_EQ(c.Len(), 0u);

  c.Seen("a");
  c.Forget("a");
  c.Forget("never-seen");
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Seen("a"));
  EXPECT_TRUE(c.Seen("a"));
}

TEST(ReplayCache, ConcurrentCallersSeeEachIdOnce) {
  // Capacity far above 5000 keeps eviction from making an id look new twice.
  ReplayCache c(100000, minutes(15));
  constexpr int kThreads = 4;
  constexpr int kIds = 5000;
  // Each thread writes only its own slot, and the sum is read after the joins, so the counters
  // need no lock.
  std::vector<int> fresh(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        if (!c.Seen("id-" + std::to_string(i))) ++fresh[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int f : fresh) total += f;
  // Of 20000 calls exactly 5000 may report a new id; a higher total would mean two threads both
  // claimed the same one.
  EXPECT_EQ(total, kIds);
  EXPECT_EQ(c.Len(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace tindrell::nostr
