// Tunnels in one process: the session dials through an in-process transport
// while the test plays the agent with the answering peer connection and its
// multiplexer, reaching local echo, HTTP and UDP servers. Loopback-only ICE,
// so no network beyond 127.0.0.1 is used.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "client/session.hpp"
#include "mux/pipe.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"
#include "nostr/wrap.hpp"
#include "proto/errors.hpp"
#include "support/tcp.hpp"
#include "support/transport.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/rtcsession.hpp"
#include "tunnel/shell.hpp"
#include "tunnel/socks5.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
using nostr::Event;

namespace {

using testsupport::FakeTransport;

// Only keeps a broken run from hanging; nothing asserts on durations.
constexpr auto kHangGuard = 60s;

nostr::IdentityPtr NewKey() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

// The seed fixes the sequence, so a run that fails can be repeated with the same bytes. Each byte
// is the low 8 bits of one generator output.
base::Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Reads the whole of a connection.
base::Bytes ReadAll(net::TCPConn& c) {
  base::Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = c.Read(Context::Background(), buf, sizeof buf);
    // Append before looking at the error, since a read may hand over its last bytes together with
    // the error.
    out.insert(out.end(), buf, buf + r.n);
    // Any error ends the read, not just end of stream, so callers judge the outcome by the bytes
    // they got back.
    if (r.err) return out;
  }
}

// A TCP server on 127.0.0.1 running `serve` for every connection.
class LocalServer {
 public:
  // Binds port 0, so the system picks a free port and tests can run side by side; Port() tells
  // which one it was.
  explicit LocalServer(std::function<void(std::shared_ptr<net::TCPConn>)> serve) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    ln_ = *ln;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel_ = cancel;
    // `ctx` is a structured binding, so it is captured by copying it into a new name. The copy
    // also stays valid after the constructor has returned.
    loop_ = std::thread([this, ctx = ctx, serve] {
      for (;;) {
        auto c = ln_->Accept(ctx);
        if (!c.ok()) return;
        // Connection threads are detached and the destructor does not wait for them. Whatever
        // `serve` captures by reference therefore has to outlive the connections, not just this
        // object.
        std::thread([serve, conn = *c] { serve(conn); }).detach();
      }
    });
  }
  ~LocalServer() {
    // Cancel before joining: the accept loop leaves only when Accept fails, and the cancelled
    // context is what makes it fail.
    cancel_();
    loop_.join();
  }
  std::uint16_t Port() const { return ln_->Port(); }

 private:
  std::shared_ptr<net::TCPListener> ln_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

void EchoConn(std::shared_ptr<net::TCPConn> c) {
  std::uint8_t buf[16384];
  for (;;) {
    auto r = c->Read(Context::Background(), buf, sizeof buf);
    // Bytes that arrive along with an error are still echoed before the loop ends; a failed write
    // ends it at once.
    if (r.n > 0 && c->Write(Context::Background(), buf, r.n).err) break;
    if (r.err) break;
  }
  // Ending the write side is what lets a client that reads to the end, as ReadAll does, see the
  // end of the echo.
  c->CloseWrite();
  c->Close();
}

// "host:port" as a proxy stream names it.
std::pair<std::string, std::uint16_t> SplitTarget(const std::string& t) {
  // Search from the right, because an IPv6 host has colons of its own: "[::1]:80" splits at index
  // 5 into "[::1]" and 80, and the brackets are then stripped to give "::1".
  const auto colon = t.rfind(':');
  std::string host = t.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, static_cast<std::uint16_t>(std::stoi(t.substr(colon + 1)))};
}

// Relays a kindProxyUDP stream's frames to their targets and the replies back.
void AgentUDP(std::shared_ptr<mux::Stream> st) {
  // One socket serves every target of the stream. Replies can still be told apart, because each
  // frame sent back carries the address it came from.
  auto sock = net::ListenUDP("127.0.0.1", 0);
  if (!sock.ok()) return;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Replies need their own thread, because the loop below blocks reading frames from the stream
  // while datagrams may arrive at any time.
  std::thread replies([s = *sock, st, ctx = ctx] {
    std::vector<std::uint8_t> buf(65535), frame(tunnel::proxyUDPFrameMax);
    for (;;) {
      net::UDPAddr from;
      auto n = s->ReceiveFrom(ctx, buf.data(), buf.size(), from);
      if (!n.ok()) return;
      // The address prefix is the type byte, four address bytes and the port, high byte first:
      // port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
      const std::uint8_t addr[7] = {tunnel::socksATYPv4, from.ip[0], from.ip[1], from.ip[2], from.ip[3],
                                    static_cast<std::uint8_t>(from.port >> 8), static_cast<std::uint8_t>(from.port)};
      const auto k = tunnel::putProxyUDPFrame(addr, std::span(buf.data(), *n), frame.data());
      st->Write(ctx, frame.data(), k);
    }
  });
  tunnel::bufferedReader in(*st);
  auto scratch = std::make_unique<tunnel::proxyUDPScratch>();
  // The reader returns an error value, so the loop runs while that is empty and stops at the end
  // of the stream or at the first failure.
  while (!tunnel::readProxyUDPFrameInto(Context::Background(), in, *scratch)) {
    // The socket is bound to an IPv4 address, so frames with another address type are dropped and
    // the stream carries on.
    if (scratch->prefix[0] != tunnel::socksATYPv4) continue;
    net::UDPAddr to;
    std::copy_n(scratch->prefix.begin() + 1, 4, to.ip.begin());
    to.port = static_cast<std::uint16_t>((scratch->prefix[5] << 8) | scratch->prefix[6]);
    (*sock)->SendTo(ctx, scratch->payload.data(), scratch->payloadLen, to);
  }
  // The order matters: cancelling makes ReceiveFrom fail, which is the reply thread's way out, and
  // the thread must be joined before the stream it writes to is closed.
  cancel();
  replies.join();
  st->Close();
}

