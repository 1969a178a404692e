// The tunnel registry over in-process tunnels: each "dial" joins a client
// multiplexer to an agent multiplexer through a message pipe, and the
// session that tells the agent rtc.close publishes into a channel the test
// reads, so every step is awaited instead of slept for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/session.hpp"
#include "mux/pipe.hpp"
#include "net/socket.hpp"
#include "nostr/wrap.hpp"
#include "proto/proto.hpp"
#include "support/poll.hpp"
#include "support/tcp.hpp"
#include "support/tempdir.hpp"
#include "support/transport.hpp"
#include "tunnel/registry.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

using testsupport::FakeTransport;

// Limits the whole test, since SetUp puts it on ctx_: a step that never comes ends the waiting
// Recv with an error instead of hanging the run.
constexpr auto kHangGuard = 60s;

nostr::IdentityPtr NewKey() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

// The agent's end of a pipe that can fall silent, like a machine that lost
// its network: once frozen it takes in no more messages and what it sends is
// lost, while the pipe itself stays open.
class FreezableEnd final : public mux::MessageTransport {
 public:
  explicit FreezableEnd(std::shared_ptr<mux::MessageTransport> inner) : inner_(std::move(inner)) {
    std::tie(frozen_, freeze_) = base::WithCancel(Context::Background());
  }
  void Freeze() { freeze_(); }
  base::Error Send(const std::uint8_t* p, std::size_t n) override {
    return frozen_.Done() ? base::Error{} : inner_->Send(p, n);
  }
  mux::IoResult Recv(const Context& ctx, std::uint8_t* p, std::size_t n) override {
    if (frozen_.Done()) {
      ctx.Wait();
      return {0, ctx.Err()};
    }
    return inner_->Recv(ctx, p, n);
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<mux::MessageTransport> inner_;
  Context frozen_;
  base::CancelFunc freeze_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = NewKey();
    agentA_ = NewKey();
    agentB_ = NewKey();
    session_ = *client::Session::NewSession(account_, tr_, nullptr, nullptr, nullptr, 300ms);
    std::tie(ctx_, cancel_) = base::WithTimeout(Context::Background(), kHangGuard);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the start
    // worked.
    ASSERT_FALSE(session_->Start(ctx_));
    pins_ = tunnel::newPortPins(dir_.str());
  }
  void TearDown() override {
    // The order matters. The registry goes first, while the session can still publish its closes
    // and the members used by its callbacks are alive. The session runs on ctx_, so the cancel has
    // to come before WaitStopped.
    registry_.reset();
    // Each waits for its read loop, which would otherwise run on into the
    // program's exit.
    for (const auto& agent : agents_) (void)agent->Close();
    cancel_();
    session_->WaitStopped();
  }

  // The registry; `gate`, when set, holds every dial until it is closed.
  tunnel::Registry& Make(std::shared_ptr<base::Channel<std::monostate>> gate = nullptr, bool failDial = false,
                         tunnel::LivenessConfig liveness = {}) {
    tunnel::Registry::Options o;
    o.appCtx = ctx_;
    o.liveness = liveness;
    o.pins = pins_;
    o.status = [this](const std::string& line) { statuses_.TrySend(line); };
    o.dial = [this, gate, failDial](const Context& ctx, const std::string& pk)
        -> base::Result<std::shared_ptr<tunnel::RTCSession>> {
      ++dials_;
      dialling_.TrySend(pk);
      if (gate) (void)gate->Recv(ctx);
      if (failDial || failDials_) return base::Error::New("client: agent refused the tunnel: busy");
      return InProcessTunnel(pk);
    };
    registry_ = std::make_unique<tunnel::Registry>(std::move(o));
    return *registry_;
  }

