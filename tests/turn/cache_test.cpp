/*
 * Checks TurnCache, and the dial function TurnFuncFor builds on it, by counting HTTP requests. The
 * suite starts one Providers instance that its tests share, while each test has its own clock and
 * request counter, wired into the minter through its time and HTTP hooks. A test compares the
 * servers it gets with how far the counter moved, which tells a cached answer from a newly minted
 * one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "state/store.hpp"
#include "providers.hpp"
#include "turn/dial.hpp"
#include "turn/minter.hpp"
#include "turn_env.hpp"

namespace tindrell::turn {
namespace {

// Collects log lines for one test, at debug level.
class CapturedLog {
 public:
  CapturedLog() : old_(base::Log()) {
    // The callback keeps a bare this, so the object has to outlive the logger's use. The
    // destructor therefore puts the old logger back while text_ and mu_ still exist.
    base::SetLog(std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    }));
  }
  ~CapturedLog() { base::SetLog(old_); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::shared_ptr<base::Logger> old_;
  std::mutex mu_;
  std::string text_;
};

class CacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    providers_ = new turntest::Providers();
    ASSERT_TRUE(providers_->Start("")) << providers_->Output();
  }
  static void TearDownTestSuite() {
    delete providers_;
    providers_ = nullptr;
  }

  // The providers' minter, counting the requests it makes.
  TurnMinter CountingMinter() {
    TurnMinter m = providers_->Minter();
    m.now = clock_.Func();
    // Counts before sending, so a request that fails counts too. Both hooks refer to the fixture,
    // so the minter must not outlive the test.
    m.httpClient = [this](const base::Context& ctx, const net::HttpRequest& req) {
      ++requests_;
      return net::HttpDo(ctx, req);
    };
    return m;
  }

  static inline turntest::Providers* providers_ = nullptr;
  base::ManualClock clock_{base::SystemNow()};
  std::atomic<int> requests_{0};
};

TEST_F(CacheTest, ReusesServersForThirtyMinutesPerSettings) {
  TurnCache cache(CountingMinter());
  const TurnConfig cf{"cloudflare", "8f2a", "", "", "", "", "", turntest::kCfToken};
  const auto ctx = base::Context::Background();
  const auto first = cache.Servers(ctx, nullptr, cf);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(requests_, 1);
  clock_.Advance(std::chrono::minutes(29));
  EXPECT_EQ(cache.Servers(ctx, nullptr, cf)[0].URLs, first[0].URLs);
  EXPECT_EQ(requests_, 1);

  // Another secret is another key.
  TurnConfig other = cf;
  other.Secret = "wrong";
  EXPECT_TRUE(cache.Servers(ctx, nullptr, other).empty());
  EXPECT_EQ(requests_, 2);

  // 29 + 2 = 31 minutes since the first answer, just past the limit. The failed call with the
  // other secret did not renew the first entry.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(cache.Servers(ctx, nullptr, cf).size(), 1u);
  EXPECT_EQ(requests_, 3);
  // The clock has not moved since the last request, so only Invalidate can explain the fourth.
  cache.Invalidate();
  EXPECT_EQ(cache.Servers(ctx, nullptr, cf).size(), 1u);
  EXPECT_EQ(requests_, 4);
}

TEST_F(CacheTest, FailuresAreNeverCached) {
  TurnCache cache(CountingMinter());
  const TurnConfig bad{"cloudflare", "err500", "", "", "", "", "", turntest::kCfToken};
  // Same settings and an unmoved clock: if the empty answer were stored, the count would stop at
  // 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.Servers(base::Context::Background(), nullptr, bad).empty());
  EXPECT_EQ(requests_, 3);
}

TEST_F(CacheTest, DialsGetServersFromTheSavedSettings) {
  turntest::EnvDirs env;
  CapturedLog log;
  auto store = state::OpenStore(env.state());
  ASSERT_TRUE(store);
  auto cache = std::make_shared<TurnCache>(CountingMinter());
  // Made before any settings are saved, so each dial below has to pick up the settings of that
  // moment.
  auto turnFor = TurnFuncFor(*store, cache);
  const auto ctx = base::Context::Background();

  // No account key on this PC: no relays, no request, and no account made.
  ASSERT_FALSE(saveTurnConfig(env.state(), TurnConfig{"tindrell"}));
  EXPECT_TRUE(turnFor(ctx).empty());
  EXPECT_FALSE((*store)->HasIdentity());
  EXPECT_EQ(requests_, 0);
  EXPECT_NE(log.text().find("level=DEBUG msg=\"client: no account key for relay credentials\""), std::string::npos)
      << log.text();

  // Asking for the identity creates it, unlike HasIdentity above, so the same turnFor now has a
  // key to mint with.
  ASSERT_TRUE((*store)->Identity());
  auto servers = turnFor(ctx);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Username, "tu");
  EXPECT_EQ(turnFor(ctx).size(), 1u);
  EXPECT_EQ(requests_, 1);

  // A save invalidates the cache (as the Relay dialog does) and the next
  // dial uses the new provider; a failing one gives no relays, never ours.
  ASSERT_FALSE(saveTurnConfig(env.state(), TurnConfig{"cloudflare", "8f2a", "", "", "", "", "", "wrong-token"}));
  cache->Invalidate();
  // The count goes from 1 to 2: the new provider was asked once, and its failure led to no second
  // request elsewhere.
  EXPECT_TRUE(turnFor(ctx).empty());
  EXPECT_EQ(requests_, 2);
  EXPECT_NE(log.text().find("msg=\"client: no relay credentials for this tunnel\" provider=cloudflare"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("wrong-token"), std::string::npos);
}

}  // namespace
}  // namespace tindrell::turn
