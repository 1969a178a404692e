// Minted credentials against a real coturn: the relay path of a tunnel to the
// agent simulator opens with what our "coturn" and "static" providers give,
// and a wrong secret leaves the dial to go on without a relay.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "client/session.hpp"
#include "net/socket.hpp"
#include "nostr/pool.hpp"
#include "rtc/peerconn.hpp"
#include "support/coturn.hpp"
#include "support/process.hpp"
#include "support/session.hpp"
#include "support/tcp.hpp"
#include "support/tempdir.hpp"
#include "tunnel/rtcsession.hpp"
#include "turn/dial.hpp"
#include "turn_env.hpp"

namespace tindrell::turn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "coturn-shared-secret-9Lp";

class RelayedTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) FAIL() << missing;
    }
    if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) FAIL() << missing;
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    ASSERT_TRUE(relay_.Start()) << relay_.Output();
    account_ = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
    auto store = state::OpenStore(env_.state());
    ASSERT_TRUE(store);
    store_ = *store;
    ASSERT_FALSE(store_->SetIdentity(*account_));
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), 60s);
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    cancel_();
    if (tr_) tr_->Close();
    if (session_) session_->WaitStopped();
    if (HasFailure()) {
      std::fprintf(stderr, "agent output:\n%s\nturnserver output:\n%s\n", agent_.Output().c_str(),
                   turn_.Output().c_str());
    }
    agent_.Stop();
    relay_.Stop();
    turn_.Stop();
    unsetenv(rtc::loopbackOnlyEnv);
  }

  // The agent, with its own relay credentials; relay-only when asked.
  void StartPeers(const TURNServer& agentTurn, bool relayOnly) {
    std::vector<std::string> flags = {"--rtc-loopback-only", "--allow", account_->PublicKey(), "--rtc-turn",
                                      agentTurn.URLs[0] + "," + agentTurn.Username + "," + agentTurn.Credential};
    if (relayOnly) flags.push_back("--rtc-relay-only");
    ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.str(), flags)) << agent_.Output();
    auto quiet = std::make_shared<base::Logger>(base::Level::Warn, [](std::string_view) {});
    auto s = testsupport::StartRelaySession(ctx_, relay_.url(), account_, 1500ms, quiet);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    tr_ = s->transport;
    session_ = s->session;
  }

  // Saves the provider settings the way the Relay dialog does and dials with
  // the servers the registry's TURN function hands out.
  base::Result<std::shared_ptr<tunnel::RTCSession>> DialWith(const TurnConfig& cfg, std::vector<proto::Forward> fwds) {
    EXPECT_FALSE(saveTurnConfig(env_.state(), cfg));
    auto turnFor = TurnFuncFor(store_, NewTurnCache(env_.state()));
    tunnel::RTCDialConfig dc;
    dc.STUN = std::vector<std::string>{};
    dc.ICETTL = 20;
    dc.TURN = turnFor(ctx_);
    EXPECT_FALSE(dc.TURN.empty());
    dc.Forwards = std::move(fwds);
    auto [ctx, cancel] = base::WithTimeout(ctx_, 20s);
    auto t = tunnel::DialRTC(session_, ctx, agent_.pubkey(), dc);
    cancel();
    return t;
  }

  // Bytes sent through a forward of the tunnel to a loopback echo server
  // come back unchanged.
  void ExpectEchoThrough(const std::shared_ptr<tunnel::RTCSession>& t) {
    auto [ectx, ecancel] = base::WithCancel(ctx_);
    // One connection at a time: the listener's probe first, then the test's.
    std::thread echo([ln = echo_, ctx = ectx] {
      for (;;) {
        auto c = ln->Accept(ctx);
        if (!c.ok()) return;
        std::uint8_t buf[16384];
        for (;;) {
          auto r = (*c)->Read(ctx, buf, sizeof buf);
          if (r.n > 0 && (*c)->Write(ctx, buf, r.n).err) break;
          if (r.err) break;
        }
        (*c)->CloseWrite();
        (*c)->Close();
      }
    });
    const std::uint16_t port = testsupport::FreeLoopbackPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto [fctx, fcancel] = base::WithCancel(ctx_);
    std::thread fwd([t, addr, fctx = fctx, remote = echo_->Port()] { (void)t->Forward(fctx, addr, "127.0.0.1", remote); });
    ASSERT_TRUE(testsupport::WaitAccepting(ctx_, port));
    base::Bytes data(64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto c = net::DialTCP(ctx_, "127.0.0.1", port);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::thread writer([&] {
      (*c)->Write(ctx_, data.data(), data.size());
      (*c)->CloseWrite();
    });
    base::Bytes got;
    std::uint8_t buf[16384];
    for (;;) {
      auto r = (*c)->Read(ctx_, buf, sizeof buf);
      got.insert(got.end(), buf, buf + r.n);
      if (r.err) break;
    }
    writer.join();
    (*c)->Close();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes came back";
    fcancel();
    fwd.join();
    ecancel();
    echo.join();
  }

  turntest::EnvDirs env_;
  testsupport::TempDir sandbox_{"tindrell-turn-agent"};
  testsupport::Relay relay_;
  testsupport::Agent agent_;
  testsupport::Coturn turn_;
  std::shared_ptr<const nostr::Identity> account_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<nostr::Transport> tr_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<tunnel::RTCSession> tunnel_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<net::TCPListener> echo_ = *net::ListenTCP("127.0.0.1:0");
};