  // A tunnel whose agent end echoes every stream.
  std::shared_ptr<tunnel::RTCSession> InProcessTunnel(const std::string& pk) {
    auto [a, pipeB] = mux::NewMessagePipe();
    auto b = std::make_shared<FreezableEnd>(pipeB);
    auto agent = mux::StreamMux::New(std::make_shared<mux::msgStream>(b), mux::StreamMux::Role::Answering,
                                     [](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
                                       (void)st->WriteTo(Context::Background(), *st);
                                       (void)st->CloseWrite();
                                       (void)st->Close();
                                     });
    agent->Start();
    auto client = mux::StreamMux::New(std::make_shared<mux::msgStream>(a), mux::StreamMux::Role::Offering);
    client->Start();
    {
      std::lock_guard lk(mu_);
      agents_.push_back(agent);
      agentEnds_.push_back(b);
    }
    return std::make_shared<tunnel::RTCSession>(session_, pk, proto::NewID(), nullptr, client,
                                                tunnel::dialForwardsFor({}));
  }

  // The next rtc.close the session published for `agent`.
  // Events for other recipients wait in `unread_` for their own call.
  proto::RTCClose NextClose(const nostr::IdentityPtr& agent) {
    // Goes through the events set aside earlier, then waits for new ones. If B's close arrives
    // first while A's is wanted, it stays at index 0 and A's is taken from index 1; a later call
    // for B finds its event without waiting. Unwrap fails for an event meant for another key,
    // which is how the recipients are told apart.
    for (std::size_t i = 0;; ++i) {
      if (i == unread_.size()) {
        auto ev = tr_->published.Recv(ctx_);
        // Once ctx_ ends, an empty close is returned, and the caller's comparison of session ids
        // fails.
        if (!ev.ok()) return {};
        unread_.push_back(*ev);
      }
      auto v = nostr::Unwrap(agent, unread_[i]);
      if (!v.ok() || v->Envelope.Type != proto::kTypeRTCClose) continue;
      unread_.erase(unread_.begin() + static_cast<std::ptrdiff_t>(i));
      proto::RTCClose c;
      EXPECT_FALSE(v->Envelope.DecodeBody(c));
      return c;
    }
  }
  std::vector<nostr::Event> unread_;

  // Serves by echoing each connection itself; records where it started.
  // Listener starts on `port`. Counted per port: another program on this
  // machine may take a preferred port between the registry's check and the
  // listener's bind, and the registry then moves on with a second start.
  long StartsOn(int port) {
    std::lock_guard lk(mu_);
    return std::count(servedAt_.begin(), servedAt_.end(), "127.0.0.1:" + std::to_string(port));
  }

  tunnel::ServeFunc CountingServe() {
    // The address is noted before the bind, so an attempt on a busy port counts as a start too.
    // The lock is released before forwarding because that call lasts as long as the listener, and
    // StartsOn needs the same lock.
    return [this](const std::shared_ptr<tunnel::Tunnel>& t, const Context& c, const std::string& addr,
                  const tunnel::RefusalFunc& refused) {
      {
        std::lock_guard lk(mu_);
        servedAt_.push_back(addr);
      }
      return t->session()->ForwardWithRefusal(c, addr, "127.0.0.1", 22, refused);
    };
  }

  testsupport::TempDir dir_;
  nostr::IdentityPtr account_, agentA_, agentB_;
  std::shared_ptr<FakeTransport> tr_ = std::make_shared<FakeTransport>();
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<tunnel::portPins> pins_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> dials_{0};
  std::atomic<bool> failDials_{false};  // every dial fails while set
  base::Channel<std::string> dialling_{64};
  base::Channel<std::string> statuses_{64};
  std::mutex mu_;
  std::vector<std::shared_ptr<mux::StreamMux>> agents_;      // under mu_, in dial order
  std::vector<std::shared_ptr<FreezableEnd>> agentEnds_;    // the same, their ends of the pipe
  std::vector<std::string> servedAt_;  // the address of each serve start, under mu_
  std::unique_ptr<tunnel::Registry> registry_;
};

