#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "nostr/identity.hpp"
#include "nostr/pool.hpp"
#include "nostr/relay.hpp"
#include "nostr/relaystatus.hpp"
#include "nostr/url.hpp"
#include "proto/errors.hpp"
#include "support/ports.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
using nostr::Event;
using testsupport::Relay;

namespace {

Event SignedNote(const std::string& content, int kind = 1) {
  static const auto sk = *crypto::SecretKey::Generate();
  Event ev;
  ev.created_at = base::UnixSeconds(base::SystemNow());
  ev.kind = kind;
  ev.content = content;
  EXPECT_FALSE(nostr::Sign(ev, sk));
  return ev;
}

// A connection that never reaches a network; it accepts or rejects events.
class FakeConn : public nostr::RelayConnection {
 public:
  explicit FakeConn(bool accept) : accept_(accept) {
    auto [c, cancel] = base::WithCancel(Context::Background());
    done_ = c;
    cancel_ = cancel;
  }
  Context Done() const override { return done_; }
  base::Error Publish(const Context&, const Event&) override {
    ++published;
    return accept_ ? base::Error() : base::Error::New("msg: blocked: not today");
  }
  base::Result<std::shared_ptr<nostr::RelaySubscription>> Subscribe(const Context&, const nostr::Filter&,
                                                                    std::size_t) override {
    return base::Error::New("fake relay has no subscriptions");
  }
  void Close(std::string_view) override { cancel_(); }
  std::atomic<int> published{0};

 private:
  bool accept_;
  Context done_;
  base::CancelFunc cancel_;
};

using testsupport::WaitUntil;

TEST(Pool, ConfigurationMergesDuplicateUrlsAndChecksPolicy) {
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://Relay.Example.com/", "wss://relay.example.com"};
  cfg.PrivateURL = "WSS://relay.example.com";
  auto p = nostr::Pool::NewPool(cfg);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto h = (*p)->Health();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].URL, "wss://relay.example.com");

  EXPECT_EQ(nostr::Pool::NewPool({}).error().Text(), "nostrx: pool needs at least one relay url");
  nostr::PoolConfig bad;
  bad.URLs = {"ws://relay.example.com"};
  EXPECT_NE(nostr::Pool::NewPool(bad).error().Text().find("plaintext ws://"), std::string::npos);
}

// The built-in list as the build sets it: seven public wss:// relays without
// a path, each once, each one the pool takes.
TEST(Pool, TheDefaultRelaysAreSevenDistinctPublicRelays) {
  const auto& d = nostr::DefaultRelays();
  ASSERT_EQ(d.size(), 7u);
  std::set<std::string> seen;
  for (const auto& url : d) {
    EXPECT_EQ(url.rfind("wss://", 0), 0u) << url;
    EXPECT_EQ(url.find('/', 6), std::string::npos) << url;
    EXPECT_FALSE(nostr::ValidateRelayURL(url, false)) << url;
    EXPECT_TRUE(seen.insert(nostr::NormalizeRelayURL(url)).second) << url;
  }
  nostr::PoolConfig cfg;
  cfg.URLs = d;
  EXPECT_TRUE(nostr::Pool::NewPool(cfg).ok());
}

