// A relay that demands NIP-42 sign-in before it serves or takes gift wraps,
// as inbox relays do, and nothing beside it: requests must still work.
#include <gtest/gtest.h>

#include <string>

#include "client/session.hpp"
#include "support/relayloopback.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

TEST(SignInRelay, PingAndRunWorkThroughARelayThatDemandsSignInAlone) {
  for (const std::string mode : {"--auth", "--auth-late"}) {
    SCOPED_TRACE(mode);
    // The fixture's own warm-up ping is the first request through it.
    testsupport::RelayLoopback lb({{mode}});
    if (lb.error.find("npm") != std::string::npos) GTEST_SKIP() << lb.error;
    ASSERT_EQ(lb.error, "");
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
    auto rtt = lb.session->Ping(ctx, lb.agent.pubkey());
    ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
    std::string out;
    client::RunOptions o;
    o.Shell = proto::kShellSh;
    o.Command = "echo hi";
    o.Stdout = [&out](std::string_view s) { out += s; };
    auto run = lb.session->Run(ctx, lb.agent.pubkey(), o);
    cancel();
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(out, "hi\n");
  }
}

}  // namespace