TEST_F(RegistryTest, TwoQuickRequestsForOneMachineShareOneDial) {
  auto gate = std::make_shared<base::Channel<std::monostate>>(1);
  auto& reg = Make(gate);
  const auto pk = agentA_->PublicKey();
  // The placeholder error shows up in the failure message if a thread never stored its result.
  base::Result<std::shared_ptr<tunnel::Tunnel>> first = base::Error::New("not run"), second = first;
  std::thread a([&] { first = reg.ensureTunnel(pk); });
  ASSERT_TRUE(dialling_.Recv(ctx_).ok());  // the first request is dialling
  // The entry can be found while its dial is still held, and that is what the second request
  // joins.
  ASSERT_NE(reg.find(pk), nullptr);
  std::thread b([&] { second = reg.ensureTunnel(pk); });
  gate->Close();
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Compares the pointers: both callers hold the very same tunnel, not two equal ones.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(dials_.load(), 1);
}

TEST_F(RegistryTest, AFailedDialReachesEveryWaiterAndTheNextRequestDialsAgain) {
  auto gate = std::make_shared<base::Channel<std::monostate>>(1);
  auto& reg = Make(gate, /*failDial=*/true);
  const auto pk = agentA_->PublicKey();
  base::Result<std::shared_ptr<tunnel::Tunnel>> first = base::Error::New("not run"), second = first;
  std::thread a([&] { first = reg.ensureTunnel(pk); });
  ASSERT_TRUE(dialling_.Recv(ctx_).ok());
  std::thread b([&] { second = reg.ensureTunnel(pk); });
  gate->Close();
  a.join();
  b.join();
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error().Text(), "client: agent refused the tunnel: busy");
  EXPECT_EQ(second.error().Text(), first.error().Text());
  // The failed entry is gone, so a later request cannot be handed the old error.
  EXPECT_EQ(reg.find(pk), nullptr);
  // (The second request may have come after the failure and dialled itself;
  // either way the failure was not kept.)
  const int before = dials_.load();
  // The gate is already closed, so this dial is not held. It fails again, and the count rises by
  // exactly one.
  EXPECT_FALSE(reg.ensureTunnel(pk).ok());
  EXPECT_EQ(dials_.load(), before + 1);
}

