// Requests through relays that are slow to acknowledge, or never do: the
// machine's answer arrives through the healthy relay at once, and nothing
// may wait for the others' OK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "support/process.hpp"
#include "support/relayloopback.hpp"
#include "support/transport.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

// Well under both the late relay's delay (3 s) and the mute one's
// publication limit (10 s): a request that waited for either takes longer.
// The requests themselves may take far more (a caller's context bounds the
// publication too), so each is timed rather than cut off.
constexpr auto kLimit = 2500ms;

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(SlowRelays, PingAndRunAreAnsweredWhileARelayHoldsItsOK) {
  testsupport::RelayLoopback lb({{}, {"--ok-delay", "3000"}, {"--no-ok"}});
  if (lb.error.find("npm") != std::string::npos) GTEST_SKIP() << lb.error;
  ASSERT_EQ(lb.error, "");
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    auto rtt = lb.session->Ping(ctx, lb.agent.pubkey());
    const auto took = Since(start);
    cancel();
    ASSERT_TRUE(rtt.ok()) << "ping " << i << ": " << rtt.error().Text();
    EXPECT_LT(took, kLimit) << "ping " << i << " waited for a relay's OK";
  }
  std::string out;
  client::RunOptions o;
  o.Shell = proto::kShellSh;
  o.Command = "echo hi";
  o.Stdout = [&out](std::string_view s) { out += s; };
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  const auto start = std::chrono::steady_clock::now();
  auto run = lb.session->Run(ctx, lb.agent.pubkey(), o);
  const auto took = Since(start);
  cancel();
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_LT(took, kLimit) << "the run waited for a relay's OK";
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(out, "hi\n");
}

// A session of the account's own over the given relays, with the pool's
// publication limit given.
struct OwnSession {
  std::shared_ptr<nostr::Pool> pool;
  std::shared_ptr<testsupport::FakeTransport> tr;  // passes everything on to the pool
  std::shared_ptr<client::Session> session;
  base::CancelFunc stop;
  std::string error;

  // Ends the session at once, then its pool; false when the session or
  // something of it was left, holding its transport.
  bool End() {
    stop();
    session->WaitStopped();
    std::weak_ptr<client::Session> gone = session;
    session.reset();
    const bool alone = gone.expired() && tr.use_count() == 1;
    pool->Close();
    return alone;
  }
};
OwnSession SessionOver(const std::vector<std::string>& urls, const nostr::IdentityPtr& account,
                       std::chrono::nanoseconds publishTimeout) {
  OwnSession o;
  nostr::PoolConfig cfg;
  cfg.URLs = urls;
  cfg.Logger = testsupport::QuietLogger();
  cfg.PublishTimeout = publishTimeout;
  cfg.Auth = nostr::AccountAuthSigner(account);
  auto p = nostr::Pool::NewPool(cfg);
  if (!p.ok()) {
    o.error = p.error().Text();
    return o;
  }
  o.pool = *p;
  o.tr = std::make_shared<testsupport::FakeTransport>(o.pool);
  o.session = *client::Session::NewSession(account, o.tr, nullptr, testsupport::QuietLogger(), nullptr, 0s);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  o.stop = cancel;
  if (base::Error e = o.session->Start(ctx)) o.error = e.Text();
  return o;
}

// Relays that all pass events on and never confirm one: the answers are
// there, and a request must not wait for (or fail with) confirmations that
// never come. A session may go right after such an answer, with the
// publication still out.
TEST(SlowRelays, PingAndRunAreAnsweredWhenNoRelayEverConfirms) {
  testsupport::RelayLoopback lb({{"--no-ok"}, {"--no-ok"}});
  if (lb.error.find("npm") != std::string::npos) GTEST_SKIP() << lb.error;
  ASSERT_EQ(lb.error, "");
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
    auto rtt = lb.session->Ping(ctx, lb.agent.pubkey());
    cancel();
    ASSERT_TRUE(rtt.ok()) << "ping " << i << ": " << rtt.error().Text();
  }
  std::string out;
  client::RunOptions o;
  o.Shell = proto::kShellSh;
  o.Command = "echo hi";
  o.Stdout = [&out](std::string_view s) { out += s; };
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
  auto run = lb.session->Run(ctx, lb.agent.pubkey(), o);
  cancel();
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(out, "hi\n");

  // A second session of the account, gone as soon as its ping is answered
  // (its publication is out for the pool's whole limit): nothing of it
  // stays behind holding the pool.
  std::vector<std::string> urls;
  for (auto& r : lb.relays) urls.push_back(r->url());
  auto own = SessionOver(urls, lb.account, 10s);
  ASSERT_EQ(own.error, "");
  {
    auto [pctx, pcancel] = base::WithTimeout(Context::Background(), 60s);
    auto rtt = own.session->Ping(pctx, lb.agent.pubkey());
    pcancel();
    ASSERT_TRUE(rtt.ok()) << "second session: " << rtt.error().Text();
  }
  EXPECT_TRUE(own.End()) << "something of the session still holds the pool";
}

// A request that no relay confirms and nobody answers fails when its
// publication does, with the pool's error, not at the caller's deadline.
TEST(SlowRelays, AnUnconfirmedRequestWithoutAnAnswerFailsWithThePublicationsError) {
  if (auto missing = testsupport::MissingNodePeers({"relay"}); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay relay;
  ASSERT_TRUE(relay.Start(0, {"--no-ok"})) << relay.Output();
  auto own = SessionOver({relay.url()}, std::make_shared<const nostr::Identity>(*nostr::NewIdentity()), 500ms);
  ASSERT_EQ(own.error, "");
  const std::string nobody = nostr::NewIdentity()->PublicKey();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
  auto rtt = own.session->Ping(ctx, nobody);
  cancel();
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Text(), "E_IO: publish failed on every relay");
  const auto* pe = rtt.error().As<proto::Error>();
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->Retryable);
  ASSERT_TRUE(pe->Detail.contains("last_error"));
  const std::string last(pe->Detail.at("last_error").as_string());
  EXPECT_EQ(last, relay.url() + ": context deadline exceeded");
  // The relay that never confirmed shows as such.
  auto health = own.pool->Health();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(health[0].Degraded);
  EXPECT_EQ(health[0].Error, "context deadline exceeded");
  EXPECT_TRUE(own.End());
  relay.Stop();
}

}  // namespace
