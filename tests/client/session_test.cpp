// Session routing, call and remote execution against an in-process transport:
// the test plays the agent, opening what the session publishes and answering
// with wraps sealed by the agent's own key.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "client/session.hpp"
#include "nostr/wrap.hpp"
#include "support/tempdir.hpp"
#include "support/transport.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
using nostr::Event;

namespace {

using testsupport::FakeTransport;

nostr::IdentityPtr NewId() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

class SessionTest : public ::testing::Test {
 protected:
  // The store the session records last_seen in; none unless a test needs it.
  virtual std::shared_ptr<state::Store> MakeStore() { return nullptr; }

  void SetUp() override {
    account_ = NewId();
    agent_ = NewId();
    tr_ = std::make_shared<FakeTransport>();
    session_ = *client::Session::NewSession(account_, tr_, MakeStore(), nullptr, nullptr, 300ms);
    client::SessionTimings t;
    t.ack_tick = 50ms;
    t.repair = 400ms;
    t.grace = 400ms;
    session_->SetTimings(t);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    ASSERT_FALSE(session_->Start(ctx_));
  }
  void TearDown() override {
    cancel_();
    if (session_) session_->WaitStopped();
  }

  // The next envelope the session published, as the agent reads it.
  std::optional<proto::Envelope> NextRequest(std::chrono::milliseconds wait = 3s) {
    auto ev = tr_->published.RecvFor(ctx_, wait);
    if (!ev) return std::nullopt;
    auto v = nostr::Unwrap(agent_, *ev);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    if (!v.ok()) return std::nullopt;
    EXPECT_EQ(v->Author, account_->PublicKey());
    return v->Envelope;
  }

  // `call` to the agent on a thread of its own, bounded by `limit`; the
  // future waits for it.
  std::future<base::Result<proto::Envelope>> CallAside(proto::Envelope req, std::chrono::milliseconds limit = 5s) {
    return std::async(std::launch::async, [this, req = std::move(req), limit] {
      auto [ctx, cancel] = base::WithTimeout(ctx_, limit);
      auto got = session_->call(ctx, agent_->PublicKey(), req);
      cancel();
      return got;
    });
  }

  // Seals `env` from `from` to the account and hands it to the session;
  // `kind` 0 is the kind of the envelope's type.
  void Send(const proto::Envelope& env, const nostr::IdentityPtr& from, int kind = 0) {
    auto w = nostr::WrapPoW(Context::Background(), from, account_->PublicKey(), kind, env, 0,
                            base::FromUnixSeconds(env.TS));
    ASSERT_TRUE(w.ok()) << w.error().Text();
    tr_->inbox->TrySend(*w);
  }
  template <class Body>
  proto::Envelope Reply(std::string_view type, const std::string& rid, const Body& body, std::int64_t seq = 0) {
    auto env = *proto::NewEnvelope(type, body);
    env.RID = rid;
    env.Seq = seq;
    return env;
  }

  nostr::IdentityPtr account_, agent_;
  std::shared_ptr<FakeTransport> tr_;
  std::shared_ptr<client::Session> session_;
  Context ctx_;
  base::CancelFunc cancel_;
};

TEST_F(SessionTest, SubscribesToWrapsForTheAccountReachingBackTwoDays) {
  EXPECT_EQ(tr_->filter.kinds, std::vector<int>{1059});
  EXPECT_EQ(tr_->filter.tags.at("p"), std::vector<std::string>{account_->PublicKey()});
  const auto now = base::UnixSeconds(base::SystemNow());
  ASSERT_TRUE(tr_->filter.since.has_value());
  EXPECT_NEAR(static_cast<double>(*tr_->filter.since), static_cast<double>(now - 300 - 172800), 5);
}

TEST_F(SessionTest, CallAcceptsOnlyTheAddressedMachinesAnswer) {
  auto answer = CallAside(*proto::NewEnvelope(proto::kTypeSysInfo, proto::SysInfo{}));
  auto req = NextRequest();
  ASSERT_TRUE(req);
  // Same rid from another machine: ignored. A stream with the rid: not an answer.
  Send(Reply(proto::kTypeSysInfoOK, req->ID, proto::SysInfoOK{}), NewId());
  Send(Reply(proto::kTypeStream, req->ID, proto::StreamChunk{}), agent_);
  proto::SysInfoOK info;
  info.hostname = "right-one";
  Send(Reply(proto::kTypeSysInfoOK, req->ID, info), agent_);
  auto got = answer.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  proto::SysInfoOK decoded;
  ASSERT_FALSE(got->DecodeBody(decoded));
  EXPECT_EQ(decoded.hostname, "right-one");
}

TEST_F(SessionTest, CallResendsTheSameIdUntilAnsweredAndReturnsAgentErrors) {
  auto answer = CallAside(*proto::NewEnvelope(proto::kTypeSvcList, proto::SvcList{}));
  auto first = NextRequest();
  auto second = NextRequest();  // after one request interval (300 ms here)
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ID, second->ID);
  proto::Error denied(proto::kEDenied, "not for you");
  auto env = Reply(proto::kTypeError, first->ID, denied);
  Send(env, agent_);
  auto got = answer.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(proto::AsError(proto::kEDenied)));
  EXPECT_EQ(got.error().Text(), "E_DENIED: not for you");
}

