// Requests through relays that are slow to acknowledge, or never do: the
// machine's answer arrives through the healthy relay at once, and nothing
// may wait for the others' OK.
#include <gtest/gtest.h>

#include <string>

#include "client/session.hpp"
#include "support/relayloopback.hpp"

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

}  // namespace
