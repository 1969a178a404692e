// Tunnels end to end: the offer and answer travel through the Node relay to
// the agent simulator, whose libwebrtc peer answers, and the streams run
// over a real data channel. Loopback-only ICE on both ends, so nothing
// leaves 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "client/session.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"
#include "nostr/pool.hpp"
#include "proto/errors.hpp"
#include "rtc/peerconn.hpp"
#include "support/coturn.hpp"
#include "support/process.hpp"
#include "support/session.hpp"
#include "support/sshd.hpp"
#include "support/tcp.hpp"
#include "support/tempdir.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/rtcsession.hpp"
#include "tunnel/shell.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Only keeps a broken run from hanging; nothing asserts on durations.
constexpr auto kHangGuard = 90s;

base::Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Everything a connection delivers until it ends or ctx does.
base::Bytes ReadAll(const Context& ctx, net::TCPConn& c) {
  base::Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = c.Read(ctx, buf, sizeof buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) return out;
  }
}

// Exactly n bytes, or fewer when the connection ends first.
base::Bytes ReadN(const Context& ctx, net::TCPConn& c, std::size_t n) {
  base::Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = c.Read(ctx, b.data() + got, n - got);
    got += r.n;
    if (r.err) break;
  }
  b.resize(got);
  return b;
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
class UDPSocket {
 public:
  UDPSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "udp socket: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~UDPSocket() {
    if (fd_ >= 0) close(fd_);
  }
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  bool SendTo(const sockaddr_in& to, const base::Bytes& b) {
    return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(b.size());
  }
  bool SendTo(std::uint16_t port, const base::Bytes& b) { return SendTo(Loopback(port), b); }
  // One datagram and its sender, or nothing within `wait`.
  std::optional<std::pair<base::Bytes, sockaddr_in>> Recv(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    base::Bytes b(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(b), from);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Sends every datagram back to where it came from until destroyed.
class UDPEchoServer {
 public:
  UDPEchoServer() : loop_([this] {
    while (!stop_) {
      auto d = sock_.Recv(50ms);
      if (d) sock_.SendTo(d->second, d->first);
    }
  }) {}
  ~UDPEchoServer() {
    stop_ = true;
    loop_.join();
  }
  std::uint16_t Port() const { return sock_.Port(); }

 private:
  UDPSocket sock_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Shell input that gives its text and then waits for ctx, like a terminal
// nobody types into: the shell has to end the session itself.
class Collect : public mux::Writer {
 public:
  mux::IoResult Write(const Context&, const std::uint8_t* p, std::size_t n) override {
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(p), n);
    cv_.notify_all();
    return {n, {}};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Until the text holds one of `any`; false when ctx ends first.
  bool WaitFor(const Context& ctx, std::initializer_list<std::string_view> any) {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, ctx.Token(), [&] {
      return std::any_of(any.begin(), any.end(), [&](std::string_view w) { return text_.find(w) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string text_;
};

// Types its text once the shell has shown its prompt, as a person would:
// what is typed before the shell reads its terminal can be lost.
class TypedAtPrompt : public mux::Reader {
 public:
  TypedAtPrompt(Collect& screen, std::string text) : screen_(screen), text_(std::move(text)) {}
  mux::IoResult Read(const Context& ctx, std::uint8_t* p, std::size_t n) override {
    if (!prompted_) {
      if (!screen_.WaitFor(ctx, {"# ", "$ "})) return {0, ctx.Err()};
      prompted_ = true;
    }
    if (!text_.empty()) {
      const auto k = std::min(n, text_.size());
      std::memcpy(p, text_.data(), k);
      text_.erase(0, k);
      return {k, {}};
    }
    ctx.Wait();
    return {0, ctx.Err()};
  }

 private:
  Collect& screen_;
  std::string text_;
  bool prompted_ = false;
};

using testsupport::EchoServer;

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) FAIL() << missing;
    }
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    ASSERT_FALSE(sandbox_.path().empty());
    ASSERT_TRUE(relay_.Start()) << relay_.Output();
    account_ = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    cancel_();
    for (auto& t : servers_) t.join();
    testsupport::ExpectServedCleanly(served_);
    if (tr_) tr_->Close();
    if (session_) session_->WaitStopped();
    if (HasFailure()) std::fprintf(stderr, "agent output:\n%s\n", agent_.Output().c_str());
    agent_.Stop();
    relay_.Stop();
    unsetenv(rtc::loopbackOnlyEnv);
  }

  void StartPeers(const std::vector<std::string>& flags) {
    std::vector<std::string> all = {"--rtc-loopback-only", "--allow", account_->PublicKey()};
    all.insert(all.end(), flags.begin(), flags.end());
    ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.path().string(), all)) << agent_.Output();
    auto s = testsupport::StartRelaySession(ctx_, relay_.url(), account_, 1500ms, testsupport::WarningsToStderr());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    tr_ = s->transport;
    session_ = s->session;
  }

  tunnel::RTCDialConfig Config(std::vector<proto::Forward> forwards = {}) {
    tunnel::RTCDialConfig cfg;
    cfg.STUN = std::vector<std::string>{};
    cfg.ICETTL = 20;
    cfg.Forwards = std::move(forwards);
    return cfg;
  }

  void Dial(const tunnel::RTCDialConfig& cfg) {
    auto t = tunnel::DialRTC(session_, ctx_, agent_.pubkey(), cfg);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    tunnel_ = *t;
  }

  // Runs `serve` until the test ends on a free port; waits until it accepts.
  std::uint16_t Serve(std::function<base::Error(const Context&, const std::string&)> serve) {
    return testsupport::ServeOnFreePort(ctx_, servers_, served_, std::move(serve));
  }

  // A local forward to the echo server, served until the test ends; waits
  // until it accepts and returns its port.
  std::uint16_t ServeForward(std::uint16_t remotePort) {
    return Serve([t = tunnel_, remotePort](const Context& c, const std::string& addr) {
      return t->Forward(c, addr, "127.0.0.1", remotePort);
    });
  }

  // Sends `data` through a new connection to `port` and half-closes; returns
  // what came back before the connection ended.
  base::Bytes RoundTrip(std::uint16_t port, const base::Bytes& data) {
    auto c = net::DialTCP(ctx_, "127.0.0.1", port);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return {};
    auto conn = *c;
    std::thread writer([&] {
      conn->Write(ctx_, data.data(), data.size());
      conn->CloseWrite();
    });
    auto got = ReadAll(ctx_, *conn);
    writer.join();
    conn->Close();
    return got;
  }

  // Greets the SOCKS5 proxy on `port` and sends one request (CMD onwards:
  // command, RSV, ATYP, address, port). Returns the connection once the
  // reply has come and said success, with the reply's bytes in *reply.
  std::shared_ptr<net::TCPConn> Socks5Request(std::uint16_t port, base::Bytes request,
                                                 base::Bytes* reply = nullptr) {
    auto c = net::DialTCP(ctx_, "127.0.0.1", port);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto conn = *c;
    const std::uint8_t hello[] = {5, 1, 0};
    EXPECT_FALSE(conn->Write(ctx_, hello, sizeof hello).err);
    EXPECT_EQ(ReadN(ctx_, *conn, 2), (base::Bytes{5, 0}));
    request.insert(request.begin(), 5);
    EXPECT_FALSE(conn->Write(ctx_, request.data(), request.size()).err);
    const auto got = ReadN(ctx_, *conn, 10);
    if (reply) *reply = got;
    EXPECT_EQ(got.size(), 10u);
    if (got.size() != 10u || got[1] != 0) {
      ADD_FAILURE() << "SOCKS5 reply code " << (got.size() > 1 ? got[1] : -1);
      return nullptr;
    }
    return conn;
  }

  // Loses and restores the link of a registry tunnel (below).
  void LoseTheLinkAndComeBack(std::uint16_t echoPort, std::vector<tunnel::TURNServer> turn,
                              const std::function<void()>& cut, const std::function<void()>& mend,
                              const std::string& cutProperty);

  TempDir sandbox_;
  testsupport::Relay relay_;
  testsupport::Agent agent_;
  nostr::IdentityPtr account_;
  std::shared_ptr<nostr::Transport> tr_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<tunnel::RTCSession> tunnel_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> servers_;
  std::vector<std::future<base::Error>> served_;  // of the servers that started
};