TEST(Pool, BackoffBoundsDoubleUpToTheMaximum) {
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://relay.example.com"};
  auto p = *nostr::Pool::NewPool(cfg);
  const std::vector<std::chrono::seconds> want = {1s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (int n = 0; n < static_cast<int>(want.size()); ++n) EXPECT_EQ(p->BackoffBound(n), want[n]) << n;
  EXPECT_EQ(p->BackoffBound(1000), 60s);
}

TEST(Pool, LifecycleErrors) {
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://relay.example.com"};
  cfg.dial = [](const Context&, const std::string&) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
    return base::Error::New("offline");
  };
  auto p = *nostr::Pool::NewPool(cfg);
  EXPECT_EQ(p->Subscribe(Context::Background(), {}).error().Text(), "nostrx: pool not started");
  ASSERT_FALSE(p->Start(Context::Background()));
  EXPECT_EQ(p->Start(Context::Background()).Text(), "nostrx: pool already started");

  // Nothing connected: a retryable E_IO at once.
  base::Error e = p->Publish(Context::Background(), SignedNote("x"));
  const auto* pe = e.As<proto::Error>();
  ASSERT_NE(pe, nullptr) << e.Text();
  EXPECT_EQ(pe->Code, proto::kEIO);
  EXPECT_EQ(pe->Message, "no relay is connected");
  EXPECT_TRUE(pe->Retryable);
  Event unsigned_ev;
  EXPECT_TRUE(p->Publish(Context::Background(), unsigned_ev).Is(proto::AsError(proto::kEInternal)));

  auto sub = p->Subscribe(Context::Background(), {});
  ASSERT_TRUE(sub.ok());
  p->Close();
  EXPECT_TRUE(sub->events->Closed());
  EXPECT_EQ(p->Subscribe(Context::Background(), {}).error().Text(), "nostrx: pool is closed");
  EXPECT_EQ(p->Start(Context::Background()).Text(), "nostrx: pool is closed");
}

// Close is over only once every task of the pool has ended, for a caller
// that comes while another thread is still closing too: one that returned at
// once let its caller tear down what those tasks still used.
TEST(Pool, ACloseThatFindsAnotherUnderWayWaitsForItsTasks) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  Relay relay;
  ASSERT_TRUE(relay.Start()) << relay.Output();
  // The relay-information task stands for any task slow to end: it keeps
  // running, whatever its context says, until the test lets it go.
  std::promise<void> entered;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  nostr::PoolConfig cfg;
  cfg.URLs = {relay.url()};
  cfg.AllowPrivateAddrs = true;
  cfg.FetchInfo = [&](const Context&, const std::string&) -> base::Result<std::string> {
    entered.set_value();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return base::Error::New("no document");
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<int> returned{0};
  std::thread first([&] {
    p->Close();
    ++returned;
  });
  // Under way once the pool refuses new subscriptions.
  while (p->Subscribe(Context::Background(), {}).ok()) std::this_thread::sleep_for(5ms);
  std::thread second([&] {
    p->Close();
    ++returned;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(returned.load(), 0) << "a Close returned while a task of the pool was still running";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(returned.load(), 2);
}

// Publication order: a private relay that accepts keeps the event from the
// public ones; one that rejects hands it to all of them; one acceptance among
// public relays is enough, and total failure names a relay's error.
TEST(Pool, PublishPrefersPrivateRelayAndCollectsFailures) {
  struct Case {
    bool private_accepts;
    std::vector<bool> public_accept;
    bool want_ok;
    int want_public_attempts;
  };
  const std::vector<Case> cases = {
      {true, {true, true}, true, 0},
      {false, {true, false, false}, true, 3},
      {false, {false, false}, false, 2},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::shared_ptr<FakeConn>> conns;
    nostr::PoolConfig cfg;
    cfg.PrivateURL = "wss://private.example.com";
    conns[cfg.PrivateURL] = std::make_shared<FakeConn>(c.private_accepts);
    for (std::size_t i = 0; i < c.public_accept.size(); ++i) {
      std::string url = "wss://public" + std::to_string(i) + ".example.com";
      cfg.URLs.push_back(url);
      conns[url] = std::make_shared<FakeConn>(c.public_accept[i]);
    }
    cfg.dial = [&](const Context&, const std::string& url) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
      return std::shared_ptr<nostr::RelayConnection>(conns.at(url));
    };
    auto p = *nostr::Pool::NewPool(cfg);
    ASSERT_FALSE(p->Start(Context::Background()));
    ASSERT_TRUE(WaitUntil([&] { return p->Connected() == static_cast<int>(conns.size()); }));
    base::Error e = p->Publish(Context::Background(), SignedNote("hello"));
    EXPECT_EQ(!e, c.want_ok) << e.Text();
    // The first acceptance answers; the other public relays still get the
    // event, on the pool's tasks.
    auto public_attempts = [&] {
      int n = 0;
      for (auto& [url, conn] : conns) {
        if (url != cfg.PrivateURL) n += conn->published;
      }
      return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return public_attempts() == c.want_public_attempts; }, 5s));
    EXPECT_EQ(public_attempts(), c.want_public_attempts);
    if (!c.want_ok) {
      const auto* pe = e.As<proto::Error>();
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->Message, "publish failed on every relay");
      ASSERT_TRUE(pe->Detail.contains("last_error"));
      const std::string last(pe->Detail.at("last_error").as_string());
      EXPECT_EQ(last.rfind("wss://public", 0), 0u) << last;
      EXPECT_NE(last.find("blocked: not today"), std::string::npos) << last;
      // Rejecting relays stay connected but show as degraded.
      for (const auto& h : p->Health()) {
        EXPECT_TRUE(h.Connected);
        EXPECT_TRUE(h.Degraded);
      }
    }
    p->Close();
  }
}

