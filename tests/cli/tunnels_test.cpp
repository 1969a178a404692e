// The tunnel commands as an operator uses them: the real tindrell-cli
// against the Node relay and the agent simulator, whose loopback-only
// WebRTC peer answers, with real servers of the test's own behind the
// machine's ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "activity/activity.hpp"
#include "cli/cli_process.hpp"
#include "state/store.hpp"
#include "launch/launch.hpp"
#include "net/socket.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/tcp.hpp"
#include "support/tempdir.hpp"
#include "tunnel/forwards.hpp"
#include "tunnel/registry.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using clitest::Cli;
using clitest::CliProcess;
using clitest::Joined;
using testsupport::TempDir;

// One relay and one account for the suite; each test starts the agent it
// needs (the port map differs) and stores it as "build-box".
class CliTunnels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) {
        setup_error_ = missing;
        return;
      }
    }
    state_ = new TempDir();
    relay_ = new testsupport::Relay();
    if (!relay_->Start()) {
      setup_error_ = "relay did not start: " + relay_->Output();
      return;
    }
    auto store = state::OpenStore(state_->str());
    auto id = store.ok() ? (*store)->Identity() : base::Result<nostr::Identity>(store.error());
    if (!id.ok()) {
      setup_error_ = id.error().Text();
      return;
    }
    account_ = id->PublicKey();
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete state_;
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_SKIP() << setup_error_;
  }
  void TearDown() override {
    if (HasFailure() && agent_) {
      const std::string log = agent_->Output();
      std::fprintf(stderr, "---- agent log (tail) ----\n%s\n",
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
    agent_.reset();
  }

  // Starts the simulator with `flags` and stores it as build-box.
  void StartAgent(std::vector<std::string> flags) {
    std::vector<std::string> all = {"--rtc-loopback-only", "--allow", account_, "--hostname", "tunnel-box"};
    all.insert(all.end(), flags.begin(), flags.end());
    agent_ = std::make_unique<testsupport::Agent>();
    ASSERT_TRUE(agent_->Start({relay_->url()}, sandbox_.str(), all)) << agent_->Output();
    auto store = state::OpenStore(state_->str());
    ASSERT_TRUE(store.ok());
    (void)(*store)->RevokePeer("build-box");
    state::PeerRecord r;
    r.peer_pubkey = agent_->pubkey();
    r.name = "build-box";
    r.role = "agent";
    ASSERT_FALSE((*store)->AddPeer(r));
  }

  static std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_->str(), "--relay", relay_->url()});
    return args;
  }

  // The port in "<name> ready on 127.0.0.1:<port> · <path>", once printed.
  static int ReadyPort(CliProcess& p, const std::string& name) {
    if (!p.WaitOut(" · Direct (same network)\n", 90s)) return 0;
    std::smatch m;
    const std::string out = p.out();
    if (!std::regex_search(out, m, std::regex(name + " ready on 127\\.0\\.0\\.1:([0-9]+) · "))) return 0;
    return std::stoi(m[1].str());
  }

  // The test's ports were free a moment ago; another program may have taken
  // one since, and the listener then binds one of the next ports, which
  // the command owns up to when the operator had named the port.
  static void ExpectPortOrNext(CliProcess& p, int port, int wanted, bool named) {
    if (port == wanted) return;
    EXPECT_GT(port, wanted) << p.out() << p.err();
    EXPECT_LT(port, wanted + tunnel::kBindAttempts) << p.out() << p.err();
    if (named) {
      EXPECT_NE(p.err().find("Port " + std::to_string(wanted) + " was taken"), std::string::npos) << p.err();
    }
  }

  // The newest activity entry about build-box.
  std::optional<activity::Entry> LastEntry() const {
    auto listing = activity::Log(state_->str()).Read({agent_->pubkey(), ""});
    if (!listing.ok() || listing->entries.empty()) return std::nullopt;
    return listing->entries.back();
  }

  static inline std::string setup_error_;
  static inline TempDir* state_ = nullptr;
  static inline testsupport::Relay* relay_ = nullptr;
  static inline std::string account_;
  TempDir sandbox_;
  std::unique_ptr<testsupport::Agent> agent_;
};