TEST_F(TunnelE2E, ForwardCarriesConnectionsByteExactThroughTheAgent) {
  EchoServer echo;
  StartPeers({});
  Dial(Config({{5, "127.0.0.1", echo.Port()}}));
  EXPECT_FALSE(tunnel_->SessionID().empty());
  EXPECT_EQ(tunnel_->CandidatePair(), "host");
  const auto port = ServeForward(echo.Port());

  // Two at once, so their streams interleave on the one channel.
  const auto a = RandomBytes(300 * 1024, 1), b = RandomBytes(200 * 1024 + 7, 2);
  base::Bytes gotA, gotB;
  std::thread other([&] { gotB = RoundTrip(port, b); });
  gotA = RoundTrip(port, a);
  other.join();
  EXPECT_EQ(gotA.size(), a.size());
  EXPECT_TRUE(gotA == a);
  EXPECT_EQ(gotB.size(), b.size());
  EXPECT_TRUE(gotB == b);

  // The tunnel keeps serving after both have finished.
  const auto c = RandomBytes(1000, 3);
  EXPECT_TRUE(RoundTrip(port, c) == c);

  auto mux = tunnel_->Mux();
  EXPECT_FALSE(tunnel_->Close());
  tunnel_.reset();
  EXPECT_TRUE(mux->Done().WaitFor(10s));
}