// A connection whose OK waits for the test to open a gate (a relay that is
// slow to answer, or never does, until the publication's time runs out);
// the gate's verdict is then a rejection.
class HeldConn : public nostr::RelayConnection {
 public:
  explicit HeldConn(std::shared_ptr<base::Channel<int>> gate) : gate_(std::move(gate)) {
    auto [c, cancel] = base::WithCancel(Context::Background());
    done_ = c;
    cancel_ = cancel;
  }
  Context Done() const override { return done_; }
  base::Error Publish(const Context& ctx, const Event&) override {
    ++published;
    auto opened = gate_->Recv(ctx);
    ++finished;
    if (!opened.ok()) return ctx.Err();
    return base::Error::New("msg: rate-limited: slow down");
  }
  base::Result<std::shared_ptr<nostr::RelaySubscription>> Subscribe(const Context&, const nostr::Filter&,
                                                                    std::size_t) override {
    return base::Error::New("held relay has no subscriptions");
  }
  void Close(std::string_view) override { cancel_(); }
  std::atomic<int> published{0};
  std::atomic<int> finished{0};

 private:
  std::shared_ptr<base::Channel<int>> gate_;
  Context done_;
  base::CancelFunc cancel_;
};

// One public relay that accepts at once answers the caller while two others
// still hold their OK; those two finish afterwards and their rejections
// still mark them degraded.
TEST(Pool, PublishAnswersAtTheFirstAcceptanceWhileOtherRelaysHoldTheirOK) {
  auto gate = std::make_shared<base::Channel<int>>(4);
  auto fast = std::make_shared<FakeConn>(true);
  auto held1 = std::make_shared<HeldConn>(gate);
  auto held2 = std::make_shared<HeldConn>(gate);
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://held1.example.com", "wss://fast.example.com", "wss://held2.example.com"};
  cfg.PublishTimeout = 60s;  // far longer than the test: only the gate ends a held send
  std::map<std::string, std::shared_ptr<nostr::RelayConnection>> conns = {
      {cfg.URLs[0], held1}, {cfg.URLs[1], fast}, {cfg.URLs[2], held2}};
  cfg.dial = [&](const Context&, const std::string& url) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
    return conns.at(url);
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return p->Connected() == 3; }));

  base::Error e = p->Publish(Context::Background(), SignedNote("answer me"));
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(held1->finished + held2->finished, 0) << "the publication waited for a relay's OK after one had accepted";
  EXPECT_EQ(fast->published, 1);

  // The held sends end once the gate opens, and their verdicts still count.
  ASSERT_TRUE(gate->TrySend(1));
  ASSERT_TRUE(gate->TrySend(1));
  ASSERT_TRUE(WaitUntil([&] { return held1->finished + held2->finished == 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    int degraded = 0;
    for (const auto& h : p->Health()) degraded += h.Degraded ? 1 : 0;
    return degraded == 2;
  }));
  for (const auto& h : p->Health()) {
    if (h.URL == "wss://fast.example.com") {
      EXPECT_FALSE(h.Degraded);
    } else {
      EXPECT_TRUE(h.Degraded) << h.URL;
      EXPECT_NE(h.Error.find("rate-limited"), std::string::npos) << h.Error;
    }
  }

  p->Close();
}