TEST_F(RegistryTest, TheSameForwardTwiceReturnsTheSamePortAndStartsOneListener) {
  auto& reg = Make();
  const auto pk = agentA_->PublicKey();
  const int preferred = testsupport::FreeLoopbackPort();
  auto t = reg.ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto p1 = reg.serve(*t, "SSH", preferred, CountingServe());
  ASSERT_TRUE(p1.ok()) << p1.error().Text();
  // The forward is already open, so its port comes back and the serve function is not started
  // again; StartsOn checks that below.
  auto p2 = reg.serve(*t, "SSH", preferred, CountingServe());
  ASSERT_TRUE(p2.ok()) << p2.error().Text();
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(StartsOn(*p1), 1);
  EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardOpen);
  EXPECT_EQ(reg.boundPorts(pk), (std::map<std::string, int>{{"SSH", *p1}}));

  // The listener carries bytes through the tunnel (the agent end echoes).
  auto c = net::DialTCP(ctx_, "127.0.0.1", static_cast<std::uint16_t>(*p1));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string hello = "hello through the tunnel";
  ASSERT_FALSE((*c)->Write(ctx_, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()).err);
  std::string got(hello.size(), '\0');
  // TCP may deliver the echo in pieces, so this reads until the full length has arrived.
  ASSERT_FALSE(mux::ReadFull(ctx_, **c, reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(got, hello);
}

// `held` consecutive ports from a free one held by another listener; the
// first of them, or 0 when no such run could be had.
int HoldPorts(int held, std::vector<std::shared_ptr<net::TCPListener>>& out) {
  for (int tries = 0; tries < 20; ++tries) {
    out.clear();
    const int base = testsupport::ReserveLoopbackPorts(8);  // all the listener may try
    if (base == 0 || base + held + 1 > 65535) continue;
    for (int i = 0; i < held; ++i) {
      auto ln = net::ListenTCP("127.0.0.1:" + std::to_string(base + i));
      if (!ln.ok()) break;
      out.push_back(*ln);
    }
    if (static_cast<int>(out.size()) == held) return base;
  }
  return 0;
}

TEST_F(RegistryTest, BusyPortsMoveTheListenerOnUntilEightAttemptsFail) {
  struct Case {
    int held;
    bool binds;
  };
  // With 1 held the listener lands on base + 1, with 3 on base + 3, the fourth attempt. With 8
  // held, base to base + 7 are all busy and those are the eight attempts, so serving fails.
  for (const Case c : {Case{1, true}, Case{3, true}, Case{8, false}}) {
    SCOPED_TRACE(c.held);
    auto& reg = Make();
    const auto pk = agentA_->PublicKey();
    std::vector<std::shared_ptr<net::TCPListener>> others;
    const int base = HoldPorts(c.held, others);
    ASSERT_NE(base, 0);
    auto t = reg.ensureTunnel(pk);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto port = reg.serve(*t, "SSH", base, CountingServe());
    if (c.binds) {
      ASSERT_TRUE(port.ok()) << port.error().Text();
      // The next free one after the held run (normally exactly that one).
      EXPECT_GE(*port, base + c.held);
      // The eighth and last attempt is base + 7, so a higher port would mean too many tries.
      EXPECT_LT(*port, base + 8);
      EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardOpen);
    } else {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().Text().rfind("SSH: could not bind a local port: ", 0), 0u) << port.error().Text();
      // The failure stays readable as a state even though no port was bound.
      EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardFailed);
      EXPECT_TRUE(reg.boundPorts(pk).empty());
    }
    // Ends this round's registry before the next Make, which would otherwise build the new one
    // while the old still runs. The next round then dials its own tunnel.
    registry_.reset();
  }
}

TEST_F(RegistryTest, ARememberedPortIsUsedOnTheNextOpen) {
  auto& reg = Make();
  const auto pk = agentA_->PublicKey();
  const int pinned = testsupport::FreeLoopbackPort();
  ASSERT_EQ(pins_->set(pk, "SSH", pinned), "");
  auto t = reg.ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The preferred port is 0 here, so the expected number can only have come from the pin.
  auto port = reg.serve(*t, "SSH", 0, CountingServe());
  ASSERT_TRUE(port.ok()) << port.error().Text();
  EXPECT_EQ(*port, pinned);
}

TEST_F(RegistryTest, DropTellsTheAgentAndReleasesTheListenersPorts) {
  auto& reg = Make();
  const auto pk = agentA_->PublicKey();
  auto t = reg.ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // Kept before the drop, to compare with the session named in the close.
  const std::string sid = (*t)->session()->SessionID();
  auto port = reg.serve(*t, "SSH", testsupport::FreeLoopbackPort(), CountingServe());
  ASSERT_TRUE(port.ok()) << port.error().Text();

  reg.dropTunnel(pk);
  // The entry leaves the registry at once; the teardown itself may still be running, so the steps
  // below wait for it.
  EXPECT_EQ(reg.find(pk), nullptr);
  const auto closed = NextClose(agentA_);
  EXPECT_EQ(closed.session, sid);
  EXPECT_EQ(closed.reason, "client closed");
  (*t)->context().Wait();
  registry_.reset();  // waits for the teardown and the listener task
  // Binding the port again works only if the listener has really let go of it.
  EXPECT_TRUE(net::ListenTCP("127.0.0.1:" + std::to_string(*port)).ok());
  EXPECT_EQ(StartsOn(*port), 1);
}