// A relay that passes the offer on and never confirms it: the machine's
// answer is there, and the dial must take it rather than wait for the
// offer's publication to fail. That publication is given a minute, far
// longer than the machine takes to answer even on a loaded computer; a
// dial that waited for it fails with it.
TEST_F(TunnelE2E, TheAnswerIsTakenFromARelayThatNeverConfirmsTheOffer) {
  relay_.Stop();
  ASSERT_TRUE(relay_.Start(0, {"--no-ok"})) << relay_.Output();
  ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.path().string(),
                           {"--rtc-loopback-only", "--allow", account_->PublicKey()}))
      << agent_.Output();
  nostr::PoolConfig pc;
  pc.URLs = {relay_.url()};
  pc.AllowPrivateAddrs = true;
  pc.PublishTimeout = 60s;
  pc.Auth = nostr::AccountAuthSigner(account_);
  auto pool = nostr::Pool::NewPool(pc);
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  tr_ = *pool;
  session_ = *client::Session::NewSession(account_, tr_, nullptr, nullptr, nullptr, 1500ms);
  ASSERT_FALSE(session_->Start(ctx_));
  EchoServer echo;
  ASSERT_NO_FATAL_FAILURE(Dial(Config({{5, "127.0.0.1", echo.Port()}})));
  const auto port = ServeForward(echo.Port());
  const auto data = RandomBytes(64 * 1024, 4);
  EXPECT_TRUE(RoundTrip(port, data) == data);
}

TEST_F(TunnelE2E, AgentRefusalIsTheDialsError) {
  StartPeers({"--rtc-refuse", "tunnels disabled by policy"});
  auto t = tunnel::DialRTC(session_, ctx_, agent_.pubkey(), Config());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(proto::AsError(proto::kEDenied))) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "E_DENIED: agent refused the tunnel: tunnels disabled by policy");
}