// The agent's end: answers offers (or refuses, or stays silent) and serves
// the streams the client opens.
class FakeAgent {
 public:
  // DropChannel: answers, takes the client's channel without running a
  // multiplexer on it and closes it as soon as it opens.
  enum class Mode { Answer, Refuse, Silent, DropChannel };

  FakeAgent(nostr::IdentityPtr key, nostr::IdentityPtr account, std::shared_ptr<FakeTransport> tr)
      : key_(std::move(key)), account_(std::move(account)), tr_(std::move(tr)) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    loop_ = std::thread([this] { Loop(); });
  }
  ~FakeAgent() {
    cancel_();
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& pc : pcs_) pc->Close();
  }

  std::atomic<Mode> mode{Mode::Answer};
  // Not guarded by a lock: a test sets it before it dials, and Loop reads it only when it refuses
  // an offer.
  std::string refusal = "not today";

  // Returns a copy made under the lock, so the caller can look through it while Loop goes on
  // adding offers.
  std::vector<proto::RTCOffer> Offers() {
    std::lock_guard lk(mu_);
    return offers_;
  }
  // The undecoded bodies are kept as well, because a decoded offer cannot show whether a field was
  // left out or sent with its default value.
  std::vector<std::string> OfferBodies() {
    std::lock_guard lk(mu_);
    return offerBodies_;
  }
  std::vector<proto::RTCClose> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  void Loop() {
    while (!ctx_.Done()) {
      auto ev = tr_->published.RecvFor(ctx_, 100ms);
      if (!ev) continue;
      auto v = nostr::Unwrap(key_, *ev);
      if (!v.ok()) continue;
      if (v->Envelope.Type == proto::kTypeRTCClose) {
        proto::RTCClose c;
        if (!v->Envelope.DecodeBody(c)) {
          std::lock_guard lk(mu_);
          closes_.push_back(c);
        }
        continue;
      }
      if (v->Envelope.Type != proto::kTypeRTCOffer) continue;
      proto::RTCOffer offer;
      ASSERT_FALSE(v->Envelope.DecodeBody(offer));
      {
        std::lock_guard lk(mu_);
        offers_.push_back(offer);
        offerBodies_.push_back(v->Envelope.Body);
        if (answered_.count(offer.session)) continue;  // a re-sent offer
        answered_[offer.session] = true;
      }
      switch (mode.load()) {
        case Mode::Silent:
          break;
        case Mode::Refuse:
          Reply(proto::kTypeRTCClose, proto::RTCClose{offer.session, refusal});
          break;
        case Mode::Answer:
          Answer(offer);
          break;
        case Mode::DropChannel:
          AnswerAndDropChannel(offer);
          break;
      }
    }
  }

  // Wraps the body for the account and puts it straight into the session's inbox, the way back
  // from the agent to the client. The wrap takes its time from the envelope's own timestamp.
  template <class Body>
  void Reply(std::string_view type, const Body& body) {
    auto env = *proto::NewEnvelope(type, body);
    auto w = nostr::WrapPoW(Context::Background(), key_, account_->PublicKey(), 0, env, 0,
                            base::FromUnixSeconds(env.TS));
    ASSERT_TRUE(w.ok()) << w.error().Text();
    tr_->inbox->TrySend(*w);
  }

  // Builds the answering peer connection, records it for the destructor and starts its multiplexer
  // before any answer is sent, so the agent's end is already running when the client learns the
  // SDP and starts to connect.
  void Answer(const proto::RTCOffer& offer) {
    // Indexed by forward id, because a forward stream names its target only by that id. The
    // handler takes the map by value, since it goes on serving streams after `offer` is gone.
    std::map<std::uint32_t, proto::Forward> targets;
    for (const auto& f : offer.forwards) targets[f.id] = f;
    auto pc = rtc::PeerConn::NewAnswerer(std::vector<std::string>{}, {}, 0s,
                                         [targets](std::uint8_t kind, base::Bytes payload,
                                                   std::shared_ptr<mux::Stream> st) {
                                           Serve(targets, kind, std::move(payload), std::move(st));
                                         });
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    auto sdp = (*pc)->AcceptOffer(ctx_, offer.sdp);
    ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
    {
      std::lock_guard lk(mu_);
      pcs_.push_back(*pc);
    }
    // The answerer's multiplexer only has to run; the handler serves streams.
    std::thread([pc = *pc, ctx = ctx_] { (void)pc->Mux(ctx); }).detach();
    // An answer for another tunnel first: the dial must not take it.
    Reply(proto::kTypeRTCAnswer, proto::RTCAnswer{"01OTHERSESSION0000000000000", *sdp, 60});
    Reply(proto::kTypeRTCAnswer, proto::RTCAnswer{offer.session, *sdp, 60});
  }

  void AnswerAndDropChannel(const proto::RTCOffer& offer) {
    rtc::Config c;
    c.STUN = std::vector<std::string>{};
    c.RawChannel = true;
    auto pc = rtc::PeerConn::New(c, false);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    auto sdp = (*pc)->AcceptOffer(ctx_, offer.sdp);
    ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
    {
      std::lock_guard lk(mu_);
      pcs_.push_back(*pc);
    }
    std::thread([pc = *pc, ctx = ctx_] {
      if (auto ch = pc->Channel(ctx); ch.ok()) (void)ch->transport->Close();
    }).detach();
    Reply(proto::kTypeRTCAnswer, proto::RTCAnswer{offer.session, *sdp, 60});
  }

  // Serves one stream. The switch either handles it completely and returns, or works out a host
  // and port to dial. A host left empty means there is no target, and this takes the same path as
  // a failed dial.
  static void Serve(const std::map<std::uint32_t, proto::Forward>& targets, std::uint8_t kind, base::Bytes payload,
                    std::shared_ptr<mux::Stream> st) {
    std::string host;
    std::uint16_t port = 0;
    switch (kind) {
      case mux::kindShell:  // a shell that echoes what is typed
        // The stream is both source and destination, so each byte goes back to the client until
        // the client ends its side.
        st->WriteTo(Context::Background(), *st);
        st->CloseWrite();
        st->Close();
        return;
      case mux::kindProxyUDP:
        AgentUDP(st);
        return;
      case mux::kindForward: {
        // The payload must be exactly four bytes holding the id of a forward from the offer.
        // Anything else leaves the host empty.
        if (payload.size() != 4 || !targets.count(mux::getU32(payload.data()))) break;
        const auto& f = targets.at(mux::getU32(payload.data()));
        host = f.remote_host;
        port = static_cast<std::uint16_t>(f.remote_port);
        break;
      }
      case mux::kindProxyTCP:
        std::tie(host, port) = SplitTarget(std::string(payload.begin(), payload.end()));
        break;
    }
    // The limit covers only the dial; the connection itself may last longer than these 5 seconds.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
    auto conn = host.empty() ? base::Result<std::shared_ptr<net::TCPConn>>(base::Error::New("no target"))
                             : net::DialTCP(ctx, host, port);
    cancel();
    if (!conn.ok()) {
      // An unreachable target: the stream ends without a byte. What the
      // client already sent is taken first (up to its end, or briefly when
      // it sends nothing), so the client's own end is seen before ours.
      auto [rctx, rcancel] = base::WithTimeout(Context::Background(), 300ms);
      std::uint8_t sink[256];
      while (!st->Read(rctx, sink, sizeof sink).err) {
      }
      rcancel();
      st->CloseWrite();
      st->Close();
      return;
    }
    net::spliceReporting(*conn, st, nullptr);
  }

  nostr::IdentityPtr key_, account_;
  std::shared_ptr<FakeTransport> tr_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::thread loop_;
  // Guards the containers below, which Loop fills on its own thread while the test reads copies of
  // them and the destructor closes the peer connections.
  std::mutex mu_;
  std::vector<proto::RTCOffer> offers_;
  std::vector<std::string> offerBodies_;
  std::vector<proto::RTCClose> closes_;
  // Sessions already dealt with, whether by an answer, a refusal or silence; later offers for them
  // are only recorded.
  std::map<std::string, bool> answered_;
  std::vector<std::shared_ptr<rtc::PeerConn>> pcs_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    account_ = NewKey();
    agentKey_ = NewKey();
    tr_ = std::make_shared<FakeTransport>();
    session_ = *client::Session::NewSession(account_, tr_, nullptr, nullptr, nullptr, 300ms);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
    ctx_ = ctx;
    cancel_ = cancel;
    ASSERT_FALSE(session_->Start(ctx_));
    agent_ = std::make_unique<FakeAgent>(agentKey_, account_, tr_);
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    agent_.reset();
    cancel_();
    testsupport::ExpectServedCleanly(served_);
    session_->WaitStopped();
    unsetenv(rtc::loopbackOnlyEnv);
  }

  tunnel::RTCDialConfig Config(std::vector<proto::Forward> forwards = {}, bool shell = false) {
    tunnel::RTCDialConfig cfg;
    // No STUN servers are listed, which fits loopback-only ICE, where the only candidates are the
    // host's own.
    cfg.STUN = std::vector<std::string>{};
    cfg.Forwards = std::move(forwards);
    cfg.Shell = shell;
    return cfg;
  }

  // For dials that must succeed; it stores the tunnel so that TearDown closes it. Tests that
  // expect a refusal or a timeout call DialRTC themselves and inspect the error.
  void Dial(const tunnel::RTCDialConfig& cfg) {
    auto t = tunnel::DialRTC(session_, ctx_, agentKey_->PublicKey(), cfg);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    tunnel_ = *t;
  }

  // Runs `serve` (a Forward or Socks5 call) on a thread until the test ends,
  // on a port picked here, and waits until it accepts.
  std::uint16_t Serve(std::function<base::Error(const Context&, const std::string&)> serve) {
    return testsupport::ServeOnFreePort(ctx_, servers_, served_, std::move(serve));
  }

  // Returns null when the dial fails, so a caller has to check the pointer before using it, also
  // when it runs on a thread of its own.
  std::shared_ptr<net::TCPConn> Connect(std::uint16_t port) {
    auto c = net::DialTCP(ctx_, "127.0.0.1", port);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  nostr::IdentityPtr account_, agentKey_;
  std::shared_ptr<FakeTransport> tr_;
  std::shared_ptr<client::Session> session_;
  std::unique_ptr<FakeAgent> agent_;
  std::shared_ptr<tunnel::RTCSession> tunnel_;
  Context ctx_;
  base::CancelFunc cancel_;
  struct Joiner {
    std::vector<std::thread> threads;
    template <class... A>
    void emplace_back(A&&... a) {
      threads.emplace_back(std::forward<A>(a)...);
    }
    // A std::thread destroyed while still joinable terminates the program, so the threads are
    // joined here even when an assertion ended the test early.
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  };
  std::vector<std::future<base::Error>> served_;  // of the servers Serve started
  // Declared last: joined first, once the test's context has been cancelled.
  Joiner servers_;

  // Stops the servers in the middle of a test. Their threads call into tunnel_, so this must come
  // before a test resets that pointer.
  void StopServers() {
    cancel_();
    for (auto& t : servers_.threads) t.join();
    // Cleared so that ~Joiner does not join the same threads again, which would throw.
    servers_.threads.clear();
    testsupport::ExpectServedCleanly(served_);
  }
};