TEST_F(RegistryTest, DropDuringTheDialReturnsAtOnceAndTearsDownWhenTheDialEnds) {
  auto gate = std::make_shared<base::Channel<std::monostate>>(1);
  auto& reg = Make(gate);
  const auto pk = agentA_->PublicKey();
  base::Result<std::shared_ptr<tunnel::Tunnel>> waiter = base::Error::New("not run");
  std::thread a([&] { waiter = reg.ensureTunnel(pk); });
  ASSERT_TRUE(dialling_.Recv(ctx_).ok());
  // The gate opens two lines further down on this same thread, so a drop that waited for the dial
  // would be stuck here until the context ran out.
  reg.dropTunnel(pk);  // returns while the dial is held
  EXPECT_EQ(reg.find(pk), nullptr);
  gate->Close();
  a.join();
  // The caller that was waiting still gets its tunnel, which then goes down.
  ASSERT_TRUE(waiter.ok()) << waiter.error().Text();
  // The close can only be sent once the dial has produced a session, so this waits for the delayed
  // teardown.
  EXPECT_EQ(NextClose(agentA_).session, (*waiter)->session()->SessionID());
  (*waiter)->context().Wait();
}

TEST_F(RegistryTest, CloseAllTearsDownEveryReadyTunnel) {
  auto& reg = Make();
  std::map<std::string, std::string> sids;
  for (const auto& key : {agentA_, agentB_}) {
    auto t = reg.ensureTunnel(key->PublicKey());
    ASSERT_TRUE(t.ok()) << t.error().Text();
    sids[key->PublicKey()] = (*t)->session()->SessionID();
    // Gives each tunnel an open listener, so closing all of them has listeners to end as well.
    ASSERT_TRUE(reg.serve(*t, "SSH", testsupport::FreeLoopbackPort(), CountingServe()).ok());
  }
  reg.closeAllTunnels();
  EXPECT_EQ(reg.find(agentA_->PublicKey()), nullptr);
  EXPECT_EQ(reg.find(agentB_->PublicKey()), nullptr);
  // The two closes may come in either order; NextClose sets B's aside if it is first.
  EXPECT_EQ(NextClose(agentA_).session, sids[agentA_->PublicKey()]);
  EXPECT_EQ(NextClose(agentB_).session, sids[agentB_->PublicKey()]);
  // A new request dials afresh.
  ASSERT_TRUE(reg.ensureTunnel(agentA_->PublicKey()).ok());
  // One dial for each of the two machines, and one for the new request.
  EXPECT_EQ(dials_.load(), 3);
}

TEST_F(RegistryTest, AListenerThatDiesEvictsItsTunnelAndSaysSo) {
  auto& reg = Make();
  const auto pk = agentA_->PublicKey();
  auto die = std::make_shared<base::Channel<std::monostate>>(1);
  // A serve function that binds and accepts like a real one, then ends when the test closes `die`.
  tunnel::ServeFunc dying = [die](const std::shared_ptr<tunnel::Tunnel>&, const Context& c, const std::string& addr,
                                  const tunnel::RefusalFunc&) -> base::Error {
    auto ln = net::ListenTCP(addr);
    if (!ln.ok()) return ln.error();
    // Accepts on its own thread, so the registry sees a working port while this function waits for
    // `die`. The thread is detached and therefore holds its own listener pointer and context;
    // Accept fails once the listener is closed or the context ends, and the loop stops.
    std::thread([listener = *ln, c] {
      while (listener->Accept(c).ok()) {
      }
    }).detach();
    (void)die->Recv(c);
    (*ln)->Close();
    // An end through the context is a normal shutdown and gives no error. Ending while the context
    // is still live is the death that the registry must report.
    return c.Done() ? base::Error{} : base::Error::New("accept failed");
  };
  auto t = reg.ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_TRUE(reg.serve(*t, "Web", testsupport::FreeLoopbackPort(), dying).ok());
  die->Close();
  // Waiting for the status line shows that the registry has noticed the death; nothing has to be
  // slept for.
  auto line = statuses_.Recv(ctx_);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "Web stopped: accept failed");
  EXPECT_EQ(NextClose(agentA_).session, (*t)->session()->SessionID());
  EXPECT_EQ(reg.find(pk), nullptr);
  // The state stays failed after the tunnel is torn down, so the reason the forward is not open is
  // not lost.
  EXPECT_EQ(reg.states().get(pk, "Web"), tunnel::forwardFailed);
}