// The machine is a stored peer last seen long ago; what it answers decides
// whether that changes.
class SessionWithStoreTest : public SessionTest {
 protected:
  std::shared_ptr<state::Store> MakeStore() override {
    store_ = *state::OpenStore(dir_.str());
    return store_;
  }
  void SetUp() override {
    SessionTest::SetUp();
    state::PeerRecord r;
    r.peer_pubkey = agent_->PublicKey();
    r.name = "box";
    r.role = "agent";
    r.last_seen = kLongAgo;
    ASSERT_FALSE(store_->AddPeer(r));
  }
  std::string LastSeen() {
    auto p = store_->Peer(agent_->PublicKey());
    return p.ok() && p->has_value() ? (*p)->last_seen : "<missing>";
  }

  static constexpr const char* kLongAgo = "2020-01-01T00:00:00Z";
  testsupport::TempDir dir_;
  std::shared_ptr<state::Store> store_;
};

// An answer that comes but cannot be read is reported as such at once (not
// as silence until the deadline), and only a usable answer updates last_seen.
TEST_F(SessionWithStoreTest, UnreadableAnswersAreReportedAndDoNotCountAsSeen) {
  const int info_kind = *proto::KindOf(proto::kTypeSysInfoOK);
  struct Case {
    const char* name;
    std::string body;  // empty: a sound sys.info.ok body
    int kind;          // the rumor kind it is sealed in; 0: its own
    std::string want_error;  // a prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"body that does not fit the schema", R"({"hostname":5})", 0,
       "client: the machine answered, but its answer could not be read: E_BAD_REQUEST: "},
      {"no envelope: its type does not belong in the rumor's kind", "",
       info_kind == nostr::kMinRumorKind ? info_kind + 1 : nostr::kMinRumorKind,
       "client: the machine answered, but its answer could not be read: nostrx: unwrap: type \"sys.info.ok\" "},
      {"a sound answer", "", 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(LastSeen(), kLongAgo) << c.name;
    std::promise<base::Result<proto::SysInfoOK>> answer;
    std::thread caller([&] {
      auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
      answer.set_value(session_->Info(ctx, agent_->PublicKey()));
      cancel();
    });
    auto req = NextRequest();
    ASSERT_TRUE(req) << c.name;
    auto env = Reply(proto::kTypeSysInfoOK, req->ID, proto::SysInfoOK{});
    if (!c.body.empty()) env.Body = c.body;
    Send(env, agent_, c.kind);
    caller.join();
    auto got = answer.get_future().get();
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_NE(LastSeen(), kLongAgo) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text().rfind(c.want_error, 0), 0u) << c.name << ": " << got.error().Text();
      EXPECT_EQ(LastSeen(), kLongAgo) << c.name;
    }
    while (NextRequest(50ms)) {
    }  // re-sends of this request
  }
}

TEST_F(SessionTest, DuplicatesReachAListenerOnceAndUnclaimedEnvelopesAreOfferedAgain) {
  auto env = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{});
  env.RID = proto::NewID();
  // Nobody listens yet: the envelope is dropped but not remembered.
  Send(env, agent_);
  std::this_thread::sleep_for(200ms);
  auto ch = session_->listen([&](const client::Inbound& in) { return in.env.ID == env.ID; });
  Send(env, agent_);
  Send(env, agent_);
  auto got = ch->RecvFor(ctx_, 3s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(client::SameKey(got->author, agent_->PublicKey()));
  EXPECT_FALSE(ch->RecvFor(ctx_, 300ms).has_value());
  ch.Stop();
}