TEST_F(TunnelTest, ForwardCarriesManyConnectionsByteExactAndCloseTellsTheAgent) {
  LocalServer echo(EchoConn);
  Dial(Config({{3, "127.0.0.1", 1}, {7, "127.0.0.1", echo.Port()}}));
  EXPECT_FALSE(tunnel_->SessionID().empty());
  EXPECT_EQ(tunnel_->CandidatePair(), "host");

  auto undeclared = tunnel_->Forward(ctx_, "127.0.0.1:0", "127.0.0.1", 2);
  EXPECT_EQ(undeclared.Text(), "client: no forward declared for 127.0.0.1:2");

  const auto port = Serve([this, p = echo.Port()](const Context& c, const std::string& addr) {
    return tunnel_->Forward(c, addr, "127.0.0.1", p);
  });
  constexpr int kConns = 16;
  std::vector<std::thread> clients;
  // One byte each: the clients write their verdicts at once, and the bits of
  // a std::vector<bool> share words, so one client's write could undo another's.
  std::vector<char> same(kConns, 0);
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      auto c = Connect(port);
      if (!c) return;
      const auto data = RandomBytes(256 * 1024 + i * 1000, static_cast<std::uint32_t>(i));
      std::thread writer([&] {
        c->Write(ctx_, data.data(), data.size());
        c->CloseWrite();
      });
      const auto got = ReadAll(*c);
      writer.join();
      same[i] = got == data;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_TRUE(same[i]) << "connection " << i;

  const auto sid = tunnel_->SessionID();
  StopServers();
  EXPECT_FALSE(tunnel_->Close());
  tunnel_.reset();
  for (int i = 0; i < 100 && agent_->Closes().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(agent_->Closes().empty());
  EXPECT_EQ(agent_->Closes()[0].session, sid);
  EXPECT_EQ(agent_->Closes()[0].reason, "client closed");
}

TEST_F(TunnelTest, CloseWithUnreachableRelaysStillTakesTheTunnelDown) {
  Dial(Config({}, true));
  // Held separately so that the multiplexer can still be examined once tunnel_ has been reset.
  auto mux = tunnel_->Mux();
  // From here on Publish blocks until its context ends, so Close has to limit its own attempt to
  // tell the agent and must still return without an error.
  tr_->unreachable = true;
  EXPECT_FALSE(tunnel_->Close());
  tunnel_.reset();
  EXPECT_TRUE(mux->Done().WaitFor(10s));
  EXPECT_TRUE(mux->OpenStream(mux::kindShell, {}).error().Is(mux::kMuxClosed));
}

TEST_F(TunnelTest, RefusedForwardTargetIsReportedOnceOnlyToAWaitingClient) {
  // Nothing listens on the declared port, so the agent ends each stream
  // without a byte.
  testsupport::DeadPort nothing;
  const std::uint16_t dead = nothing.Port();
  ASSERT_NE(dead, 0);
  Dial(Config({{1, "127.0.0.1", dead}}));
  std::atomic<int> refusals{0};
  const auto port = Serve([&](const Context& c, const std::string& addr) {
    return tunnel_->ForwardWithRefusal(c, addr, "127.0.0.1", dead, [&] { ++refusals; });
  });

  auto waiting = Connect(port);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(ReadAll(*waiting).empty());
  for (int i = 0; i < 100 && refusals == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refusals, 1);

  // Nor is a connection closed at once without a byte, as the probe of a
  // new listener does.
  for (int i = 0; i < 5; ++i) {
    auto probe = Connect(port);
    ASSERT_TRUE(probe);
    probe->Close();
  }
  std::this_thread::sleep_for(300ms);  // room for a wrong report
  EXPECT_EQ(refusals, 1);

  // A client that sent its request and finished first is not a refusal.
  auto done = Connect(port);
  ASSERT_TRUE(done);
  const std::uint8_t req[] = {'h', 'i'};
  done->Write(ctx_, req, sizeof req);
  done->CloseWrite();
  EXPECT_TRUE(ReadAll(*done).empty());
  std::this_thread::sleep_for(200ms);  // room for a wrong second report
  EXPECT_EQ(refusals, 1);
}

TEST_F(TunnelTest, SpliceProgressReportsOnlyASilentRemoteBeforeTheLocalEnd) {
  net::spliceProgress quiet;
  // The first call reports the refusal and uses it up; the second returns false, which is how one
  // connection leads to a single report.
  EXPECT_TRUE(quiet.remoteEndedSayingNothing());
  EXPECT_FALSE(quiet.remoteEndedSayingNothing());
  net::spliceProgress sent;
  sent.remoteSentBytes = true;
  EXPECT_FALSE(sent.remoteEndedSayingNothing());
  net::spliceProgress localFirst;
  localFirst.localClosedFirst = true;
  EXPECT_FALSE(localFirst.remoteEndedSayingNothing());
}

// A local application that stopped reading, and says nothing more, must not
// keep its connection's two copies, its socket and its stream once the
// tunnel has gone: the tunnel's end ends them.
TEST(Splice, EndsWithTheTunnelWhenTheApplicationStoppedReading) {
  // Two multiplexers talk over an in-memory message pipe, so the splice is tested without a
  // session or a peer connection.
  auto [a, b] = mux::NewMessagePipe();
  // The agent's end pours data into every stream and never reads.
  auto agent = mux::StreamMux::New(
      std::make_shared<mux::msgStream>(b), mux::StreamMux::Role::Answering,
      [](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
        // One mebibyte per write, repeated until a write fails, soon fills the socket buffers of
        // an application that does not read.
        const base::Bytes junk(1 << 20, 'j');
        while (!st->Write(Context::Background(), junk.data(), junk.size()).err) {
        }
      },
      b->Drain());
  auto tunnel = mux::StreamMux::New(std::make_shared<mux::msgStream>(a), mux::StreamMux::Role::Offering, nullptr,
                                    a->Drain());
  agent->Start();
  tunnel->Start();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto app = net::DialTCP(ctx, "127.0.0.1", (*ln)->Port());
  ASSERT_TRUE(app.ok());
  auto conn = (*ln)->Accept(ctx);
  ASSERT_TRUE(conn.ok());
  auto st = tunnel->OpenStream(mux::kindForward, {});
  ASSERT_TRUE(st.ok());

  // Runs on its own thread because the call blocks while it copies. The connection and the stream
  // are captured by value, so the splice holds its own references to them.
  auto splice = std::async(std::launch::async,
                           [&, conn = *conn, st = *st] { net::spliceReporting(tunnel->Done(), conn, st, nullptr); });
  std::uint8_t first[1];
  // A single byte proves that the copy is running. After it the application stops reading, so the
  // copy towards it backs up and cannot end by itself.
  ASSERT_EQ((*app)->Read(ctx, first, 1).n, 1u) << "data flows; from now on the application reads nothing";

  tunnel->Close();
  const bool ended = splice.wait_for(kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the copies outlived the tunnel";
  if (!ended) (*app)->Close();  // lets the stuck copies go, so the test can end
  splice.wait();
  // A write on the stream must now fail as closed, showing that the stream did not outlive the
  // tunnel.
  EXPECT_TRUE((*st)->Write(ctx, first, 1).err.Is(mux::kStreamClosed));
  // The application sees its connection end once it reads again.
  if (ended) ReadAll(**app);
  agent->Done().WaitFor(kHangGuard);
  agent->Close();
  cancel();
}

// Writes `data`, then blocks until its context ends.
class BlockingInput : public mux::Reader {
 public:
  // With `endAfter` the reader reports end of file after the data; without it, it blocks until the
  // context ends and returns that context's error.
  explicit BlockingInput(std::string data, bool endAfter) : data_(std::move(data)), end_(endAfter) {}
  mux::IoResult Read(const Context& ctx, std::uint8_t* p, std::size_t n) override {
    if (!data_.empty()) {
      // Hands out at most n bytes and keeps the rest: "echo hi\n" read with n = 3 gives "ech" and
      // leaves "o hi\n" for the next call.
      const auto k = std::min(n, data_.size());
      std::memcpy(p, data_.data(), k);
      data_.erase(0, k);
      return {k, {}};
    }
    if (end_) return {0, mux::kEOF};
    ctx.Wait();
    return {0, ctx.Err()};
  }

 private:
  std::string data_;
  bool end_;
};

class Collect : public mux::Writer {
 public:
  mux::IoResult Write(const Context&, const std::uint8_t* p, std::size_t n) override {
    std::lock_guard lk(mu);
    text.append(reinterpret_cast<const char*>(p), n);
    return {n, {}};
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  // Needed because a test polls Text() from another thread while the shell is still writing.
  std::mutex mu;
  std::string text;
};

TEST_F(TunnelTest, ShellEndsCleanlyWithTheRemoteAndWithTheContextsErrorWhenCancelled) {
  Dial(Config({}, true));
  {
    Collect out;
    // The input ends after one line, the echoing agent then ends its side, and ShellIO has to
    // return without an error.
    auto err = tunnel_->ShellIO(ctx_, std::make_shared<BlockingInput>("echo hi\n", true), out);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.Text(), "echo hi\n");
  }
  {
    Collect out;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::thread stopper([&, cancel = cancel] {
      // Cancel only once output has appeared (or after 5 seconds), so that the cancellation hits a
      // shell that is already running and "ls\n" is sure to have been echoed.
      for (int i = 0; i < 500 && out.Text().empty(); ++i) std::this_thread::sleep_for(10ms);
      cancel();
    });
    auto err = tunnel_->ShellIO(ctx, std::make_shared<BlockingInput>("ls\n", false), out);
    stopper.join();
    EXPECT_TRUE(err.Is(base::kCanceled)) << err.Text();
    EXPECT_EQ(out.Text(), "ls\n");
  }
}

TEST_F(TunnelTest, RefusalEndsTheDialWithTheAgentsReason) {
  agent_->mode = FakeAgent::Mode::Refuse;
  agent_->refusal = "busy: 3 tunnels open";
  // The agent replies to the offer with a close for the same session. The dial must turn this into
  // a denied error with the agent's reason appended, not wait for its time limit.
  auto t = tunnel::DialRTC(session_, ctx_, agentKey_->PublicKey(), Config());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(proto::AsError(proto::kEDenied))) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "E_DENIED: agent refused the tunnel: busy: 3 tunnels open");
}