TEST_F(TunnelE2E, PeerKilledMidTransferEndsTheStreamsAndTheTunnel) {
  EchoServer echo;
  StartPeers({"--rtc-kill-after", "200000"});
  Dial(Config({{5, "127.0.0.1", echo.Port()}}));
  auto mux = tunnel_->Mux();
  const auto port = ServeForward(echo.Port());

  // Far more than the agent lets through: both directions count, so the
  // connection is cut well before the echo is complete.
  const auto data = RandomBytes(1024 * 1024, 4);
  const auto got = RoundTrip(port, data);
  RecordProperty("echoed_before_cut", static_cast<int>(got.size()));
  EXPECT_LT(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "echo is not a prefix of what was sent";
  EXPECT_FALSE(ctx_.Err()) << "the connection only ended with the hang guard";

  // The multiplexer notices the dead channel by itself, and new streams fail.
  EXPECT_TRUE(mux->Done().WaitFor(30s));
  EXPECT_TRUE(mux->OpenStream(mux::kindForward, {}).error().Is(mux::kMuxClosed));
  // A connection accepted after the cut ends at once rather than hanging.
  EXPECT_TRUE(RoundTrip(port, RandomBytes(100, 5)).empty());
  EXPECT_FALSE(ctx_.Err());
}

// A hostile agent over real WebRTC: it pours 4 MiB at once into a stream
// whose window is 256 KiB, and opens 600 streams the client never asked for,
// each carrying data. The tunnel holds no more than its bound and goes on
// serving.
TEST_F(TunnelE2E, HostileAgentCannotMakeTheTunnelHoldMoreThanItsBound) {
  EchoServer echo;
  StartPeers({"--rtc-ignore-credit", "4194304", "--rtc-flood-opens", "600"});
  Dial(Config({{5, "127.0.0.1", echo.Port()}}));
  auto mux = tunnel_->Mux();
  auto poured = mux->OpenStream(mux::kindShell, {});  // nothing reads it
  ASSERT_TRUE(poured.ok()) << poured.error().Text();

  // The channel is ordered and the agent sends the flood before it serves
  // anything else, so once this echo is back every byte of it has been
  // dispatched here.
  const auto port = ServeForward(echo.Port());
  const auto data = RandomBytes(1000, 9);
  EXPECT_EQ(RoundTrip(port, data), data);

  const mux::StreamMux::Usage u = mux->CurrentUsage();
  EXPECT_LE(u.streams, 1u) << "only the forward's stream, if it has not closed yet";
  EXPECT_LE(u.receiveBuffered, mux::initialWindow);
  EXPECT_LE(u.receiveBuffered, mux::kMaxReceiveBuffered);
  std::uint8_t b[1];
  const mux::IoResult r = (*poured)->Read(ctx_, b, 1);
  EXPECT_EQ(r.n, 0u) << "what came past the credit was kept";
  EXPECT_TRUE(r.err.Is(mux::kCreditExceeded)) << r.err.Text();
  EXPECT_FALSE(mux->Done().Done());
}

TEST_F(TunnelE2E, Socks5ConnectReachesATargetTheOfferNeverDeclared) {
  EchoServer echo;
  StartPeers({});
  Dial(Config());
  const auto port = Serve([t = tunnel_](const Context& c, const std::string& addr) { return t->Socks5(c, addr); });

  auto conn = Socks5Request(port, {1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo.Port() >> 8),
                                   static_cast<std::uint8_t>(echo.Port())});
  ASSERT_TRUE(conn);

  const auto data = RandomBytes(256 * 1024, 6);
  std::thread writer([&] {
    conn->Write(ctx_, data.data(), data.size());
    conn->CloseWrite();
  });
  const auto got = ReadAll(ctx_, *conn);
  writer.join();
  conn->Close();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(TunnelE2E, ShellRunsCommandsInTheAgentsShellAndEndsWithIt) {
  StartPeers({});
  auto cfg = Config();
  cfg.Shell = true;
  Dial(cfg);
  // The shell works the sum out; the terminal's echo of the typed line only
  // has the expression, so the result proves a shell ran it.
  Collect out;
  auto err = tunnel_->ShellIO(ctx_, std::make_shared<TypedAtPrompt>(out, "echo tindrell-$((40+2))\nexit\n"), out);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(out.Text().find("tindrell-42"), std::string::npos) << out.Text();
  EXPECT_FALSE(ctx_.Err()) << "the shell only ended with the hang guard";
}

TEST_F(TunnelE2E, AgentThatNeverAnswersEndsTheDialAfterICETTL) {
  StartPeers({"--silent"});
  auto cfg = Config();
  cfg.ICETTL = 2;
  auto t = tunnel::DialRTC(session_, ctx_, agent_.pubkey(), cfg);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(proto::AsError(proto::kETimeout))) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "E_TIMEOUT: no rtc.answer within ice_ttl (2s)");
  EXPECT_FALSE(ctx_.Err());
}