TEST(Pool, PublishToRelaysThatAllHoldEndsWithTheCallersContext) {
  auto gate = std::make_shared<base::Channel<int>>(1);
  auto held1 = std::make_shared<HeldConn>(gate);
  auto held2 = std::make_shared<HeldConn>(gate);
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://held1.example.com", "wss://held2.example.com"};
  cfg.PublishTimeout = 60s;
  std::map<std::string, std::shared_ptr<nostr::RelayConnection>> conns = {{cfg.URLs[0], held1},
                                                                         {cfg.URLs[1], held2}};
  cfg.dial = [&](const Context&, const std::string& url) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
    return conns.at(url);
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return p->Connected() == 2; }));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 200ms);
  base::Error e = p->Publish(ctx, SignedNote("nobody answers"));
  cancel();
  EXPECT_TRUE(e.Is(base::kDeadlineExceeded)) << e.Text();
  // Close ends the sends still out (its context is theirs) and joins them.
  p->Close();
  EXPECT_EQ(held1->finished + held2->finished, 2);
}

// A connection the relay drops as soon as it is made. Subscriptions succeed
// (their queue is already closed), so every reconnection fires them and starts
// a pump, as a real relay that keeps dropping us would.
class DroppedConn : public nostr::RelayConnection {
 public:
  DroppedConn() {
    auto [c, cancel] = base::WithCancel(Context::Background());
    done_ = c;
    cancel(base::Error::New("relay went away"));
  }
  Context Done() const override { return done_; }
  base::Error Publish(const Context&, const Event&) override { return base::Error::New("dropped"); }
  base::Result<std::shared_ptr<nostr::RelaySubscription>> Subscribe(const Context&, const nostr::Filter&,
                                                                    std::size_t) override {
    auto sub = std::make_shared<ClosedSub>();
    sub->Events().Close();
    return std::shared_ptr<nostr::RelaySubscription>(sub);
  }
  void Close(std::string_view) override {}

 private:
  class ClosedSub : public nostr::RelaySubscription {
   public:
    base::Channel<Event>& Events() override { return ch_; }
    void Unsub(std::string_view) override { ch_.Close(); }

   private:
    base::Channel<Event> ch_{1};
  };
  Context done_;
};

// The log records a pool writes, kept for the test to read.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<base::Logger> logger() {
    return std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A relay that accepts the connection and drops it at once, every time, is
// a failing relay: the back-off grows as for failed dials instead of starting
// over at the first step after each drop.
TEST(Pool, RelayThatKeepsDroppingGetsTheGrowingBackoff) {
  LogCapture log;
  std::atomic<int> dials{0};
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://flaky.example.com"};
  cfg.MinBackoff = 4ms;
  cfg.MaxBackoff = 64ms;
  cfg.Logger = log.logger();
  cfg.dial = [&](const Context&, const std::string&) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
    ++dials;
    return std::shared_ptr<nostr::RelayConnection>(std::make_shared<DroppedConn>());
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return log.With("relay disconnected").size() >= 7; }));
  p->Close();
  const auto drops = log.With("relay disconnected");
  const std::vector<std::string> want = {"attempt=1 backoff_ms=4",  "attempt=2 backoff_ms=8",
                                         "attempt=3 backoff_ms=16", "attempt=4 backoff_ms=32",
                                         "attempt=5 backoff_ms=64", "attempt=6 backoff_ms=64"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(drops[i].find(want[i]), std::string::npos) << "drop " << i << ": " << drops[i];
  }
}