// What comes back from the local end of a tunnel for `sent`, after the
// write side is closed.
std::string RoundTrip(const std::shared_ptr<net::TCPConn>& c, const base::Context& ctx, const std::string& sent) {
  if (c->Write(ctx, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()).err) return "(write failed)";
  (void)c->CloseWrite();
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(ctx, buf, sizeof buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

std::string Payload() {
  std::string s;
  for (int i = 0; i < 200000; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

TEST_F(CliTunnels, ForwardCarriesBytesToATargetOnTheMachineUntilCtrlC) {
  testsupport::EchoServer echo;
  StartAgent({});
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  // The same target named as the machine's own forward: its name and port.
  const int ownPort = testsupport::FreeLoopbackPort();
  const int adHocPort = testsupport::FreeLoopbackPort();
  struct Case {
    std::string arg;
    bool stored;  // the target is one of the machine's own forwards
    std::string name;
    int port;
  };
  const std::vector<Case> cases = {
      {std::to_string(adHocPort) + ":" + target, false, target, adHocPort},
      {target, true, "echo", ownPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    {
      tunnel::forwardStore own(state_->str());
      while (!own.list(agent_->pubkey()).empty()) own.remove(agent_->pubkey(), 0);
      if (c.stored) {
        ASSERT_EQ(own.add(agent_->pubkey(), {"echo", ownPort, "127.0.0.1", echo.Port()}), "");
      }
    }
    CliProcess p;
    p.Start(With({"forward", "build-box", c.arg}));
    const int port = ReadyPort(p, std::regex_replace(c.name, std::regex("\\."), "\\."));
    ASSERT_NE(port, 0) << p.out() << p.err();
    ExpectPortOrNext(p, port, c.port, !c.stored);
    EXPECT_NE(p.out().find("reach " + target + " on build-box."), std::string::npos) << p.out();

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 45s);
    for (int round = 0; round < 2; ++round) {  // the listener outlives a connection
      auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      const std::string sent = Payload() + std::to_string(round);
      EXPECT_TRUE(RoundTrip(*conn, ctx, sent) == sent);
      (*conn)->Close();
    }
    cancel();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 130) << p.err();
    EXPECT_NE(p.err().find("Stopped.\n"), std::string::npos) << p.err();
    // The listener went with the tunnel.
    EXPECT_FALSE(testsupport::Accepting(static_cast<std::uint16_t>(port)));
    const auto entry = LastEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->action, activity::action::kForward);
    EXPECT_EQ(entry->detail, c.name + " on 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(entry->result, "ok");
  }
  tunnel::forwardStore own(state_->str());
  while (!own.list(agent_->pubkey()).empty()) own.remove(agent_->pubkey(), 0);
}

// The machine's agent dies while a forward is up (killed: nothing says
// goodbye). The command stays up and says what happened; once the agent is
// back, the next connection to the same port dials again and goes through.
TEST_F(CliTunnels, ForwardRidesOutALostLinkAndDialsAgainForTheNextConnection) {
  testsupport::EchoServer echo;
  const std::string keyFile = (sandbox_.path() / "agent.key").string();
  StartAgent({"--key-file", keyFile});
  const int wanted = testsupport::FreeFixedLoopbackPort();
  const std::string arg = std::to_string(wanted) + ":127.0.0.1:" + std::to_string(echo.Port());
  CliProcess p;
  p.Start(With({"forward", "build-box", arg}));
  const std::string name = "127\\.0\\.0\\.1:" + std::to_string(echo.Port());
  const int port = ReadyPort(p, name);
  ASSERT_NE(port, 0) << p.out() << p.err();
  // Named, not a structured binding: the lambdas below take ctx, which
  // clang 14 (the sanitizer build) does not allow for a binding.
  const auto timed = base::WithTimeout(base::Context::Background(), 90s);
  const base::Context ctx = timed.first;
  const base::CancelFunc cancel = timed.second;
  const auto roundTrip = [&](const std::string& sent) {
    auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
    if (!conn.ok()) return "(" + conn.error().Text() + ")";
    std::string got = RoundTrip(*conn, ctx, sent);
    (*conn)->Close();
    return got;
  };
  EXPECT_EQ(roundTrip("before"), "before");

  agent_->Kill();
  ASSERT_TRUE(p.WaitErr("the next connection to it connects again.", 60s)) << p.err();
  EXPECT_NE(p.err().find("The link to the machine was lost ("), std::string::npos) << p.err();
  StartAgent({"--key-file", keyFile});
  EXPECT_EQ(roundTrip("after"), "after");
  cancel();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 130) << p.err();
}

TEST_F(CliTunnels, SocksReachesALocalServerThroughTheMachine) {
  testsupport::EchoServer echo;
  StartAgent({});
  const int wanted = testsupport::FreeLoopbackPort();
  CliProcess p;
  p.Start(With({"socks", "build-box", std::to_string(wanted)}));
  const int port = ReadyPort(p, "SOCKS5");
  ASSERT_NE(port, 0) << p.out() << p.err();
  ExpectPortOrNext(p, port, wanted, true);

  // A SOCKS5 client by hand (RFC 1928): no authentication, CONNECT by IPv4.
  const auto timed = base::WithTimeout(base::Context::Background(), 45s);  // captured below
  const base::Context ctx = timed.first;
  const base::CancelFunc cancel = timed.second;
  auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const auto send = [&](std::vector<std::uint8_t> b) { return !(*conn)->Write(ctx, b.data(), b.size()).err; };
  const auto receive = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = (*conn)->Read(ctx, b.data() + got, n - got);
      got += r.n;
      if (r.err) break;
    }
    b.resize(got);
    return b;
  };
  ASSERT_TRUE(send({5, 1, 0}));
  EXPECT_EQ(receive(2), (std::vector<std::uint8_t>{5, 0}));
  const std::uint16_t ep = echo.Port();
  ASSERT_TRUE(send({5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(ep >> 8), static_cast<std::uint8_t>(ep)}));
  const auto reply = receive(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "the proxy refused the CONNECT";
  const std::string sent = Payload();
  EXPECT_TRUE(RoundTrip(*conn, ctx, sent) == sent);
  cancel();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 130) << p.err();
  const auto entry = LastEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->action, activity::action::kTunnel);
  EXPECT_EQ(entry->detail, "SOCKS5 on 127.0.0.1:" + std::to_string(port));
}