using testsupport::WaitUntil;

// Bytes written to a local port come back through the tunnel (the agent
// end echoes every stream).
void ExpectEcho(const Context& ctx, int port, const std::string& text) {
  auto c = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(ctx, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).err);
  std::string got(text.size(), '\0');
  ASSERT_FALSE(mux::ReadFull(ctx, **c, reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(got, text);
  (void)(*c)->Close();
}

// A tunnel dies in either way a real one does: its data channel closes, or
// the machine falls silent with everything still open (found by the ping).
// Its forwards fail with a line that says why, the tunnel leaves the
// registry, and the next connection to a forward's port dials again and is
// carried through the new tunnel, on the same port.
TEST_F(RegistryTest, ADeadLinkFailsItsForwardsAndTheNextConnectionDialsAgain) {
  struct Case {
    const char* name;
    std::function<void()> kill;  // called under mu_
    std::string why;
  };
  const std::vector<Case> cases = {
      {"channel closed", [this] { (void)agents_.back()->Close(); }, "the data channel closed"},
      {"silent machine", [this] { agentEnds_.back()->Freeze(); }, "no answer to a ping within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& reg = Make(nullptr, false, {.idle = 150ms, .answer = 300ms});
    const auto pk = agentA_->PublicKey();
    auto t = reg.ensureTunnel(pk);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto web = reg.serve(*t, "Web", testsupport::FreeFixedLoopbackPort(), CountingServe());
    auto ssh = reg.serve(*t, "SSH", testsupport::FreeFixedLoopbackPort(), CountingServe());
    ASSERT_TRUE(web.ok() && ssh.ok());
    // A quiet tunnel whose machine answers its pings stays up for many idle
    // periods.
    ASSERT_FALSE(ctx_.WaitFor(1s));
    EXPECT_EQ(reg.find(pk), *t);
    ExpectEcho(ctx_, *web, "before");
    const int dialsBefore = dials_.load();

    {
      std::lock_guard lk(mu_);
      c.kill();
    }
    auto line = statuses_.Recv(ctx_);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "The link to the machine was lost (" + c.why +
                         "). SSH and Web stopped; the next connection to one of them connects again.");
    EXPECT_EQ(NextClose(agentA_).session, (*t)->session()->SessionID());
    EXPECT_EQ(reg.states().get(pk, "Web"), tunnel::forwardFailed);
    EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardFailed);
    EXPECT_EQ(reg.find(pk), nullptr);
    EXPECT_EQ(dials_.load(), dialsBefore);

    // The connection that finds the dead forward is the one that brings it
    // back: it dials once and is carried through.
    ASSERT_TRUE(WaitUntil([&] { return reg.standingBy(pk); }));
    ExpectEcho(ctx_, *web, "after");
    EXPECT_FALSE(reg.standingBy(pk));
    EXPECT_EQ(dials_.load(), dialsBefore + 1);
    auto again = reg.find(pk);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, *t);
    EXPECT_EQ(reg.boundPorts(pk), (std::map<std::string, int>{{"SSH", *ssh}, {"Web", *web}}));
    EXPECT_EQ(reg.states().get(pk, "Web"), tunnel::forwardOpen);
    EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardOpen);
    ExpectEcho(ctx_, *ssh, "the other one too");
    registry_.reset();
    // The new tunnel's rtc.close is not the next case's.
    while (tr_->published.TryRecv()) {
    }
    unread_.clear();
  }
}