// Reads a figure from /proc/self/status ("VmSize:", in kB).
long ProcStatusKB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long ThreadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The fewest threads seen over a tenth of a second. With reconnections
// every few microseconds some pumps are always between their end and their
// join, more of them on a loaded machine; a thread that is kept shows in
// every look.
long SettledThreadCount() {
  long fewest = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    fewest = std::min(fewest, ThreadCount());
  }
  return fewest;
}

// Every reconnection starts a pump per subscription and every subscription a
// watcher. Ended ones must be joined as they go: a finished thread that is
// never joined no longer shows in /proc/self/task but keeps its stack mapped,
// so the address space is measured as well as the thread count.
TEST(Pool, ThreadsStayFlatAcrossTenThousandReconnections) {
#if defined(__GLIBC__)
  // malloc gives a thread that finds the other arenas busy one of its own, up
  // to eight per core, each 64 MB of address space: with thousands of short
  // threads on a loaded machine that alone grew VmSize by 1.7 GB (32 arenas)
  // where no stack was kept. Two arenas leave the growth to the stacks.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::atomic<int> dials{0};
  nostr::PoolConfig cfg;
  cfg.URLs = {"wss://flaky.example.com"};
  cfg.MinBackoff = 1ns;
  cfg.MaxBackoff = 1ns;
  cfg.Logger = std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {});
  cfg.dial = [&](const Context&, const std::string&) -> base::Result<std::shared_ptr<nostr::RelayConnection>> {
    ++dials;
    return std::shared_ptr<nostr::RelayConnection>(std::make_shared<DroppedConn>());
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  auto a = p->Subscribe(Context::Background(), {});
  auto b = p->Subscribe(Context::Background(), {});
  ASSERT_TRUE(a.ok() && b.ok());

  ASSERT_TRUE(WaitUntil([&] { return dials >= 2000; }, 60s));
  const long threads_before = SettledThreadCount();
  const long vm_before = ProcStatusKB("VmSize:");
  ASSERT_GT(vm_before, 0);
  // Short subscriptions come and go meanwhile, each with its watcher.
  for (int i = 0; i < 1000; ++i) {
    auto s = p->Subscribe(Context::Background(), {});
    ASSERT_TRUE(s.ok());
    s->stop();
  }
  ASSERT_TRUE(WaitUntil([&] { return dials >= 12000; }, 120s)) << dials;
  const long threads_after = SettledThreadCount();
  const long vm_after = ProcStatusKB("VmSize:");
  p->Close();
  EXPECT_LE(threads_after, threads_before + 4);
  // 10,000 reconnections with two subscriptions are 20,000 pumps, each with
  // a stack of megabytes: kept, they take well over 100 GB of address space.
  // What may still appear is bounded: malloc's two arenas (64 MB of address
  // space each).
  EXPECT_LT(vm_after - vm_before, 1024 * 1024) << "VmSize grew from " << vm_before << " kB to " << vm_after << " kB";
}

class PoolWithRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) FAIL() << missing;
    // A relay that is killed and started again on its port has that port
    // from the reserved ones: while it is down no other test can be handed
    // it, and the pool's own reconnection attempts (from ports the system
    // hands out) can never connect to themselves on it.
    for (auto& r : relays_) ASSERT_TRUE(r.Start(testsupport::FreeLoopbackPort())) << r.Output();
  }
  Relay relays_[3];
};