// An agent that closes the channel as it opens (it never runs its
// multiplexer there) ends the dial with that reason, not a tunnel whose
// every stream then fails.
TEST_F(TunnelTest, AChannelTheAgentClosesAsItOpensEndsTheDial) {
  agent_->mode = FakeAgent::Mode::DropChannel;
  auto t = tunnel::DialRTC(session_, ctx_, agentKey_->PublicKey(), Config());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "the machine closed the link while the tunnel was opening");
  EXPECT_FALSE(ctx_.Done());
}

TEST_F(TunnelTest, SilentAgentTimesOutAfterICETTLWithTheOfferResent) {
  agent_->mode = FakeAgent::Mode::Silent;
  auto cfg = Config();
  // The limit of 1 second leaves room for several re-sends at 300 ms apart; the test asks for just
  // two offers, so a slow machine does not fail it.
  cfg.ICETTL = 1;
  auto t = tunnel::DialRTC(session_, ctx_, agentKey_->PublicKey(), cfg);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(proto::AsError(proto::kETimeout))) << t.error().Text();
  EXPECT_EQ(t.error().Text(), "E_TIMEOUT: no rtc.answer within ice_ttl (1s)");
  const auto offers = agent_->Offers();
  ASSERT_GE(offers.size(), 2u);  // re-sent every request interval (300 ms here)
  // A re-sent offer keeps its session id, which is what lets the agent recognise it as a
  // duplicate.
  EXPECT_EQ(offers[0].session, offers[1].session);
  EXPECT_EQ(offers[0].ice_ttl, 1);
  const auto body = agent_->OfferBodies()[0];
  // Checked on the raw body: with no forwards and no shell requested, both keys must be absent
  // altogether, not present with empty values.
  EXPECT_EQ(body.find("\"forwards\""), std::string::npos);
  EXPECT_EQ(body.find("\"shell\""), std::string::npos);
}