// A subscription listens until it ends, whichever way: its end, Stop, or
// being assigned over; a moved-from one no longer owns the registration.
TEST_F(SessionTest, ASubscriptionListensUntilItEnds) {
  auto env = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{});
  env.RID = proto::NewID();
  const std::string from = agent_->PublicKey();
  const auto at = base::SystemNow();
  auto all = [](const client::Inbound&) { return true; };
  {
    auto first = session_->listen(all);
    auto moved = std::move(first);
    first.Stop();
    EXPECT_TRUE(session_->deliver(env, from, at)) << "stopping a moved-from subscription ended the listening";
    ASSERT_TRUE(moved->RecvFor(ctx_, 1s).has_value());
  }
  EXPECT_FALSE(session_->deliver(env, from, at)) << "a listener outlived its subscription";

  auto held = session_->listen(all);
  held = session_->listen([](const client::Inbound&) { return false; });
  EXPECT_FALSE(session_->deliver(env, from, at)) << "assigning over a subscription kept its listener";
  held = session_->listen(all);
  held.Stop();
  held.Stop();
  EXPECT_FALSE(session_->deliver(env, from, at));
}

TEST_F(SessionTest, StaleRumorsAreDropped) {
  auto ch = session_->listen([](const client::Inbound&) { return true; });
  auto env = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{});
  env.TS -= 301;
  Send(env, agent_);
  auto fresh = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{});
  fresh.TS -= 299;
  Send(fresh, agent_);
  auto got = ch->RecvFor(ctx_, 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->env.ID, fresh.ID);
  ch.Stop();
}

// A start that found no relay can be tried again once one connects: the
// transport, which keeps reconnecting by itself, is started only once.
TEST(SessionStart, FailsWhenNoRelayConnectsAndCanBeTriedAgain) {
  auto tr = std::make_shared<FakeTransport>();
  tr->connected = 0;
  auto s = *client::Session::NewSession(NewId(), tr, nullptr, nullptr, nullptr, 0s);
  client::SessionTimings t;
  t.connect_wait = 200ms;
  s->SetTimings(t);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  EXPECT_EQ(s->Start(ctx).Text(), "client: no relay connected within 200ms");
  EXPECT_EQ(s->Start(ctx).Text(), "client: no relay connected within 200ms");
  tr->connected = 1;
  EXPECT_FALSE(s->Start(ctx));
  EXPECT_FALSE(s->Start(ctx));
  EXPECT_EQ(tr->start_count, 1);
  EXPECT_EQ(tr->subscribe_count, 1);
  cancel();
  s->WaitStopped();
  EXPECT_EQ(client::Session::NewSession(nullptr, tr, nullptr, nullptr, nullptr, 0s).error().Text(),
            "client: session needs an identity");
}

// ---- Run -------------------------------------------------------------------

struct RunHarness {
  std::string out, err;
  std::promise<client::Session::RunOutcome> done;
  std::thread t;
  void Start(const std::shared_ptr<client::Session>& s, const Context& ctx, const std::string& agent) {
    t = std::thread([this, s, ctx, agent] {
      client::RunOptions o;
      o.Shell = "sh";
      o.Command = "whatever";
      o.Timeout = 1500ms;
      o.Stdout = [this](std::string_view d) { out += d; };
      o.Stderr = [this](std::string_view d) { err += d; };
      done.set_value(s->Run(ctx, agent, o));
    });
  }
  client::Session::RunOutcome Wait() {
    t.join();
    return done.get_future().get();
  }
};

proto::StreamChunk Chunk(const std::string& fd, const std::string& data) {
  proto::StreamChunk c;
  c.fd = fd;
  c.data = base::ToBytes(data);
  return c;
}

