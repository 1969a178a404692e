// Tunnels end to end: the offer and answer travel through the Node relay to
// the agent simulator, whose libwebrtc peer answers, and the streams run
// over a real data channel. Loopback-only ICE on both ends, so nothing
// leaves 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "client/proxy.hpp"
#include "client/rtc.hpp"
#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "proto/errors.hpp"
#include "rtc/peerconn.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

namespace {

// Only keeps a broken run from hanging; nothing asserts on durations.
constexpr auto kHangGuard = 45s;

// A fixed seed gives the same bytes on each run, and different seeds let a test tell apart
// payloads that got mixed up.
base::Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Everything a connection delivers until it ends or ctx does.
base::Bytes ReadAll(const Context& ctx, client::TCPConn& c) {
  base::Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = c.Read(ctx, buf, sizeof buf);
    // Bytes can arrive together with the error that ends the stream, so they are appended before
    // the error is looked at. A clean end and a failure both just return; callers judge by the
    // content.
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) return out;
  }
}

// A TCP echo server on 127.0.0.1, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    auto ln = client::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    ln_ = *ln;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel_ = cancel;
    // The init capture copies ctx into the thread, since the constructor's local is gone while the
    // loop still runs.
    loop_ = std::thread([this, ctx = ctx] {
      for (;;) {
        auto c = ln_->Accept(ctx);
        // Cancelling the context makes Accept fail, which is how the destructor stops this loop.
        if (!c.ok()) return;
        conns_.emplace_back([conn = *c, ctx] {
          std::uint8_t buf[16384];
          for (;;) {
            auto r = conn->Read(ctx, buf, sizeof buf);
            // Echo first, then check the read error, or the last bytes before the peer's
            // half-close would be lost.
            if (r.n > 0 && conn->Write(ctx, buf, r.n).err) break;
            if (r.err) break;
          }
          // The half-close tells the peer that the echo is complete; its ReadAll ends on it.
          conn->CloseWrite();
          conn->Close();
        });
      }
    });
  }
  // The order matters: cancel releases Accept and the reads, and the accept thread must be joined
  // before conns_ is walked, because it is the one that appends to it.
  ~EchoServer() {
    cancel_();
    loop_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t Port() const { return ln_->Port(); }

 private:
  std::shared_ptr<client::TCPListener> ln_;
  base::CancelFunc cancel_;
  std::thread loop_;
  std::vector<std::thread> conns_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer. On failure path_
    // stays empty, which SetUp checks.
    std::string tmpl = (fs::temp_directory_path() / "tindrell-tunnel-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) FAIL() << missing;
    }
    // This process takes loopback-only mode from the environment; the agent gets it as a flag in
    // StartPeers.
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    ASSERT_FALSE(sandbox_.path().empty());
    ASSERT_TRUE(relay_.Start()) << relay_.Output();
    account_ = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
    // One deadline covers the whole test: dials, reads, servers and session all run under ctx_.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Cancelling ctx_ is what makes the Serve threads return, so it comes before their join. The
  // transport is closed before waiting for the session to stop, and the agent's output is printed
  // before the agent is stopped.
  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    cancel_();
    for (auto& t : servers_) t.join();
    if (tr_) tr_->Close();
    if (session_) session_->WaitStopped();
    if (HasFailure()) std::fprintf(stderr, "agent output:\n%s\n", agent_.Output().c_str());
    agent_.Stop();
    relay_.Stop();
    unsetenv(rtc::loopbackOnlyEnv);
  }

  // Call this before Dial. The relay is already up from SetUp, and the agent is told to allow the
  // account the session signs in with.
  void StartPeers(const std::vector<std::string>& flags) {
    std::vector<std::string> all = {"--rtc-loopback-only", "--allow", account_->PublicKey()};
    all.insert(all.end(), flags.begin(), flags.end());
    ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.path().string(), all)) << agent_.Output();
    auto quiet = std::make_shared<base::Logger>(base::Level::Warn, [](std::string_view l) {
      std::fwrite(l.data(), 1, l.size(), stderr);
    });
    auto tr = nostr::NewPoolTransport({relay_.url()}, "", false, quiet);
    ASSERT_TRUE(tr.ok()) << tr.error().Text();
    tr_ = *tr;
    auto s = client::Session::NewSession(account_, tr_, nullptr, nullptr, nullptr, 1500ms);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    session_ = *s;
    base::Error e = session_->Start(ctx_);
    ASSERT_FALSE(e) << e.Text();
  }

  client::RTCDialConfig Config(std::vector<proto::Forward> forwards = {}) {
    client::RTCDialConfig cfg;
    // The STUN list is set and empty, so no outside server is asked for candidates and the pair
    // stays "host".
    cfg.STUN = std::vector<std::string>{};
    cfg.ICETTL = 20;
    cfg.Forwards = std::move(forwards);
    return cfg;
  }

  void Dial(const client::RTCDialConfig& cfg) {
    auto t = session_->DialRTC(ctx_, agent_.pubkey(), cfg);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    tunnel_ = *t;
  }

  // Runs `serve` until the test ends on a free port; waits until it accepts.
  std::uint16_t Serve(std::function<base::Error(const Context&, const std::string&)> serve) {
    // Binding port 0 lets the system choose a free port. The probe must be closed again before
    // `serve` can bind the same address.
    auto probe = client::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(probe.ok());
    const std::uint16_t port = (*probe)->Port();
    (*probe)->Close();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // The thread outlives this call, so it holds copies. `serve` has to return without an error
    // once ctx_ is cancelled.
    servers_.emplace_back([serve, addr, ctx = ctx_] { EXPECT_FALSE(serve(ctx, addr)); });
    // Up to 200 attempts with 10 ms between them. The successful one is a real connection that
    // `serve` sees open and close without data, before the test makes its own.
    for (int i = 0; i < 200; ++i) {
      auto [c, cancel] = base::WithTimeout(ctx_, 1s);
      auto conn = client::DialTCP(c, "127.0.0.1", port);
      cancel();
      if (conn.ok()) {
        (*conn)->Close();
        break;
      }
      base::Sleep(ctx_, 10ms);
    }
    return port;
  }

  // A local forward to the echo server, served until the test ends; waits
  // until it accepts and returns its port.
  std::uint16_t ServeForward(std::uint16_t remotePort) {
    // The copied pointer keeps the session object alive for the server thread even after a test
    // resets tunnel_.
    return Serve([t = tunnel_, remotePort](const Context& c, const std::string& addr) {
      return t->Forward(c, addr, "127.0.0.1", remotePort);
    });
  }

  // Sends `data` through a new connection to `port` and half-closes; returns
  // what came back before the connection ended.
  base::Bytes RoundTrip(std::uint16_t port, const base::Bytes& data) {
    auto c = client::DialTCP(ctx_, "127.0.0.1", port);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return {};
    auto conn = *c;
    // Writing needs its own thread: the echo comes back while data is still going out, and if
    // nobody read it the buffers could fill in both directions and block both sides.
    std::thread writer([&] {
      // Write errors are ignored on purpose of the cut-off test, where the peer dies mid-transfer;
      // the returned bytes show how far it got.
      conn->Write(ctx_, data.data(), data.size());
      conn->CloseWrite();
    });
    auto got = ReadAll(ctx_, *conn);
    writer.join();
    conn->Close();
    return got;
  }

  TempDir sandbox_;
  testsupport::Relay relay_;
  testsupport::Agent agent_;
  nostr::IdentityPtr account_;
  std::shared_ptr<nostr::Transport> tr_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<client::RTCSession> tunnel_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> servers_;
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
  // gotB belongs to the other thread until join, so it is compared only after that.
  std::thread other([&] { gotB = RoundTrip(port, b); });
  gotA = RoundTrip(port, a);
  other.join();
  EXPECT_EQ(gotA.size(), a.size());
  // Sizes are compared with EXPECT_EQ but contents with a plain ==, so a mismatch does not print
  // hundreds of kilobytes.
  EXPECT_TRUE(gotA == a);
  EXPECT_EQ(gotB.size(), b.size());
  EXPECT_TRUE(gotB == b);

  // The tunnel keeps serving after both have finished.
  const auto c = RandomBytes(1000, 3);
  EXPECT_TRUE(RoundTrip(port, c) == c);

  // The multiplexer is fetched while tunnel_ still exists, to see that closing the tunnel ends it
  // too. The reset also keeps TearDown from closing it again.
  auto mux = tunnel_->Mux();
  EXPECT_FALSE(tunnel_->Close());
  tunnel_.reset();
  EXPECT_TRUE(mux->Done().WaitFor(10s));
}