TEST_F(TunnelTest, Socks5ConnectCarriesALargeHttpDownloadByteExact) {
  const auto file = RandomBytes(8 * 1024 * 1024, 42);
  LocalServer http([&file](std::shared_ptr<net::TCPConn> c) {
    std::string req;
    std::uint8_t buf[4096];
    // The blank line that ends the request may be split between two reads, so the search covers
    // everything received so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto r = c->Read(Context::Background(), buf, sizeof buf);
      req.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err) return;
    }
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(file.size()) +
                             "\r\nConnection: close\r\n\r\n";
    c->Write(Context::Background(), reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    c->Write(Context::Background(), file.data(), file.size());
    c->CloseWrite();
    // Wait for the client to finish before closing: closing a socket that still has unread input
    // can reset the connection and cut off the end of the download.
    ReadAll(*c);
    c->Close();
  });
  Dial(Config());
  const auto port = Serve([this](const Context& c, const std::string& addr) { return tunnel_->Socks5(c, addr); });

  const std::string out = ::testing::TempDir() + "tunnel_socks5_download.bin";
  // With --socks5-hostname curl passes the name "localhost" to the proxy unresolved, so the
  // agent's end has to resolve it.
  const std::string cmd = "curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                          " -o " + out + " http://localhost:" + std::to_string(http.Port()) + "/file";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const base::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file);
}