TEST_F(SessionTest, RunReassemblesOutOfOrderChunksAndAcknowledges) {
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  proto::ExecRequest body;
  ASSERT_FALSE(req->DecodeBody(body));
  EXPECT_EQ(body.timeout_ms, 1500);
  EXPECT_EQ(body.command, "whatever");

  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "b"), 1), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "a"), 0), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "b"), 1), agent_);  // repeat
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stderr", "E"), 2), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("other", "ignored"), 3), agent_);
  proto::ExecResult r;
  r.exit_code = 3;
  Send(Reply(proto::kTypeExecResult, req->ID, r, 4), agent_);
  auto outcome = h.Wait();
  ASSERT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_EQ(outcome.result.exit_code, 3);
  EXPECT_EQ(h.out, "ab");
  EXPECT_EQ(h.err, "E");
  // Every acknowledgement the run sent names this run and a chunk it had.
  std::int64_t highest = -1;
  while (auto env = NextRequest(300ms)) {
    ASSERT_EQ(env->Type, proto::kTypeAck);
    proto::Ack a;
    ASSERT_FALSE(env->DecodeBody(a));
    EXPECT_EQ(a.rid, req->ID);
    EXPECT_EQ(env->RID, req->ID);
    highest = std::max(highest, a.seq);
  }
  EXPECT_EQ(highest, 3);
}

TEST_F(SessionTest, RunSendsTheSameExecRunAgainWhileTheAgentIsSilent) {
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto first = NextRequest();
  auto second = NextRequest();  // after one request interval (300 ms here)
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->Type, proto::kTypeExecRun);
  EXPECT_EQ(first->ID, second->ID);
  proto::ExecResult r;
  r.exit_code = 0;
  Send(Reply(proto::kTypeExecResult, first->ID, r, 0), agent_);
  auto outcome = h.Wait();
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
}

// Acknowledging must not stop the output: with every publication after the
// request held (a relay slow to accept), all chunks are still written, and
// the run returns once the newest acknowledgement has gone.
TEST_F(SessionTest, RunKeepsWritingOutputWhileAnAcknowledgementWaitsForTheRelays) {
  tr_->hold_after = 1;
  std::mutex mu;
  std::string out;
  std::promise<client::Session::RunOutcome> done;
  auto finished = done.get_future();
  std::thread run([&] {
    client::RunOptions o;
    o.Shell = "sh";
    o.Command = "seq 0 63";
    o.Stdout = [&](std::string_view d) {
      std::lock_guard lk(mu);
      out += d;
    };
    done.set_value(session_->Run(ctx_, agent_->PublicKey(), o));
  });
  auto req = NextRequest();
  ASSERT_TRUE(req);
  std::string want;
  for (int i = 0; i < 64; ++i) {
    const std::string line = std::to_string(i) + "\n";
    want += line;
    Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", line), i), agent_);
  }
  Send(Reply(proto::kTypeExecResult, req->ID, proto::ExecResult{}, 64), agent_);
  bool all = false;
  for (int i = 0; i < 500 && !all; ++i) {
    {
      std::lock_guard lk(mu);
      all = out == want;
    }
    if (!all) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all) << "written while the acknowledgement waited: " << out.size() << " of " << want.size() << " bytes";
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "returned before its acknowledgements went";
  tr_->OpenGate();
  run.join();
  auto outcome = finished.get();
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  // The waiting ones were folded into the newest: at most the one that was
  // on its way and the final one, in order.
  std::vector<std::int64_t> seqs;
  while (auto env = NextRequest(300ms)) {
    ASSERT_EQ(env->Type, proto::kTypeAck);
    proto::Ack a;
    ASSERT_FALSE(env->DecodeBody(a));
    seqs.push_back(a.seq);
  }
  ASSERT_FALSE(seqs.empty());
  EXPECT_LE(seqs.size(), 2u);
  EXPECT_EQ(seqs.back(), 63);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

TEST_F(SessionTest, RunReportsIncompleteOutputAfterTheRepairWindow) {
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "0"), 0), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "2"), 2), agent_);
  Send(Reply(proto::kTypeExecResult, req->ID, proto::ExecResult{}, 3), agent_);
  auto outcome = h.Wait();
  ASSERT_TRUE(outcome.err);
  EXPECT_EQ(outcome.err.Text(), "E_INTERNAL: incomplete output: received 2 of 3 stream chunks");
  EXPECT_EQ(h.out, "0");
}