TEST_F(RelayedTunnel, CoturnSharedSecretCredentialsCarryARelayedTunnel) {
  ASSERT_TRUE(turn_.StartWithSecret(kSecret)) << turn_.Output();
  // The agent's side gets its own credentials from the same secret.
  auto agentCreds = CoturnCredentials(turn_.URL(), kSecret, std::chrono::hours(1), base::SystemNow());
  ASSERT_TRUE(agentCreds);
  StartPeers({agentCreds->urls, agentCreds->username, agentCreds->credential}, /*relayOnly=*/true);
  auto t = DialWith(TurnConfig{"coturn", "", turn_.URL(), "", "", "", "", kSecret}, {{5, "127.0.0.1", echo_->Port()}});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  tunnel_ = *t;
  EXPECT_EQ(tunnel_->CandidatePair(), "relay");
  ExpectEchoThrough(tunnel_);
}

TEST_F(RelayedTunnel, StaticUsernameAndPasswordCarryARelayedTunnel) {
  ASSERT_TRUE(turn_.Start("op", "static-pass-4Rt")) << turn_.Output();
  StartPeers({{turn_.URL()}, "op", "static-pass-4Rt"}, /*relayOnly=*/true);
  auto t = DialWith(TurnConfig{"static", "", "", "", turn_.URL(), "op", "", "static-pass-4Rt"},
                    {{5, "127.0.0.1", echo_->Port()}});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  tunnel_ = *t;
  EXPECT_EQ(tunnel_->CandidatePair(), "relay");
  ExpectEchoThrough(tunnel_);
}

// Each of the other addresses makes the WebRTC stack refuse the whole server
// list; the tunnel used to fail for them. Now they are left out and the one
// usable address (its scheme in capitals) carries the tunnel.
TEST_F(RelayedTunnel, UnusableAddressesInTheSettingsAreLeftOut) {
  ASSERT_TRUE(turn_.Start("op", "static-pass-4Rt")) << turn_.Output();
  StartPeers({{turn_.URL()}, "op", "static-pass-4Rt"}, /*relayOnly=*/true);
  std::string shouted = turn_.URL();
  for (std::size_t i = 0; i < 4; ++i) shouted[i] = static_cast<char>(std::toupper(shouted[i]));
  const std::string list = "turn:127.0.0.1:99999\nturns:127.0.0.1:5349?transport=tls\n" + shouted +
                           "\nturn:op@127.0.0.1:3478\nturn:127.0.0.1:3478/path";
  auto t = DialWith(TurnConfig{"static", "", "", "", list, "op", "", "static-pass-4Rt"}, {{5, "127.0.0.1", echo_->Port()}});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  tunnel_ = *t;
  EXPECT_EQ(tunnel_->CandidatePair(), "relay");
  ExpectEchoThrough(tunnel_);
}

TEST_F(RelayedTunnel, CoturnAddressInCapitalsCarriesARelayedTunnel) {
  ASSERT_TRUE(turn_.StartWithSecret(kSecret)) << turn_.Output();
  auto agentCreds = CoturnCredentials(turn_.URL(), kSecret, std::chrono::hours(1), base::SystemNow());
  ASSERT_TRUE(agentCreds);
  StartPeers({agentCreds->urls, agentCreds->username, agentCreds->credential}, /*relayOnly=*/true);
  std::string shouted = turn_.URL();
  for (std::size_t i = 0; i < 4; ++i) shouted[i] = static_cast<char>(std::toupper(shouted[i]));
  auto t = DialWith(TurnConfig{"coturn", "", shouted, "", "", "", "", kSecret}, {{5, "127.0.0.1", echo_->Port()}});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  tunnel_ = *t;
  EXPECT_EQ(tunnel_->CandidatePair(), "relay");
}

TEST_F(RelayedTunnel, WrongSecretLeavesTheDialToGoOnWithoutARelay) {
  ASSERT_TRUE(turn_.StartWithSecret(kSecret)) << turn_.Output();
  auto agentCreds = CoturnCredentials(turn_.URL(), kSecret, std::chrono::hours(1), base::SystemNow());
  ASSERT_TRUE(agentCreds);
  // The agent could use the relay, but our credentials cannot: the direct
  // path is what is left, and the tunnel still opens on it.
  StartPeers({agentCreds->urls, agentCreds->username, agentCreds->credential}, /*relayOnly=*/false);
  auto t = DialWith(TurnConfig{"coturn", "", turn_.URL(), "", "", "", "", "not-the-secret"},
                    {{5, "127.0.0.1", echo_->Port()}});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  tunnel_ = *t;
  EXPECT_NE(tunnel_->CandidatePair(), "relay");
  ExpectEchoThrough(tunnel_);
}

}  // namespace
}  // namespace tindrell::turn