TEST_F(TunnelTest, Socks5RepliesToWhatItDoesNotSpeak) {
  Dial(Config());
  const auto port = Serve([this](const Context& c, const std::string& addr) { return tunnel_->Socks5(c, addr); });
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> reply;
  };
  const std::vector<std::uint8_t> ok = {5, 0};
  const std::vector<Case> cases = {
      {"user/password only", {5, 1, 2}, {5, 0xFF}},
      {"BIND", {5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"ATYP 5", {5, 1, 0, 5, 1, 0, 5}, {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"name of 255 bytes", {}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"empty name", {5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, {5, 0}},
  };
  for (auto c : cases) {
    // An empty `sent` marks the long-name case, built here: 8 leading bytes, 255 letters and 2
    // port bytes, where {1, 187} is 1 * 256 + 187 = 443. A name length of 255 is the most its
    // single length byte can express.
    if (c.sent.empty()) {
      c.sent = {5, 1, 0, 5, 1, 0, 3, 255};
      c.sent.insert(c.sent.end(), 255, 'a');
      c.sent.insert(c.sent.end(), {1, 187});
    }
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    conn->Write(ctx_, c.sent.data(), c.sent.size());
    EXPECT_EQ(ReadAll(*conn), c.reply) << c.name;  // and then the proxy closes
  }
}

TEST_F(TunnelTest, Socks5UdpAssociateRoundTripsADatagram) {
  auto echo = net::ListenUDP("127.0.0.1", 0);
  ASSERT_TRUE(echo.ok());
  // Put among the fixture's threads, so it is joined once the test's context has been cancelled
  // and ReceiveFrom has returned an error.
  servers_.emplace_back([s = *echo, ctx = ctx_] {
    std::uint8_t buf[65535];
    net::UDPAddr from;
    for (;;) {
      auto n = s->ReceiveFrom(ctx, buf, sizeof buf, from);
      if (!n.ok()) return;
      s->SendTo(ctx, buf, *n, from);
    }
  });
  Dial(Config());
  const auto port = Serve([this](const Context& c, const std::string& addr) { return tunnel_->Socks5(c, addr); });

  auto ctl = Connect(port);
  ASSERT_TRUE(ctl);
  const std::uint8_t req[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ctl->Write(ctx_, req, sizeof req);
  // Two bytes accept the method and ten form the reply with an IPv4 address: index 3 is the result
  // code, 6 to 9 the relay's address, 10 and 11 its port.
  std::uint8_t reply[12];
  ASSERT_FALSE(mux::ReadFull(ctx_, *ctl, reply, sizeof reply));
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[3], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(reply + 6, reply + 10), (std::vector<std::uint8_t>{127, 0, 0, 1}));
  net::UDPAddr relay;
  relay.ip = {127, 0, 0, 1};
  relay.port = static_cast<std::uint16_t>((reply[10] << 8) | reply[11]);

  auto app = net::ListenUDP("127.0.0.1", 0);
  ASSERT_TRUE(app.ok());
  const auto echoPort = (*echo)->Port();
  // The SOCKS5 UDP header takes 10 bytes: two reserved, the fragment number, the address type,
  // four address bytes and the port. With the payload the datagram is 1210 bytes long.
  std::vector<std::uint8_t> dgram = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echoPort >> 8),
                                     static_cast<std::uint8_t>(echoPort)};
  const auto payload = RandomBytes(1200, 7);
  dgram.insert(dgram.end(), payload.begin(), payload.end());
  // A fragmented datagram is dropped; the whole one comes back.
  auto frag = dgram;
  frag[2] = 1;
  (*app)->SendTo(ctx_, frag.data(), frag.size(), relay);
  (*app)->SendTo(ctx_, dgram.data(), dgram.size(), relay);
  std::uint8_t buf[65535];
  net::UDPAddr from;
  auto [rctx, rcancel] = base::WithTimeout(ctx_, 10s);
  auto n = (*app)->ReceiveFrom(rctx, buf, sizeof buf, from);
  rcancel();
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(from.port, relay.port);
  // A reply's header names the host it came from. The echo server is both target and sender, so
  // the datagram must come back identical, header included.
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + *n), dgram);

  // An association lasts only as long as its control connection, so `ctl` stays open until the
  // reply has been checked.
  ctl->Close();
}