// The repair window runs on its own clock: an agent that keeps sending
// chunks the run already has must not hold it open past the window.
TEST_F(SessionTest, RunEndsAfterTheRepairWindowWhileJunkKeepsArriving) {
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "0"), 0), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "2"), 2), agent_);
  Send(Reply(proto::kTypeExecResult, req->ID, proto::ExecResult{}, 3), agent_);
  std::atomic<bool> runEnded{false};
  bool endedWhileJunkFlowed = false;
  std::thread junk([&] {
    // Far longer than the 400 ms window; the run must not need it to end.
    const auto cap = std::chrono::steady_clock::now() + 20s;
    while (!runEnded && std::chrono::steady_clock::now() < cap) {
      Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "2"), 2), agent_);
      std::this_thread::sleep_for(20ms);
    }
    endedWhileJunkFlowed = runEnded;
  });
  auto outcome = h.Wait();
  runEnded = true;
  junk.join();
  EXPECT_TRUE(endedWhileJunkFlowed);
  ASSERT_TRUE(outcome.err);
  EXPECT_EQ(outcome.err.Text(), "E_INTERNAL: incomplete output: received 2 of 3 stream chunks");
  EXPECT_EQ(h.out, "0");
}

TEST_F(SessionTest, RunRepairsWhenTheMissingChunkArrivesLate) {
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "0"), 0), agent_);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "2"), 2), agent_);
  Send(Reply(proto::kTypeExecResult, req->ID, proto::ExecResult{}, 3), agent_);
  std::this_thread::sleep_for(150ms);
  Send(Reply(proto::kTypeStream, req->ID, Chunk("stdout", "1"), 1), agent_);
  auto outcome = h.Wait();
  ASSERT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_EQ(h.out, "012");
}

TEST_F(SessionTest, RunCancelSendsOneCancelAndStillTakesALateResult) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  RunHarness h;
  h.Start(session_, ctx, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  cancel();
  auto c = NextRequest();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, proto::kTypeExecCancel);
  EXPECT_EQ(c->RID, req->ID);
  proto::ExecResult r;
  r.exit_code = 130;
  Send(Reply(proto::kTypeExecResult, req->ID, r, 0), agent_);
  auto outcome = h.Wait();
  ASSERT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_EQ(outcome.result.exit_code, 130);
  // No second cancel and no re-send of the request after cancelling.
  while (auto env = NextRequest(400ms)) {
    EXPECT_NE(env->Type, proto::kTypeExecCancel);
    EXPECT_NE(env->Type, proto::kTypeExecRun);
  }
}

TEST_F(SessionTest, RunCancelledWithoutResultEndsAfterGrace) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  RunHarness h;
  h.Start(session_, ctx, agent_->PublicKey());
  ASSERT_TRUE(NextRequest());
  cancel();
  auto outcome = h.Wait();
  EXPECT_TRUE(outcome.err.Is(base::kCanceled)) << outcome.err.Text();
}

// Chunks too far ahead of the next one to write are not kept: with room for
// four, chunk 5 (while 1 is still missing) is dropped and stays missing,
// chunk 4 is kept and written once 1 to 3 arrive.
TEST_F(SessionTest, RunKeepsOnlyABoundedWindowOfEarlyChunks) {
  client::SessionTimings t;
  t.ack_tick = 50ms;
  t.repair = 400ms;
  t.grace = 400ms;
  t.max_pending_chunks = 4;
  session_->SetTimings(t);
  RunHarness h;
  h.Start(session_, ctx_, agent_->PublicKey());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  // The receive workers may reorder what is sent together; a second listener
  // sees each envelope as it is queued for the run, which handles its queue
  // in order, so waiting for it fixes the order the run sees.
  const std::string rid = req->ID;
  auto spy = session_->listen([rid](const client::Inbound& in) { return in.env.RID == rid; });
  auto send_all = [&, spy = spy.Queue()](const std::vector<std::pair<std::int64_t, std::string>>& chunks) {
    for (const auto& [seq, data] : chunks) Send(Reply(proto::kTypeStream, rid, Chunk("stdout", data), seq), agent_);
    for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_TRUE(spy->RecvFor(ctx_, 5s).has_value());
  };
  send_all({{0, "0"}});
  send_all({{5, "Z"}, {1LL << 40, "Y"}, {4, "4"}});
  send_all({{1, "1"}, {2, "2"}, {3, "3"}});
  spy.Stop();
  Send(Reply(proto::kTypeExecResult, rid, proto::ExecResult{}, 6), agent_);
  auto outcome = h.Wait();
  EXPECT_EQ(outcome.err.Text(), "E_INTERNAL: incomplete output: received 5 of 6 stream chunks");
  EXPECT_EQ(h.out, "01234");
}

