// A relay that demands NIP-42 sign-in before it serves or takes gift wraps,
// as inbox relays do, and nothing beside it: requests must still work.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "enroll/enroller.hpp"
#include "enroll/pair.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "support/relayloopback.hpp"
#include "support/tempdir.hpp"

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

// Pairs a new machine through one relay started with `flags` and nothing
// beside it; fails the test when it does not pair.
void PairThroughOneRelay(const std::vector<std::string>& flags) {
  testsupport::Relay relay;
  ASSERT_TRUE(relay.Start(0, flags)) << relay.Output();
  testsupport::TempDir state;
  auto store = state::OpenStore((state.path() / "state").string());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto account = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
  auto tr = nostr::NewPoolTransport({relay.url()}, "", false, testsupport::QuietLogger(),
                                    nostr::AccountAuthSigner(account));
  ASSERT_TRUE(tr.ok()) << tr.error().Text();
  auto session = *client::Session::NewSession(account, *tr, *store, testsupport::QuietLogger(), nullptr, 1500ms);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
  ASSERT_FALSE(session->Start(ctx));
  auto e = *enroll::ClientEnroller::NewClientEnroller(account->PublicKey(), "test desk", {});
  enroll::PairOptions o;
  o.AutoConfirm = true;
  o.PowBits = 8;
  o.BeaconEvery = 300ms;
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return enroll::Pair(*session, ctx, e, o); });
  testsupport::TempDir sandbox;
  testsupport::Agent machine;
  const bool started = machine.Start({relay.url()}, sandbox.str(), {"--pair", e->Code().String()});
  if (!started) cancel();
  auto out = run.get();
  cancel();
  (*tr)->Close();
  session->WaitStopped();
  ASSERT_TRUE(started) << machine.Output();
  ASSERT_FALSE(out.err) << out.err.Text() << "\n" << machine.Output();
  ASSERT_TRUE(out.result.Peer.has_value());
  EXPECT_EQ(out.result.Peer->peer_pubkey, machine.pubkey());
  ASSERT_EQ((*store)->Peers()->size(), 1u);
}

// Pairing through such a relay alone: our side reads only wraps addressed
// to the account (the machine's hello and ack) and writes the beacons, so
// it signs in with the account key only; the machine reads the beacons as
// the rendezvous key and signs in with that key too.
TEST(SignInRelay, PairingWorksThroughARelayThatDemandsSignInAlone) {
  if (auto missing = testsupport::MissingNodePeers({"relay", "agent"}); !missing.empty()) GTEST_SKIP() << missing;
  for (const std::string mode : {"--auth", "--auth-late"}) {
    SCOPED_TRACE(mode);
    PairThroughOneRelay({mode});
  }
}

// Through a relay that passes events on and never confirms one, the
// machine's acknowledgement is there while the confirmation's publication
// is still out (until the pool's 10 s limit, then failed); it is taken.
TEST(SlowRelayPairing, PairingWorksThroughARelayThatNeverConfirms) {
  if (auto missing = testsupport::MissingNodePeers({"relay", "agent"}); !missing.empty()) GTEST_SKIP() << missing;
  PairThroughOneRelay({"--no-ok"});
}

}  // namespace