TEST_F(TunnelE2E, CloseWithTheRelaysGoneStillTakesTheTunnelDown) {
  StartPeers({});
  Dial(Config());
  auto mux = tunnel_->Mux();
  relay_.Kill();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel_->Close());
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The notice gives up after 5 s; this bound only catches a hang.
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(mux->Done().WaitFor(5s));
  EXPECT_TRUE(mux->OpenStream(mux::kindForward, {}).error().Is(mux::kMuxClosed));
  tunnel_.reset();
}

TEST_F(TunnelE2E, Socks5UDPAssociateRelaysDatagramsThroughTheAgent) {
  UDPEchoServer echo;
  StartPeers({});
  Dial(Config());
  const auto port = Serve([t = tunnel_](const Context& c, const std::string& addr) { return t->Socks5(c, addr); });

  base::Bytes reply;
  auto control = Socks5Request(port, {3, 0, 1, 0, 0, 0, 0, 0, 0}, &reply);
  ASSERT_TRUE(control);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(base::Bytes(reply.begin() + 3, reply.begin() + 8), (base::Bytes{1, 127, 0, 0, 1}));
  const std::uint16_t relayPort = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);

  // RSV RSV FRAG, then where the datagram goes: the same header comes back
  // naming where the answer came from, which is the echo server.
  const base::Bytes header = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo.Port() >> 8),
                              static_cast<std::uint8_t>(echo.Port())};
  UDPSocket app;
  std::uint32_t seed = 10;
  for (std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{30000}, std::size_t{0}}) {
    base::Bytes datagram = header;
    const auto payload = RandomBytes(size, seed++);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    ASSERT_TRUE(app.SendTo(relayPort, datagram));
    auto back = app.Recv(10s);
    ASSERT_TRUE(back) << "no answer for a " << size << "-byte datagram";
    EXPECT_EQ(back->second.sin_port, htons(relayPort)) << "the answer must come from the proxy's UDP socket";
    EXPECT_TRUE(back->first == datagram) << size << " bytes";
  }
  control->Close();
}

// The relay path: the agent gathers only relayed candidates and ignores the
// offer's direct ones, so the channel can only open through the TURN server
// with the credentials the dial carries.
class TunnelThroughTURN : public TunnelE2E {
 protected:
  static constexpr const char* kUser = "tindrell";
  static constexpr const char* kPassword = "turn-pass-7Qx";

  void SetUp() override {
    TunnelE2E::SetUp();
    if (HasFatalFailure()) return;
    if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) FAIL() << missing;
    ASSERT_TRUE(turn_.Start(kUser, kPassword)) << turn_.Output();
    StartPeers({"--rtc-turn", turn_.URL() + "," + kUser + "," + kPassword, "--rtc-relay-only"});
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "turnserver output:\n%s\n", turn_.Output().c_str());
    TunnelE2E::TearDown();
    turn_.Stop();
  }

  tunnel::RTCDialConfig TURNConfig(const std::string& password, std::vector<proto::Forward> forwards = {}) {
    auto cfg = Config(std::move(forwards));
    cfg.TURN = {{{turn_.URL()}, kUser, password}};
    return cfg;
  }

  testsupport::Coturn turn_;
};