// Relays may pass a request on and confirm it late or never: the answer is
// taken while the request's publication is still out, by a call and by a
// run (whose chunks are acknowledged meanwhile), and neither publication has
// ended when they return.
TEST_F(SessionTest, AnswersAreTakenWhileTheRequestAwaitsTheRelaysConfirmation) {
  tr_->mute_first = 2;
  auto answer = CallAside(*proto::NewEnvelope(proto::kTypeSysInfo, proto::SysInfo{}), 10s);
  auto req = NextRequest();
  ASSERT_TRUE(req);
  proto::SysInfoOK info;
  info.hostname = "unconfirmed";
  Send(Reply(proto::kTypeSysInfoOK, req->ID, info), agent_);
  auto got = answer.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  proto::SysInfoOK decoded;
  ASSERT_FALSE(got->DecodeBody(decoded));
  EXPECT_EQ(decoded.hostname, "unconfirmed");

  RunHarness h;
  auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
  h.Start(session_, ctx, agent_->PublicKey());
  auto run = NextRequest();
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Type, proto::kTypeExecRun);
  Send(Reply(proto::kTypeStream, run->ID, Chunk("stdout", "a"), 0), agent_);
  Send(Reply(proto::kTypeStream, run->ID, Chunk("stdout", "b"), 1), agent_);
  Send(Reply(proto::kTypeExecResult, run->ID, proto::ExecResult{}, 2), agent_);
  auto outcome = h.Wait();
  cancel();
  ASSERT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_EQ(h.out, "ab");
  auto ack = NextRequest();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, proto::kTypeAck);
  EXPECT_EQ(tr_->muted_ended, 0) << "a publication ended with its caller's context";
}

// Without an answer, what the first publication came to is the call's
// outcome, as it was when the call waited for it: its failure as it is,
// or the caller's deadline while it was still out.
TEST_F(SessionTest, WithoutAnAnswerTheFirstPublicationDecides) {
  const base::Error refused = proto::AsError(proto::Error(proto::kEIO, "publish failed on every relay", true));
  struct Case {
    const char* name;
    base::Error publish_err;
    int mute_first;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"every relay refused", refused, 0, "E_IO: publish failed on every relay"},
      {"no relay confirmed within the caller's time", {}, 1000, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    tr_->publish_err = c.publish_err;
    tr_->mute_first = c.mute_first;
    {
      auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
      auto got = session_->call(ctx, agent_->PublicKey(), *proto::NewEnvelope(proto::kTypeSysInfo, proto::SysInfo{}));
      cancel();
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name << ": call";
    }
    {
      auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
      RunHarness h;
      h.Start(session_, ctx, agent_->PublicKey());
      auto outcome = h.Wait();
      cancel();
      EXPECT_EQ(outcome.err.Text(), c.want) << c.name << ": run";
    }
    while (NextRequest(50ms)) {
    }
  }
}

// A session may go as soon as a call has its answer: the publication still
// out then ends with it, and nothing of it (no task, no hold on the
// transport) is left behind.
TEST_F(SessionTest, ASessionGoesWithTheFirstSendingOfAnAnsweredCallStillOut) {
  tr_->mute_first = 1;
  std::promise<base::Result<std::chrono::nanoseconds>> answer;
  std::thread caller([&] {
    auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
    answer.set_value(session_->Ping(ctx, agent_->PublicKey()));
    cancel();
  });
  auto req = NextRequest();
  ASSERT_TRUE(req);
  proto::SysPing ping;
  ASSERT_FALSE(req->DecodeBody(ping));
  Send(Reply(proto::kTypeSysPong, req->ID, proto::SysPong{ping.nonce}), agent_);
  caller.join();
  auto got = answer.get_future().get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  cancel_();
  session_->WaitStopped();
  EXPECT_EQ(tr_->muted_ended, 0);
  session_.reset();
  EXPECT_EQ(tr_->muted_ended, 1) << "the publication outlived its session";
  EXPECT_EQ(tr_.use_count(), 1) << "something of the session still holds the transport";
}

}  // namespace