TEST_F(TunnelE2E, AgentRefusalIsTheDialsError) {
  StartPeers({"--rtc-refuse", "tunnels disabled by policy"});
  // Dials directly, not through Dial, because that helper asserts success and here the error is
  // the result.
  auto t = session_->DialRTC(ctx_, agent_.pubkey(), Config());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(proto::AsError(proto::kEDenied))) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "E_DENIED: agent refused the tunnel: tunnels disabled by policy");
}

TEST_F(TunnelE2E, PeerKilledMidTransferEndsTheStreamsAndTheTunnel) {
  EchoServer echo;
  // A complete echo of 1 MiB would move 2 * 1048576 = 2097152 bytes, over ten times this limit.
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
  // The cut may lose the tail, but what did arrive must be intact and in order.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "echo is not a prefix of what was sent";
  // Reads also end when ctx_ expires, so without this check a hang would look like a cut.
  EXPECT_FALSE(ctx_.Err()) << "the connection only ended with the hang guard";

  // The multiplexer notices the dead channel by itself, and new streams fail.
  EXPECT_TRUE(mux->Done().WaitFor(30s));
  EXPECT_TRUE(mux->OpenStream(rtc::kindForward, {}).error().Is(rtc::kMuxClosed));
  // A connection accepted after the cut ends at once rather than hanging.
  EXPECT_TRUE(RoundTrip(port, RandomBytes(100, 5)).empty());
  EXPECT_FALSE(ctx_.Err());
}