TEST_F(TunnelThroughTURN, DialReachesTheAgentThroughTheRelay) {
  EchoServer echo;
  Dial(TURNConfig(kPassword, {{5, "127.0.0.1", echo.Port()}}));
  EXPECT_EQ(tunnel_->CandidatePair(), "relay");
  const auto port = ServeForward(echo.Port());
  const auto data = RandomBytes(200 * 1024, 20);
  const auto got = RoundTrip(port, data);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(TunnelThroughTURN, WrongPasswordLeavesTheChannelClosedUntilTheDialsTimeRunsOut) {
  // The agent answers, but no candidate pair can work: the wait for the data
  // channel is bounded by the caller's context alone.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 6s);
  auto t = tunnel::DialRTC(session_, ctx, agent_.pubkey(), TURNConfig("not-the-password"));
  cancel();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(base::kDeadlineExceeded)) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "the machine's data channel did not open within 6 s");
  EXPECT_FALSE(ctx_.Err()) << "the dial only ended with the hang guard";
}

// OpenSSH reached through a forward: a real protocol that talks first from
// the server side and keeps both directions busy.
TEST_F(TunnelE2E, OpenSSHThroughAForwardRunsACommand) {
  testsupport::Sshd sshd;
  const auto started = sshd.Start();
  if (started.skip) GTEST_SKIP() << started.why;
  ASSERT_TRUE(started.ok) << started.why;
  const std::uint16_t sshdPort = sshd.port();

  StartPeers({});
  Dial(Config({{7, "127.0.0.1", sshdPort}}));
  const auto port = ServeForward(sshdPort);

  testsupport::ChildProcess client;
  ASSERT_TRUE(client.Start({"ssh", "-F", "/dev/null", "-p", std::to_string(port), "-i", sshd.userKey().string(), "-o",
                            "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", sshd.user() + "@127.0.0.1",
                            "echo", "hello"}));
  EXPECT_TRUE(client.WaitFor("^hello$", 30s)) << "ssh:\n" << client.Output() << "\nsshd:\n" << sshd.Output();
  client.Stop();
}

// curl as the SOCKS5 client, with the name resolved at the agent's end,
// fetching a large file from a local HTTP server.
TEST_F(TunnelE2E, CurlThroughTheSocks5ProxyFetchesALargeFileByteExact) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs Debian's python3 and curl";
  }
  TempDir www;
  ASSERT_FALSE(www.path().empty());
  const auto blob = RandomBytes(6 * 1024 * 1024 + 123, 30);
  {
    std::FILE* f = std::fopen((www.path() / "blob.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(blob.data(), 1, blob.size(), f), blob.size());
    std::fclose(f);
  }
  // Port 0: the server binds what the system gives it and names it.
  testsupport::ChildProcess http;
  ASSERT_TRUE(http.Start({python, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          www.path().string(), "0"}));
  const auto served = http.WaitFor("Serving HTTP on 127\\.0\\.0\\.1 port ([0-9]+)", 10s);
  ASSERT_TRUE(served) << http.Output();
  const auto httpPort = static_cast<std::uint16_t>(std::stoi(*served));

  StartPeers({});
  Dial(Config());
  const auto port = Serve([t = tunnel_](const Context& c, const std::string& addr) { return t->Socks5(c, addr); });

  const auto out = www.path() / "fetched.bin";
  testsupport::ChildProcess curl;
  ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-sS", "--fail", "--max-time", "30", "--socks5-hostname",
                          "127.0.0.1:" + std::to_string(port), "-o", out.string(), "-w",
                          "fetched %{http_code} %{size_download}\\n",
                          "http://127.0.0.1:" + std::to_string(httpPort) + "/blob.bin"}));
  auto done = curl.WaitFor("fetched ([0-9]+ [0-9]+)", 40s);
  ASSERT_TRUE(done) << curl.Output();
  EXPECT_EQ(*done, "200 " + std::to_string(blob.size()));
  curl.Stop();
  std::FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  base::Bytes got(blob.size() + 1);
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_TRUE(got == blob);
  http.Stop();
}