// Listeners left waiting after a lost link move onto whatever tunnel the
// operator opens next for the machine: opening the shell (a tunnel and no
// listener of its own) serves them again on their old ports. A dial that
// fails leaves them waiting; a drop lets the ports go.
TEST_F(RegistryTest, WaitingListenersMoveOntoTheNextTunnelAndGoWithADrop) {
  auto& reg = Make(nullptr, false, {.idle = 150ms, .answer = 300ms});
  const auto pk = agentA_->PublicKey();
  auto t = reg.ensureTunnel(pk);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto web = reg.serve(*t, "Web", testsupport::FreeFixedLoopbackPort(), CountingServe());
  auto ssh = reg.serve(*t, "SSH", testsupport::FreeFixedLoopbackPort(), CountingServe());
  ASSERT_TRUE(web.ok() && ssh.ok());
  EXPECT_FALSE(reg.standingBy(pk));
  {
    std::lock_guard lk(mu_);
    (void)agents_.back()->Close();
  }
  ASSERT_TRUE(statuses_.Recv(ctx_).ok());
  // (A probe connection would be the one that dials again.)
  ASSERT_TRUE(WaitUntil([&] { return reg.standingBy(pk); }));
  const int dialsBefore = dials_.load();

  failDials_ = true;
  auto refused = reg.ensureTunnel(pk);
  failDials_ = false;
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(reg.standingBy(pk));

  auto fresh = reg.ensureTunnel(pk);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  EXPECT_EQ(dials_.load(), dialsBefore + 2);
  EXPECT_FALSE(reg.standingBy(pk));
  EXPECT_EQ(reg.boundPorts(pk), (std::map<std::string, int>{{"SSH", *ssh}, {"Web", *web}}));
  EXPECT_EQ(reg.states().get(pk, "SSH"), tunnel::forwardOpen);
  EXPECT_EQ(reg.states().get(pk, "Web"), tunnel::forwardOpen);
  ExpectEcho(ctx_, *ssh, "ssh through the fresh tunnel");
  ExpectEcho(ctx_, *web, "web through the fresh tunnel");
  // Opening one of them now finds it served.
  auto reopened = reg.serve(*fresh, "Web", *web, CountingServe());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  EXPECT_EQ(*reopened, *web);
  EXPECT_EQ(StartsOn(*web), 2);
  EXPECT_EQ(dials_.load(), dialsBefore + 2);

  // Once more, and this time the machine is removed while its listeners wait.
  {
    std::lock_guard lk(mu_);
    (void)agents_.back()->Close();
  }
  ASSERT_TRUE(statuses_.Recv(ctx_).ok());
  ASSERT_TRUE(WaitUntil([&] { return reg.standingBy(pk); }));
  reg.dropTunnel(pk);
  EXPECT_FALSE(reg.standingBy(pk));
  for (const int port : {*web, *ssh}) {
    EXPECT_TRUE(net::ListenTCP("127.0.0.1:" + std::to_string(port)).ok());
    EXPECT_EQ(reg.ports().reserve(port), port);
  }
  EXPECT_EQ(dials_.load(), dialsBefore + 2);
}

TEST_F(RegistryTest, OpenReportsOnItsOwnTaskWithoutBlockingTheCaller) {
  auto gate = std::make_shared<base::Channel<std::monostate>>(1);
  auto& reg = Make(gate);
  struct Opened {
    int port;
    std::string err;
  };
  // The callbacks run on other threads and hold a reference to this channel, so both results are
  // received before the test returns.
  base::Channel<Opened> done(2);
  const int preferred = testsupport::FreeLoopbackPort();
  for (int i = 0; i < 2; ++i) {
    // Both requests ask for the same forward on the same machine, so they have to end up sharing
    // one dial, one listener and one port.
    reg.open(agentA_->PublicKey(), "SSH", preferred, CountingServe(),
             [&done](int port, const base::Error& err) { done.TrySend(Opened{port, err.Text()}); });
  }
  // Both calls returned while the dial is still held.
  EXPECT_FALSE(done.TryRecv());
  gate->Close();
  auto a = done.Recv(ctx_), b = done.Recv(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->err, "");
  EXPECT_EQ(b->err, "");
  // Which request reports first is not fixed; comparing the ports with each other works in either
  // order.
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(StartsOn(a->port), 1);
}