TEST_F(TunnelE2E, Socks5ConnectReachesATargetTheOfferNeverDeclared) {
  EchoServer echo;
  StartPeers({});
  Dial(Config());
  const auto port = Serve([t = tunnel_](const Context& c, const std::string& addr) { return t->Socks5(c, addr); });

  auto c = client::DialTCP(ctx_, "127.0.0.1", port);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto conn = *c;
  // A read may return less than asked for, so this loops. On an error it returns the short result
  // and the size checks fail.
  auto readN = [&](std::size_t n) {
    base::Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = conn->Read(ctx_, b.data() + got, n - got);
      got += r.n;
      if (r.err) break;
    }
    b.resize(got);
    return b;
  };
  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The answer {5,
  // 0} accepts it.
  const std::uint8_t hello[] = {5, 1, 0};
  ASSERT_FALSE(conn->Write(ctx_, hello, sizeof hello).err);
  EXPECT_EQ(readN(2), (base::Bytes{5, 0}));
  // Version 5, CONNECT, a reserved zero, address type IPv4, four address bytes, then the port high
  // byte first: 8080 would be 31, 144.
  const std::uint8_t connect[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo.Port() >> 8),
                                  static_cast<std::uint8_t>(echo.Port())};
  ASSERT_FALSE(conn->Write(ctx_, connect, sizeof connect).err);
  // An IPv4 reply is 4 + 4 + 2 = 10 bytes. Reading exactly that many leaves the echoed data for
  // ReadAll.
  const auto reply = readN(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "SOCKS5 reply code";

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

}  // namespace