TEST_F(PoolWithRelays, SurvivesARelayDyingAndDeliversEachEventOnce) {
  nostr::PoolConfig cfg;
  for (auto& r : relays_) cfg.URLs.push_back(r.url());
  cfg.MinBackoff = 50ms;
  cfg.MaxBackoff = 200ms;
  auto pool = *nostr::Pool::NewPool(cfg);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_FALSE(pool->Start(ctx));
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 3; }));

  nostr::Filter f;
  f.kinds = {1};
  f.since = base::UnixSeconds(base::SystemNow()) - 60;
  auto sub = pool->Subscribe(ctx, f);
  ASSERT_TRUE(sub.ok());

  auto drain = [&, ctx = ctx](std::set<std::string>& seen, std::size_t want) {
    while (seen.size() < want) {
      auto ev = sub->events->RecvFor(ctx, 10s);
      if (!ev) return false;
      EXPECT_TRUE(seen.insert(ev->id).second) << "duplicate delivery of " << ev->id;
    }
    // Nothing more should trickle in from the other relays' copies.
    auto extra = sub->events->RecvFor(ctx, 300ms);
    EXPECT_FALSE(extra.has_value()) << "unexpected " << (extra ? extra->content : "");
    return true;
  };

  std::set<std::string> seen;
  ASSERT_FALSE(pool->Publish(ctx, SignedNote("before")));
  ASSERT_TRUE(drain(seen, 1));

  const int port = relays_[1].port();
  relays_[1].Kill();
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 2; }));
  bool dead_reported = false;
  for (const auto& h : pool->Health()) {
    if (h.URL == relays_[1].url()) dead_reported = !h.Connected && !h.Error.empty();
  }
  EXPECT_TRUE(dead_reported);

  ASSERT_FALSE(pool->Publish(ctx, SignedNote("while one is down")));
  ASSERT_TRUE(drain(seen, 2));

  // The relay comes back (empty): the subscription is fired on it again and
  // what it is then sent arrives, still once.
  ASSERT_TRUE(relays_[1].Start(port)) << relays_[1].Output();
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 3; }, 15s));
  relays_[0].Stop();
  relays_[2].Stop();
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 1; }));
  ASSERT_FALSE(pool->Publish(ctx, SignedNote("only the restarted one")));
  ASSERT_TRUE(drain(seen, 3));

  // A second subscription still receives what the first one already had.
  auto again = pool->Subscribe(ctx, f);
  ASSERT_TRUE(again.ok());
  auto replay = again->events->RecvFor(ctx, 10s);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->content, "only the restarted one");

  relays_[1].Stop();
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 0; }));
  base::Error e = pool->Publish(ctx, SignedNote("nobody home"));
  EXPECT_TRUE(e.Is(proto::AsError(proto::kEIO))) << e.Text();
  cancel();
  pool->Close();
}

TEST_F(PoolWithRelays, PrivateRelayTakesThePublication) {
  nostr::PoolConfig cfg;
  cfg.PrivateURL = relays_[0].url();
  cfg.URLs = {relays_[1].url(), relays_[2].url()};
  auto pool = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(pool->Start(Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 3; }));
  const Event ev = SignedNote("for the private relay");
  ASSERT_FALSE(pool->Publish(Context::Background(), ev));

  auto holds = [&](const std::string& url) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
    auto conn = nostr::DialRelay(ctx, url);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    nostr::Filter f;
    f.ids = {ev.id};
    auto sub = (*conn)->Subscribe(ctx, f, 8);
    auto got = (*sub)->Events().RecvFor(ctx, 1500ms);
    (*conn)->Close("done");
    cancel();
    return got.has_value() && *got == ev;
  };
  EXPECT_TRUE(holds(relays_[0].url()));
  EXPECT_FALSE(holds(relays_[1].url()));
  EXPECT_FALSE(holds(relays_[2].url()));
  pool->Close();
}