TEST_F(CliTunnels, SshRunsACommandOnARealSshdAndExitsWithItsCode) {
  testsupport::Sshd sshd;
  const auto started = sshd.Start();
  if (started.skip) GTEST_SKIP() << started.why;
  ASSERT_TRUE(started.ok) << started.why;
  StartAgent({"--agent-user", sshd.user(), "--rtc-map", "22=" + std::to_string(sshd.port())});
  const fs::path known = sshd.dir() / "known_hosts", config = sshd.dir() / "ssh_config";
  std::ofstream(config) << "Host *\n  IdentityFile " << sshd.userKey().string()
                        << "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                           "  UserKnownHostsFile "
                        << known.string() << "\n  ConnectTimeout 20\n";
  struct Case {
    std::string machine;
    std::vector<std::string> args;  // after the machine: for ssh
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The remote shell does the arithmetic; the login is the machine's.
      {"build-box", {"-F", config.string(), "echo via-ssh-$((40+2)) $(id -un)"}, 0, "via-ssh-42 " + sshd.user() + "\n"},
      {"build-box", {"--", "-F", config.string(), "exit 3"}, 3, ""},
      // USER@ reaches ssh: sshd knows no such account, and ssh's 255 is ours.
      {"nobody-here@build-box", {"-F", config.string(), "true"}, 255, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ssh", c.machine};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Cli(With(args));
    const std::string why = Joined(args) + "\n" + r.err + "\nsshd:\n" + sshd.Output();
    EXPECT_EQ(r.code, c.code) << why;
    EXPECT_EQ(r.out, c.out) << why;
    EXPECT_NE(r.err.find("SSH ready on 127.0.0.1:"), std::string::npos) << why;
  }
  EXPECT_NE(sshd.Output().find("nobody-here"), std::string::npos) << sshd.Output();
  // A login name that could turn into an option or a shell word is refused
  // before the tunnel is opened.
  const auto refused = Cli(With({"ssh", "x;id@build-box", "true"}));
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("the login name \"x;id\" cannot be used"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("SSH ready"), std::string::npos) << refused.err;

  // ssh kept the machine's host key under the app's alias, not the port.
  std::ifstream in(known);
  const std::string hosts(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(hosts.rfind(launch::hostKeyAlias(agent_->pubkey()) + " ssh-ed25519 ", 0), 0u) << hosts;
  const auto entry = LastEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->action, activity::action::kTunnel);
  EXPECT_EQ(entry->detail.rfind("SSH on 127.0.0.1:", 0), 0u) << entry->detail;
}

// A machine that answers the offer and then breaks the tunnel before its
// data channel opens: every tunnel command says what happened instead of
// an empty reason or "context canceled".
TEST_F(CliTunnels, AMachineThatBreaksTheTunnelWhileItOpensIsNamedAsTheReason) {
  struct Case {
    std::vector<std::string> agentFlags;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {{"--rtc-close-after-answer"}, {"shell", "build-box"}},
      {{"--rtc-other-channel", "pk1"}, {"shell", "build-box"}},
      {{"--rtc-other-channel", "pk1"}, {"socks", "build-box"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.agentFlags) + " / " + Joined(c.command));
    StartAgent(c.agentFlags);
    const auto r = Cli(With(c.command), {}, "exit\n");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("\ntindrell-cli: the machine closed the link while the tunnel was opening\n"), std::string::npos)
        << r.err;
    const auto entry = LastEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result, "the machine closed the link while the tunnel was opening");
  }
}

TEST_F(CliTunnels, ShellFromAPipeRunsCommandsAndEndsWithTheRemoteShell) {
  StartAgent({});
  const auto r = Cli(With({"shell", "build-box"}), {}, "echo via-shell-$((40+2))\nexit\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("via-shell-42"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Shell on build-box · Direct (same network)."), std::string::npos) << r.err;
  const auto entry = LastEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->detail, "shell");
  EXPECT_EQ(entry->result, "ok");

  // Ctrl-C while the remote shell is busy ends the session at once.
  CliProcess busy;
  busy.Start(With({"shell", "build-box"}), {}, "echo busy-$((6*7)); sleep 60\n");
  ASSERT_TRUE(busy.WaitOut("busy-42", 90s)) << busy.out() << busy.err();
  busy.Signal(SIGINT);
  EXPECT_EQ(busy.Wait(20s), 130) << busy.err();
  EXPECT_NE(busy.err().find("Closing the shell…\nStopped.\n"), std::string::npos) << busy.err();
}

}  // namespace