TEST_F(TunnelE2E, RegistrySharesOneTunnelPerMachineAndDropTellsTheAgent) {
  EchoServer echo;
  StartPeers({});
  testsupport::TempDir state;
  auto forwards = tunnel::newForwardStore(state.str());
  ASSERT_EQ(forwards->add(agent_.pubkey(), {"Echo", 1, "127.0.0.1", echo.Port()}), "");
  std::atomic<int> dials{0};
  tunnel::Registry::Options o;
  o.appCtx = ctx_;
  o.dial = [&](const Context& c, const std::string& pk) {
    ++dials;
    auto cfg = Config(tunnel::dialForwardsFor(forwards->list(pk)));
    cfg.Shell = true;
    return tunnel::DialRTC(session_, c, pk, cfg);
  };
  auto reg = std::make_unique<tunnel::Registry>(std::move(o));

  struct Opened {
    int port;
    std::string err;
  };
  base::Channel<Opened> opened(2);
  const int preferred = testsupport::FreeLoopbackPort();
  for (int i = 0; i < 2; ++i) {
    reg->open(agent_.pubkey(), "Echo", preferred, tunnel::serveForwardTo("127.0.0.1", echo.Port()),
              [&opened](int port, const base::Error& err) { opened.TrySend(Opened{port, err.Text()}); });
  }
  auto a = opened.Recv(ctx_), b = opened.Recv(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->err, "");
  ASSERT_EQ(b->err, "");
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(reg->pathFor(agent_.pubkey()).badge, "Path: Direct (same network)");

  const auto data = RandomBytes(64 * 1024, 9);
  EXPECT_TRUE(RoundTrip(static_cast<std::uint16_t>(a->port), data) == data);

  const auto t = reg->find(agent_.pubkey());
  ASSERT_NE(t, nullptr);
  const std::string sid = t->session()->SessionID();
  reg->dropTunnel(agent_.pubkey());
  EXPECT_EQ(reg->find(agent_.pubkey()), nullptr);
  reg.reset();  // waits for the teardown
  // The agent's own log is the only place its side shows; it lags a little.
  const std::string ended = "closed by the client (client closed)";
  for (int i = 0; i < 250 && agent_.Output().find(ended) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(agent_.Output().find(ended), std::string::npos) << sid;
}

// Loses the link of a registry tunnel with an Echo forward and brings it
// back: `cut` takes the machine away (as a test chooses), the forward has to
// fail with the line that says so, `mend` brings the machine back, and the
// next connection to the same port has to dial again and go through. The
// registry's liveness watch runs with its real timings; the time from the
// cut to "Failed" (recorded as `cutProperty`) and that connection's time
// are recorded.
void TunnelE2E::LoseTheLinkAndComeBack(std::uint16_t echoPort, std::vector<tunnel::TURNServer> turn,
                                       const std::function<void()>& cut, const std::function<void()>& mend,
                                       const std::string& cutProperty) {
  TunnelE2E& f = *this;
  base::Channel<std::string> statuses(16);
  std::atomic<int> dials{0};
  tunnel::Registry::Options o;
  o.appCtx = f.ctx_;
  o.status = [&statuses](const std::string& line) { statuses.TrySend(line); };
  o.dial = [&](const Context& c, const std::string& pk) {
    ++dials;
    auto cfg = f.Config({{1, "127.0.0.1", echoPort}});
    cfg.TURN = turn;
    return tunnel::DialRTC(f.session_, c, pk, cfg);
  };
  auto reg = std::make_unique<tunnel::Registry>(std::move(o));
  const std::string pk = f.agent_.pubkey();
  auto t = reg->ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto port =
      reg->serve(*t, "Echo", testsupport::FreeFixedLoopbackPort(), tunnel::serveForwardTo("127.0.0.1", echoPort));
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const auto data = RandomBytes(64 * 1024, 11);
  ASSERT_TRUE(f.RoundTrip(static_cast<std::uint16_t>(*port), data) == data);

  cut();
  const auto cutAt = std::chrono::steady_clock::now();
  auto line = statuses.Recv(f.ctx_);
  ASSERT_TRUE(line.ok()) << "no word of the lost link";
  const auto failedAfter = std::chrono::steady_clock::now() - cutAt;
  EXPECT_EQ(reg->states().get(pk, "Echo"), tunnel::forwardFailed);
  // Whichever comes first: the ping's limit, or the stack giving up on the
  // connection.
  EXPECT_THAT(*line, ::testing::AnyOf("The link to the machine was lost (no answer to a ping within 10s). Echo "
                                      "stopped; the next connection to it connects again.",
                                      "The link to the machine was lost (the peer connection failed). Echo "
                                      "stopped; the next connection to it connects again."));
  EXPECT_EQ(reg->find(pk), nullptr);
  ::testing::Test::RecordProperty(
      cutProperty, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(failedAfter).count()));

  mend();
  for (int i = 0; i < 500 && !reg->standingBy(pk); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reg->standingBy(pk));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.RoundTrip(static_cast<std::uint16_t>(*port), data) == data);
  ::testing::Test::RecordProperty(
      "redial_round_trip_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - again)
                                                   .count()));
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(reg->states().get(pk, "Echo"), tunnel::forwardOpen);
  reg.reset();
}