TEST_F(RegistryTest, ThePathWatcherShowsTheSelectedMachinesBadgeAndEmptiesItWithoutATunnel) {
  // Atomic because the test changes it while the registry reads it through `selected` from its own
  // task.
  std::atomic<bool> selectA{true};
  base::Channel<tunnel::PathBadge> shown(64);
  tunnel::Registry::Options o;
  o.appCtx = ctx_;
  o.dial = [this](const Context&, const std::string& pk) -> base::Result<std::shared_ptr<tunnel::RTCSession>> {
    return InProcessTunnel(pk);
  };
  o.selected = [&] { return selectA ? agentA_->PublicKey() : agentB_->PublicKey(); };
  o.showPath = [&](const tunnel::PathBadge& b) { shown.TrySend(b); };
  registry_ = std::make_unique<tunnel::Registry>(std::move(o));
  ASSERT_TRUE(registry_->ensureTunnel(agentA_->PublicKey()).ok());
  // No peer connection in-process: the path is not determined yet.
  const tunnel::PathBadge ready{"Path: Connected", "Connected, but the path has not been determined yet."};
  // Badges shown before the tunnel was ready may come first, so they are read and passed over
  // until the expected one arrives.
  for (;;) {
    auto b = shown.Recv(ctx_);
    ASSERT_TRUE(b.ok());
    if (*b == ready) break;
  }
  // Machine B has no tunnel, so the badge must become empty although A's tunnel is still up.
  selectA = false;
  for (;;) {
    auto b = shown.Recv(ctx_);
    ASSERT_TRUE(b.ok());
    if (*b == tunnel::PathBadge{}) break;
  }
}

TEST(PortAllocator, TakesTheNextFreePortAndWrapsFrom65535To1) {
  tunnel::localPortAllocator a;
  EXPECT_EQ(a.reserve(2221), 2221);
  // 2221 was just handed out, so the search moves up one.
  EXPECT_EQ(a.reserve(2221), 2222);
  EXPECT_EQ(a.reserve(65535), 65535);
  // 65535 is taken and there is no higher port, so the search goes on at 1.
  EXPECT_EQ(a.reserve(65535), 1);
  // 0 is not a port and the search starts at 1, which the line before took, so 2 comes back.
  EXPECT_EQ(a.reserve(0), 2);
  // Frees just these two; 2222, 65535 and 2 stay reserved.
  a.releaseAll({2221, 1});
  EXPECT_EQ(a.reserve(2221), 2221);
  // A negative number also starts the search at 1, which is free again.
  EXPECT_EQ(a.reserve(-5), 1);
}

TEST(ForwardStates, CloseMachineIdlesOpenAndOpeningButKeepsFailed) {
  tunnel::forwardStates s;
  s.set("a", "RDP", tunnel::forwardOpen);
  s.set("a", "SSH", tunnel::forwardOpening);
  s.set("a", "WISP", tunnel::forwardFailed);
  s.set("ab", "RDP", tunnel::forwardOpen);  // a longer key with the same start
  // Matches the whole key: with "a" closed, "ab" keeps its open forward.
  s.closeMachine("a");
  using M = std::map<std::string, tunnel::forwardState>;
  EXPECT_EQ(s.forMachine("a"),
            (M{{"RDP", tunnel::forwardIdle}, {"SSH", tunnel::forwardIdle}, {"WISP", tunnel::forwardFailed}}));
  EXPECT_EQ(s.forMachine("ab"), (M{{"RDP", tunnel::forwardOpen}}));
  // A machine that was never set reads as idle, so callers need no separate check for unknown
  // ones.
  EXPECT_EQ(s.get("c", "RDP"), tunnel::forwardIdle);
  EXPECT_EQ(tunnel::forwardStateText(tunnel::forwardOpening), "Opening\u2026");
  EXPECT_EQ(tunnel::forwardStateText(tunnel::forwardIdle), "Not open");
}

}  // namespace