TEST_F(PoolWithRelays, RelayClientReportsRejectionAndFetchesById) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
  auto conn = nostr::DialRelay(ctx, relays_[0].url());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  Event ev = SignedNote("genuine");
  ASSERT_FALSE((*conn)->Publish(ctx, ev));
  Event forged = ev;
  forged.content = "tampered";
  forged.id = nostr::ComputeID(forged);  // the old signature no longer fits
  // The relay refuses the forgery; the rejection reaches the caller.
  EXPECT_TRUE((*conn)->Publish(ctx, forged));
  nostr::Filter f;
  f.ids = {ev.id};
  auto sub = (*conn)->Subscribe(ctx, f, 8);
  ASSERT_TRUE(sub.ok());
  auto got = (*sub)->Events().RecvFor(ctx, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content, "genuine");
  (*conn)->Close("done");
  EXPECT_TRUE((*conn)->Done().Done());
  cancel();
}

// Anyone can address an event of any size to an account. A relay that stores
// one larger than the client reads hands it back first after every
// (re)subscription; the client has to skip it and keep the connection, or
// it never sees what comes after on that relay.
TEST(PoolOversizedEvent, IsSkippedAndTheConnectionStays) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) FAIL() << missing;
  Relay relay;
  ASSERT_TRUE(relay.Start(0, {"--max-message", std::to_string(16 << 20)})) << relay.Output();
  const auto account = *nostr::NewIdentity();
  auto wrap_for_account = [&](std::string content, std::int64_t created_at) {
    const auto sk = *crypto::SecretKey::Generate();
    Event ev;
    ev.created_at = created_at;
    ev.kind = 1059;
    ev.tags = {nostr::Tag{"p", account.PublicKey()}};
    ev.content = std::move(content);
    EXPECT_FALSE(nostr::Sign(ev, sk));
    return ev;
  };
  const std::int64_t now = base::UnixSeconds(base::SystemNow());
  // The genuine one is older, so the relay sends the oversized one first.
  const Event huge = wrap_for_account(std::string(8 << 20, 'A'), now);
  const Event genuine = wrap_for_account("a genuine answer", now - 10);
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
    auto conn = nostr::DialRelay(ctx, relay.url());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_FALSE((*conn)->Publish(ctx, huge)) << relay.Output();
    ASSERT_FALSE((*conn)->Publish(ctx, genuine));
    (*conn)->Close("done");
    cancel();
  }

  std::atomic<int> dials{0};
  nostr::PoolConfig cfg;
  cfg.URLs = {relay.url()};
  cfg.AllowPrivateAddrs = true;
  cfg.MinBackoff = 50ms;
  cfg.MaxBackoff = 200ms;
  cfg.dial = [&](const Context& ctx, const std::string& url) {
    ++dials;
    return nostr::DialRelay(ctx, url);
  };
  auto pool = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(pool->Start(Context::Background()));
  nostr::Filter f;
  f.kinds = {1059};
  f.tags["p"] = {account.PublicKey()};
  auto sub = pool->Subscribe(Context::Background(), f);
  ASSERT_TRUE(sub.ok());
  auto got = sub->events->RecvFor(Context::Background(), 20s);
  ASSERT_TRUE(got.has_value()) << "nothing arrived after " << dials << " connection(s)";
  EXPECT_EQ(got->id, genuine.id);
  // One connection did it all, and it is still up.
  EXPECT_EQ(dials, 1);
  ASSERT_EQ(pool->Health().size(), 1u);
  EXPECT_TRUE(pool->Health()[0].Connected);
  EXPECT_EQ(pool->Health()[0].Error, "");
  // Later traffic still flows on the same connection.
  const Event later = wrap_for_account("a later answer", now);
  ASSERT_FALSE(pool->Publish(Context::Background(), later));
  auto next = sub->events->RecvFor(Context::Background(), 10s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, later.id);
  EXPECT_EQ(dials, 1);
  pool->Close();
}