// The machine's agent dies mid-session, killed, so nothing says goodbye and
// the data channel just falls silent; then it starts again with its key.
TEST_F(TunnelE2E, AKilledAgentsForwardFailsAndTheNextConnectionDialsAgain) {
  EchoServer echo;
  const std::string keyFile = (sandbox_.path() / "agent.key").string();
  StartPeers({"--key-file", keyFile});
  const std::string pk = agent_.pubkey();
  LoseTheLinkAndComeBack(
      echo.Port(), {}, [&] { agent_.Kill(); },
      [&] {
        ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.path().string(),
                                 {"--rtc-loopback-only", "--allow", account_->PublicKey(), "--key-file", keyFile}))
            << agent_.Output();
        ASSERT_EQ(agent_.pubkey(), pk);
      },
      "kill_to_failed_ms");
}

// The machine stays up but its network goes away without a word: its only
// way in is its TURN allocation, and the delay proxy in front of that
// (tests/delayproxy) starts dropping every datagram; later it lets them
// through again.
TEST_F(TunnelE2E, AForwardWhoseMachineLosesItsNetworkFailsAndComesBackWithIt) {
  if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) FAIL() << missing;
  testsupport::Coturn turn;
  ASSERT_TRUE(turn.Start("tindrell", "turn-pass-7Qx")) << turn.Output();
  testsupport::ChildProcess proxy;
  ASSERT_TRUE(proxy.Start({"node", (testsupport::SourceDir() / "tests/delayproxy/delayproxy.mjs").string(), "--target",
                           "127.0.0.1:" + std::to_string(turn.port()), "--max-seconds", "300"}));
  auto at = proxy.WaitFor(R"(delayproxy listening (127\.0\.0\.1:[0-9]+))", 20s);
  ASSERT_TRUE(at) << proxy.Output();
  EchoServer echo;
  StartPeers({"--rtc-turn", "turn:" + *at + "?transport=udp,tindrell,turn-pass-7Qx", "--rtc-relay-only"});
  // Each SIGUSR2 turns the proxy's line over (cut, then mended).
  const auto toggle = [&](const std::string& said) {
    ASSERT_EQ(kill(proxy.pid(), SIGUSR2), 0);
    ASSERT_TRUE(proxy.WaitFor(said, 5s)) << proxy.Output();
  };
  LoseTheLinkAndComeBack(
      echo.Port(), {{{turn.URL()}, "tindrell", "turn-pass-7Qx"}}, [&] { toggle("delayproxy cut"); },
      [&] { toggle("delayproxy mended"); }, "cut_to_failed_ms");
  proxy.Stop();
  turn.Stop();
}

}  // namespace