// RFC 1928: an association takes datagrams only from its client, so another
// local process can neither feed it nor take its replies over.
TEST_F(TunnelTest, Socks5UdpAssociationServesOnlyItsClient) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> got;
  };
  // Shared with the target's thread, which is joined only after the test body has returned and its
  // locals are gone.
  auto seen = std::make_shared<Seen>();
  auto target = net::ListenUDP("127.0.0.1", 0);
  ASSERT_TRUE(target.ok());
  servers_.emplace_back([s = *target, ctx = ctx_, seen] {
    std::uint8_t buf[65535];
    net::UDPAddr from;
    for (;;) {
      auto n = s->ReceiveFrom(ctx, buf, sizeof buf, from);
      if (!n.ok()) return;
      {
        // Recorded before the echo is sent, so once a client has its answer, the matching entry is
        // already in the list.
        std::lock_guard lk(seen->mu);
        seen->got.emplace_back(reinterpret_cast<char*>(buf), *n);
      }
      s->SendTo(ctx, buf, *n, from);
    }
  });
  Dial(Config());
  const auto port = Serve([this](const Context& c, const std::string& addr) { return tunnel_->Socks5(c, addr); });
  const auto targetPort = (*target)->Port();

  struct Case {
    const char* name;
    bool requestNamesThePort;
  };
  // One case binds the association to the port named in the request, the other to whichever client
  // sends first; the target is shared, so its record is cleared for each.
  for (const Case& c : {Case{"the request names the client's port", true}, Case{"the request leaves it open", false}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(seen->mu);
      seen->got.clear();
    }
    auto app = net::ListenUDP("127.0.0.1", 0);
    auto intruder = net::ListenUDP("127.0.0.1", 0);
    ASSERT_TRUE(app.ok() && intruder.ok());
    auto ctl = Connect(port);
    ASSERT_TRUE(ctl);
    std::vector<std::uint8_t> req = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (c.requestNamesThePort) {
      const auto p = (*app)->Port();
      req = {5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    }
    ctl->Write(ctx_, req.data(), req.size());
    std::uint8_t reply[12];
    ASSERT_FALSE(mux::ReadFull(ctx_, *ctl, reply, sizeof reply));
    ASSERT_EQ(reply[3], 0);
    net::UDPAddr relay;
    relay.ip = {127, 0, 0, 1};
    relay.port = static_cast<std::uint16_t>((reply[10] << 8) | reply[11]);

    auto send = [&](net::UDPSocket& from, const std::string& text) {
      std::vector<std::uint8_t> d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(targetPort >> 8),
                                     static_cast<std::uint8_t>(targetPort)};
      d.insert(d.end(), text.begin(), text.end());
      ASSERT_FALSE(from.SendTo(ctx_, d.data(), d.size(), relay));
    };
    // Strips the 10-byte header and returns the text. A failure comes back as a "(nothing: ...)"
    // string, so the comparison that fails also prints the cause.
    auto answer = [&](net::UDPSocket& to) {
      std::uint8_t buf[65535];
      net::UDPAddr from;
      auto [rctx, rcancel] = base::WithTimeout(ctx_, 10s);
      auto n = to.ReceiveFrom(rctx, buf, sizeof buf, from);
      rcancel();
      if (!n.ok() || *n < 10) return std::string("(nothing: ") + (n.ok() ? "short" : n.error().Text()) + ")";
      return std::string(reinterpret_cast<char*>(buf) + 10, *n - 10);
    };

    // Where the request names the port, the client need not speak first.
    if (c.requestNamesThePort) send(**intruder, "first from a stranger");
    send(**app, "one");
    // Waiting for this answer makes sure that the association already knows its client before the
    // intruder sends, which matters when the request left the port open.
    EXPECT_EQ(answer(**app), "one");
    send(**intruder, "take over");
    send(**app, "two");
    EXPECT_EQ(answer(**app), "two");
    {
      std::lock_guard lk(seen->mu);
      // The list must match exactly and in order, so a single relayed datagram from the intruder
      // would show up as an extra entry.
      EXPECT_EQ(seen->got, (std::vector<std::string>{"one", "two"})) << "the stranger's datagrams were relayed";
    }
    // The context is cancelled beforehand so that the receive below does not wait for a datagram
    // that should not come.
    auto [none, noneCancel] = base::WithCancel(ctx_);
    noneCancel();
    std::uint8_t buf[64];
    net::UDPAddr from;
    EXPECT_FALSE((*intruder)->ReceiveFrom(none, buf, sizeof buf, from).ok()) << "the stranger got a reply";
    ctl->Close();
  }
}

}  // namespace