// A relay that answers an event with a NOTICE (some do for one too large to
// read) names no event, so no OK ever comes: its send ends at PublishTimeout,
// never at the caller's deadline, and leaves that relay degraded with a
// failure in words; beside a relay that takes the event the caller has its
// success from that one.
TEST(PoolNoticeInsteadOfOK, CostsAtMostThePublishTimeoutAndDegradesThatRelay) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) FAIL() << missing;
  Relay curt, healthy;
  ASSERT_TRUE(curt.Start(0, {"--notice-instead-of-ok"})) << curt.Output();
  ASSERT_TRUE(healthy.Start()) << healthy.Output();
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool published;
  };
  const std::vector<Case> cases = {
      {"beside a healthy relay", {curt.url(), healthy.url()}, true},
      {"alone", {curt.url()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::PoolConfig cfg;
    cfg.URLs = c.urls;
    cfg.AllowPrivateAddrs = true;
    cfg.PublishTimeout = 300ms;
    auto p = *nostr::Pool::NewPool(cfg);
    ASSERT_FALSE(p->Start(Context::Background()));
    ASSERT_TRUE(WaitUntil([&] { return p->Connected() == static_cast<int>(c.urls.size()); }));
    // The caller allows far more than PublishTimeout: ending on its own
    // deadline would mean the NOTICE left the send waiting for an OK.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
    base::Error e = p->Publish(ctx, SignedNote("turned away by one relay"));
    const bool callerDeadline = static_cast<bool>(ctx.Err());
    cancel();
    EXPECT_FALSE(callerDeadline) << "the publication waited out the caller's deadline";
    if (c.published) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      const auto* pe = e.As<proto::Error>();
      ASSERT_NE(pe, nullptr) << e.Text();
      EXPECT_EQ(pe->Code, proto::kEIO);
      EXPECT_EQ(pe->Message, "publish failed on every relay");
      EXPECT_TRUE(pe->Retryable);
      ASSERT_TRUE(pe->Detail.contains("last_error")) << e.Text();
      EXPECT_EQ(pe->Detail.at("last_error").as_string(), curt.url() + ": context deadline exceeded") << e.Text();
    }
    ASSERT_TRUE(WaitUntil([&] { return p->Health()[0].Degraded; })) << "the relay that sent a NOTICE is not degraded";
    const auto h = p->Health();
    EXPECT_TRUE(h[0].Connected) << "a NOTICE is no reason to drop the connection";
    EXPECT_EQ(nostr::RelayErrorInWords(h[0].Error, h[0].Connected), "did not confirm the event in time") << h[0].Error;
    if (h.size() > 1) {
      EXPECT_FALSE(h[1].Degraded) << h[1].Error;
    }
    p->Close();
  }
}

}  // namespace

// A subscription can end on its own thread just as the pool lets go of the
// connection: then the subscription's brief hold on the connection is its
// last owner, and it must be able to free it after the I/O thread has gone
// (the address sanitizer saw the WebSocket stream freed after its
// io_context). Many rounds, because the overlap is a matter of timing.
TEST_F(PoolWithRelays, ASubscriptionEndingAsItsConnectionIsReleasedFreesItSafely) {
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
    auto conn = nostr::DialRelay(ctx, relays_[round % 3].url());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    nostr::Filter f;
    f.kinds = {1};
    auto sub = (*conn)->Subscribe(ctx, f, 8);
    ASSERT_TRUE(sub.ok()) << sub.error().Text();
    std::atomic<bool> go{false};
    std::thread ender([&, s = *sub] {
      while (!go) std::this_thread::yield();
      // Over the time the connection takes to close and its thread to end.
      for (auto end = std::chrono::steady_clock::now() + 20ms; std::chrono::steady_clock::now() < end;) {
        s->Unsub("round over");
      }
    });
    (*conn)->Close("round over");
    go = true;
    std::shared_ptr<nostr::RelayConnection>(std::move(*conn)).reset();
    ender.join();
    EXPECT_TRUE((*sub)->Events().Closed()) << "round " << round;
    cancel();
  }
}
