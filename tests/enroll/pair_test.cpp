// Pairing with a code and join approvals. The enroller's checks are driven
// directly; Pair and the approvals run end to end through a real relay
// against the agent simulator (which derives the code's keys with its own
// pure-JS crypto), and Pair also against a machine the test plays itself,
// for the misbehaviours the simulator has no switch for. The join watcher's
// bookkeeping is tested in approvals_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "enroll/approvals.hpp"
#include "enroll/enroller.hpp"
#include "enroll/pair.hpp"
#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "nostr/wrap.hpp"
#include "pairing/pairing.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/transport.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

namespace {

using testsupport::FakeTransport;

using testsupport::TempDir;

nostr::IdentityPtr NewId() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsProto(const base::Error& e, const proto::ErrorCode& code, const std::string& msg) {
  const auto* pe = e.As<proto::Error>();
  return pe != nullptr && pe->Code == code && pe->Message == msg;
}

// ---- the enroller on its own -----------------------------------------------

class Enroller : public ::testing::Test {
 protected:
  void SetUp() override {
    e = *enroll::ClientEnroller::NewClientEnroller(Upper(account->PublicKey()), "desk", 1h, clock.Func());
    d = *pairing::Derive(e->Code());
    proto::PairBeacon b;
    ASSERT_FALSE(e->Beacon()->DecodeBody(b));
    nonce_c = b.nonce_c;
  }

  // A valid hello from `machine`, with the given fields.
  proto::Envelope Hello(const nostr::IdentityPtr& machine, std::string hostname = "box", std::string nonce_c_override = "") {
    proto::PairHello h;
    h.device_pk = machine->PublicKey();
    h.hostname = std::move(hostname);
    h.os = "linux";
    h.caps = {"exec.sh", "fs.read"};
    h.nonce_c = nonce_c_override.empty() ? nonce_c : nonce_c_override;
    h.nonce_d = *pairing::NewNonce();
    h.auth_d = *pairing::HelloAuth(h.device_pk, h.nonce_c, h.nonce_d, d.KPair);
    h.proto_v = 1;
    return *proto::NewEnvelope(proto::kTypePairHello, h);
  }
  proto::Envelope Ack(bool accepted, std::string name) {
    proto::PairAck a;
    a.accepted = accepted;
    a.name = std::move(name);
    return *proto::NewEnvelope(proto::kTypePairAck, a);
  }

  base::ManualClock clock;
  nostr::IdentityPtr account = NewId();
  nostr::IdentityPtr machine = NewId();
  std::shared_ptr<enroll::ClientEnroller> e;
  pairing::Derived d;
  std::string nonce_c;
};

TEST_F(Enroller, BeaconCarriesAVerifiableTagAndTheLowerCasedKey) {
  auto env = *e->Beacon();
  EXPECT_EQ(env.Type, "pair.beacon");
  proto::PairBeacon b;
  ASSERT_FALSE(env.DecodeBody(b));
  EXPECT_EQ(b.client_pk, account->PublicKey());
  EXPECT_EQ(b.client_name, "desk");
  EXPECT_EQ(b.proto_v, 1);
  EXPECT_EQ(b.auth_c, *pairing::BeaconAuth(account->PublicKey(), b.nonce_c, d.KPair));
  EXPECT_NE(e->Beacon()->ID, env.ID);
  EXPECT_EQ(e->PKRendezvous(), d.PKRendezvous);
  EXPECT_EQ(enroll::ClientEnroller::NewClientEnroller("", "desk").error().Text(),
            "client: enroller needs a client pubkey");
}

TEST_F(Enroller, RejectsBadHellosWithTheirReasons) {
  auto good = Hello(machine);
  auto wrong_type = good;
  wrong_type.Type = "pair.ack";
  auto bad_body = good;
  bad_body.Body = R"({"device_pk":7})";
  auto wrong_nonce = Hello(machine, "box", *pairing::NewNonce());
  auto wrong_auth = good;
  proto::PairHello tampered;
  ASSERT_FALSE(good.DecodeBody(tampered));
  tampered.auth_d[0] = tampered.auth_d[0] == '0' ? '1' : '0';
  ASSERT_FALSE(wrong_auth.SetBody(tampered));
  struct Case {
    const proto::Envelope* env;
    std::string author;
    proto::ErrorCode code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {nullptr, machine->PublicKey(), proto::kEUnknownMethod, "want pair.hello"},
      {&wrong_type, machine->PublicKey(), proto::kEUnknownMethod, "want pair.hello"},
      {&good, NewId()->PublicKey(), proto::kEDenied, "hello device_pk does not match seal author"},
      {&wrong_nonce, machine->PublicKey(), proto::kEDenied, "hello echoed the wrong nonce_c"},
      {&wrong_auth, machine->PublicKey(), proto::kEDenied, "hello auth_d does not verify against k_pair"},
  };
  for (const auto& c : cases) {
    auto r = e->OnHello(c.env, c.author);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_TRUE(IsProto(r.error(), c.code, c.msg)) << r.error().Text();
  }
  auto r = e->OnHello(&bad_body, machine->PublicKey());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("E_BAD_REQUEST: bad hello body: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(e->AgentPK(), "");
  // The author's key in upper case still matches.
  EXPECT_TRUE(e->OnHello(&good, Upper(machine->PublicKey())).ok());
}

TEST_F(Enroller, ALaterValidHelloReplacesTheFirstUntilConfirm) {
  EXPECT_TRUE(IsProto(e->Confirm(true, false).error(), proto::kEBadRequest, "cannot confirm before a hello"));
  auto second = NewId();
  auto h1 = Hello(machine), h2 = Hello(second, "other");
  ASSERT_TRUE(e->OnHello(&h1, machine->PublicKey()).ok());
  ASSERT_TRUE(e->OnHello(&h2, second->PublicKey()).ok());
  proto::PairHello body;
  ASSERT_FALSE(h2.DecodeBody(body));
  EXPECT_EQ(e->AgentPK(), second->PublicKey());
  EXPECT_EQ(e->SASDigits(), *pairing::SAS(second->PublicKey(), account->PublicKey(), nonce_c, body.nonce_d, d.KSAS));
  auto confirm = e->Confirm(true, false);
  ASSERT_TRUE(confirm.ok());
  EXPECT_EQ(e->State(), enroll::enrollState::enrollConfirmed);
  EXPECT_TRUE(IsProto(e->OnHello(&h1, machine->PublicKey()).error(), proto::kEBadRequest, "hello out of sequence"));
  EXPECT_TRUE(IsProto(e->Confirm(true, false).error(), proto::kEBadRequest, "confirm out of sequence"));

  auto ack = Ack(true, "");
  EXPECT_TRUE(IsProto(e->OnAck(&ack, machine->PublicKey()).error(), proto::kEDenied,
                      "ack from a pubkey that is not the pairing agent"));
  clock.Set(base::FromUnixSeconds(1'800'000'000));
  auto rec = e->OnAck(&ack, Upper(second->PublicKey()));
  ASSERT_TRUE(rec.ok() && rec->has_value());
  const state::PeerRecord& r = **rec;
  EXPECT_EQ(r.peer_pubkey, second->PublicKey());
  EXPECT_EQ(r.name, "other");  // the ack's name is empty: the hello's host name
  EXPECT_EQ(r.role, "agent");
  EXPECT_EQ(r.schema, 1);
  EXPECT_EQ(r.proto_version, 1);
  EXPECT_EQ(r.paired_at, "2027-01-15T08:00:00Z");
  EXPECT_EQ(r.last_seen, r.paired_at);
  EXPECT_EQ(r.capabilities, (std::vector<std::string>{"exec.sh", "fs.read"}));
  EXPECT_EQ(r.os, "linux");
  EXPECT_FALSE(r.skip_sas);
  EXPECT_TRUE(e->Done());
}

TEST_F(Enroller, AckOutcomes) {
  auto ack = Ack(true, "named");
  EXPECT_TRUE(IsProto(e->OnAck(&ack, machine->PublicKey()).error(), proto::kEBadRequest, "ack out of sequence"));
  // No name anywhere: the machine's key names it.
  auto h = Hello(machine, "");
  ASSERT_TRUE(e->OnHello(&h, machine->PublicKey()).ok());
  ASSERT_TRUE(e->Confirm(true, true).ok());
  auto nameless = Ack(true, "");
  EXPECT_EQ((*e->OnAck(&nameless, machine->PublicKey()))->name, machine->PublicKey());

  // The machine says no: declined, no record, no error.
  auto e2 = *enroll::ClientEnroller::NewClientEnroller(account->PublicKey(), "desk");
  auto d2 = *pairing::Derive(e2->Code());
  proto::PairBeacon b2;
  ASSERT_FALSE(e2->Beacon()->DecodeBody(b2));
  proto::PairHello hb;
  hb.device_pk = machine->PublicKey();
  hb.nonce_c = b2.nonce_c;
  hb.nonce_d = *pairing::NewNonce();
  hb.auth_d = *pairing::HelloAuth(hb.device_pk, hb.nonce_c, hb.nonce_d, d2.KPair);
  auto henv = *proto::NewEnvelope(proto::kTypePairHello, hb);
  ASSERT_TRUE(e2->OnHello(&henv, machine->PublicKey()).ok());
  ASSERT_TRUE(e2->Confirm(true, false).ok());
  auto no = Ack(false, "x");
  auto rec = e2->OnAck(&no, machine->PublicKey());
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(rec->has_value());
  EXPECT_EQ(e2->State(), enroll::enrollState::enrollDeclined);
  // Acknowledging a refusal stays declined.
  EXPECT_FALSE(e2->OnAck(&ack, machine->PublicKey())->has_value());
  EXPECT_EQ(e2->State(), enroll::enrollState::enrollDeclined);
}

TEST_F(Enroller, ExpiresOnlyAfterMoreThanItsLifetime) {
  EXPECT_FALSE(e->Expired(clock.Now() + 1h));
  EXPECT_TRUE(e->Expired(clock.Now() + 1h + 1s));
  auto fallback = *enroll::ClientEnroller::NewClientEnroller(account->PublicKey(), "desk", 0s, clock.Func());
  EXPECT_FALSE(fallback->Expired(clock.Now() + 59min));
  EXPECT_TRUE(fallback->Expired(clock.Now() + 61min));
}

// ---- Pair against a machine the test plays itself ---------------------------

// What the session sent to a machine the test plays, read with the
// machine's key (beacons go to the rendezvous key and do not open with it).
std::vector<proto::Envelope> SentTo(const FakeTransport& tr, const nostr::IdentityPtr& to) {
  std::vector<proto::Envelope> out;
  for (const auto& ev : tr.Published()) {
    if (auto v = nostr::Unwrap(to, ev); v.ok()) out.push_back(v->Envelope);
  }
  return out;
}

// Waits until at least `n` envelopes were sent to `to`, at most `limit`.
// It waits for events beyond the ones it has just examined: counting the
// events only after examining them would miss one published in between
// and wait for a next one that may never come.
bool WaitSentTo(FakeTransport& tr, const nostr::IdentityPtr& to, std::size_t n, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t seen = tr.Published().size();
    if (SentTo(tr, to).size() >= n) return true;
    if (!tr.WaitPublishedBeyond(seen, end)) return false;
  }
}

class PairWithRawMachine : public ::testing::Test {
 protected:
  void SetUp() override { Open(0s); }

  void Open(client::Duration request_timeout) {
    tr = std::make_shared<FakeTransport>();
    auto logger = std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(log_mu);
      log += l;
    });
    session = *client::Session::NewSession(account, tr, nullptr, logger, nullptr, request_timeout);
    e = *enroll::ClientEnroller::NewClientEnroller(account->PublicKey(), "desk", 1h, clock.Func());
    d = *pairing::Derive(e->Code());
    proto::PairBeacon b;
    ASSERT_FALSE(e->Beacon()->DecodeBody(b));
    nonce_c = b.nonce_c;
  }

  std::future<enroll::PairOutcome> Run(enroll::PairOptions o, std::chrono::seconds limit = 30s) {
    o.PowBits = 1;
    o.BeaconEvery = 1h;
    return std::async(std::launch::async, [this, o, limit] {
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), limit);
      auto out = enroll::Pair(*session, ctx, e, o);
      cancel();
      return out;
    });
  }

  // Hands `env` from the machine to the session once a listener wants it.
  void FromMachine(const proto::Envelope& env) {
    for (int i = 0; i < 2000; ++i) {
      if (session->deliver(env, machine->PublicKey(), base::SystemNow())) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "nobody took the machine's " << env.Type;
  }
  void SayHello() {
    proto::PairHello h;
    h.device_pk = machine->PublicKey();
    h.hostname = "raw-box";
    h.nonce_c = nonce_c;
    h.nonce_d = *pairing::NewNonce();
    h.auth_d = *pairing::HelloAuth(h.device_pk, h.nonce_c, h.nonce_d, d.KPair);
    h.proto_v = 1;
    FromMachine(*proto::NewEnvelope(proto::kTypePairHello, h));
  }

  std::string Log() {
    std::lock_guard lk(log_mu);
    return log;
  }

  base::ManualClock clock;
  nostr::IdentityPtr account = NewId();
  nostr::IdentityPtr machine = NewId();
  std::shared_ptr<FakeTransport> tr;
  std::shared_ptr<client::Session> session;
  std::shared_ptr<enroll::ClientEnroller> e;
  pairing::Derived d;
  std::string nonce_c;
  std::mutex log_mu;
  std::string log;
};

// The machine says hello and is never heard of again: the run ends when the
// code's lifetime is over, whichever way the operator decided.
TEST_F(PairWithRawMachine, AMachineThatVanishesAfterItsHelloEndsTheRunWhenTheCodeExpires) {
  struct Case {
    std::string name;
    bool accept;
  };
  for (const Case& c : {Case{"accepted", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.name);
    Open(0s);
    enroll::PairOptions o;
    o.Confirm = [accept = c.accept](const proto::PairHello&, const std::string&) -> base::Result<bool> {
      return accept;
    };
    auto run = Run(o);
    SayHello();
    ASSERT_TRUE(WaitSentTo(*tr, machine, 1)) << "no pair.confirm went out; the session logged:\n" << Log();
    clock.Advance(1h + 1s);
    auto out = run.get();
    EXPECT_EQ(out.err.Text(), "client: pair code expired before the machine acknowledged");
    EXPECT_EQ(out.result.Accepted, c.accept);
    EXPECT_FALSE(out.result.Peer.has_value());
    EXPECT_EQ(out.result.Hello.hostname, "raw-box");
  }
}

// A machine that keeps answering the confirmation with acknowledgements that
// cannot be used must not hold back the re-sends of the confirmation.
TEST_F(PairWithRawMachine, OnlyAValidAcknowledgementHoldsBackTheConfirmResends) {
  Open(400ms);
  enroll::PairOptions o;
  o.AutoConfirm = true;
  auto run = Run(o);
  SayHello();
  ASSERT_TRUE(WaitSentTo(*tr, machine, 1)) << "no pair.confirm went out; the session logged:\n" << Log();
  auto junk = proto::NewEnvelope(proto::kTypePairAck);
  junk.Body = R"({"accepted":"yes"})";
  // Junk far more often than the re-send interval, until two re-sends went
  // out or ten seconds passed.
  std::size_t sent = 0;
  for (int i = 0; i < 400 && sent < 3; ++i) {
    FromMachine(junk);
    std::this_thread::sleep_for(25ms);
    sent = SentTo(*tr, machine).size();
  }
  EXPECT_GE(sent, 3u) << "the junk acknowledgements stopped the re-sends";
  for (const auto& env : SentTo(*tr, machine)) {
    proto::PairConfirm c;
    EXPECT_EQ(env.Type, "pair.confirm");
    ASSERT_FALSE(env.DecodeBody(c));
    EXPECT_TRUE(c.accepted);
    EXPECT_TRUE(c.skip_sas);
  }
  EXPECT_NE(Log().find("client: ignoring pair.ack"), std::string::npos);

  proto::PairAck ack;
  ack.accepted = true;
  ack.name = "raw";
  FromMachine(*proto::NewEnvelope(proto::kTypePairAck, ack));
  auto out = run.get();
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_TRUE(out.result.Peer.has_value());
  EXPECT_EQ(out.result.Peer->peer_pubkey, machine->PublicKey());
  EXPECT_EQ(out.result.Peer->name, "raw");
}

// ---- end to end through a relay --------------------------------------------

int CountLines(const std::string& text, std::string_view needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// One machine of the simulator, started with its own flags.
struct Machine {
  TempDir sandbox;
  testsupport::Agent agent;
  bool Start(const std::string& relay, std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--verbose", "--hostname", "pair-host"});
    return agent.Start({relay}, sandbox.path().string(), flags);
  }
  // Waits until `needle` shows on at least `n` lines of the output.
  bool WaitLines(std::string_view needle, int n, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (CountLines(agent.Output(), needle) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The first capture of `pattern` in the output, waiting up to `limit`.
  std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::seconds limit = 15s) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = agent.Output();
      std::smatch m;
      if (std::regex_search(out, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// The gift wraps the session sent to `key` on their way out to the relays
// (the machine's log shows them only as fast as it reads them).
int WrapsSentTo(const FakeTransport& tr, const std::string& key) {
  int n = 0;
  for (const auto& ev : tr.Published()) {
    for (const auto& t : ev.tags) {
      if (t.size() >= 2 && t[0] == "p" && t[1] == key) ++n;
    }
  }
  return n;
}

class PairE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) FAIL() << missing;
    }
    ASSERT_TRUE(relay_.Start()) << relay_.Output();
    store_ = *state::OpenStore((state_.path() / "state").string());
    account_ = NewId();
    auto tr = nostr::NewPoolTransport({relay_.url()}, "", false, nullptr);
    ASSERT_TRUE(tr.ok()) << tr.error().Text();
    tr_ = std::make_shared<FakeTransport>(*tr);
    auto logger = std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(log_mu_);
      log_ += l;
    });
    // Above 1 s: the simulator drops a re-sent copy whose ts did not change.
    session_ = *client::Session::NewSession(account_, tr_, store_, logger, nullptr, 1500ms);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    ASSERT_FALSE(session_->Start(ctx_));
  }

  void TearDown() override {
    cancel_();
    if (tr_) tr_->Close();
    if (session_) session_->WaitStopped();
    for (auto& m : machines_) {
      if (HasFailure()) std::fprintf(stderr, "---- agent ----\n%s\n", m->agent.Output().c_str());
      m->agent.Stop();
    }
    relay_.Stop();
  }

  Machine& StartMachine(std::vector<std::string> flags) {
    machines_.push_back(std::make_unique<Machine>());
    EXPECT_TRUE(machines_.back()->Start(relay_.url(), std::move(flags))) << machines_.back()->agent.Output();
    return *machines_.back();
  }

  std::shared_ptr<enroll::ClientEnroller> NewEnroller(std::chrono::nanoseconds ttl = {}) {
    return *enroll::ClientEnroller::NewClientEnroller(account_->PublicKey(), "test desk", ttl);
  }

  // Runs Pair on its own thread, the way the add-machine screen does.
  std::future<enroll::PairOutcome> PairAsync(std::shared_ptr<enroll::ClientEnroller> e, enroll::PairOptions o,
                                             std::chrono::seconds limit = 60s) {
    if (o.PowBits == 0) o.PowBits = 8;  // real mining, kept quick
    if (o.BeaconEvery == client::Duration::zero()) o.BeaconEvery = 300ms;
    return std::async(std::launch::async, [this, e, o, limit] {
      auto [ctx, cancel] = base::WithTimeout(ctx_, limit);
      auto out = enroll::Pair(*session_, ctx, e, o);
      cancel();
      return out;
    });
  }

  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  std::vector<state::PeerRecord> Peers() { return *store_->Peers(); }

  TempDir state_;
  testsupport::Relay relay_;
  std::vector<std::unique_ptr<Machine>> machines_;
  std::shared_ptr<state::Store> store_;
  nostr::IdentityPtr account_;
  std::shared_ptr<FakeTransport> tr_;
  std::shared_ptr<client::Session> session_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(PairE2E, PairsWithTheMachineThatKnowsTheCodeAndStopsBeaconing) {
  auto e = NewEnroller();
  std::string shown;
  enroll::PairOptions o;
  o.Confirm = [&](const proto::PairHello&, const std::string& sas) -> base::Result<bool> {
    shown = sas;
    return true;
  };
  auto run = PairAsync(e, o);
  auto& m = StartMachine({"--pair", e->Code().String(), "--pair-name", "lab-box"});
  auto out = run.get();
  ASSERT_FALSE(out.err) << out.err.Text();
  const auto& r = out.result;
  ASSERT_TRUE(r.Accepted);
  EXPECT_EQ(r.SAS, shown);
  EXPECT_EQ(m.WaitFor(R"(agent sas (\d{6}))"), r.SAS);
  EXPECT_EQ(r.Hello.device_pk, m.agent.pubkey());
  ASSERT_TRUE(r.Peer.has_value());
  EXPECT_EQ(r.Peer->peer_pubkey, m.agent.pubkey());
  EXPECT_EQ(r.Peer->name, "lab-box");
  EXPECT_EQ(r.Peer->os, r.Hello.os);
  EXPECT_EQ(r.Peer->capabilities, r.Hello.caps);
  EXPECT_FALSE(r.Peer->capabilities.empty());
  EXPECT_FALSE(r.Peer->skip_sas);
  const auto peers = Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], *r.Peer);
  EXPECT_TRUE(m.WaitFor("agent confirm accepted=true skip_sas=false"));
  EXPECT_TRUE(m.WaitFor("agent paired"));

  // Beacons went out every 300 ms until the ack, and none after it: Pair
  // has stopped the beacon task by the time it returns.
  EXPECT_GE(CountLines(m.agent.Output(), "msg=\"pair: beacon\""), 1);
  const int beacons = WrapsSentTo(*tr_, e->PKRendezvous());
  EXPECT_GE(beacons, 1);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(WrapsSentTo(*tr_, e->PKRendezvous()), beacons);
}

TEST_F(PairE2E, AutoConfirmSkipsTheSASAndNamesTheMachineByItsHostName) {
  auto e = NewEnroller();
  enroll::PairOptions o;
  o.AutoConfirm = true;
  auto run = PairAsync(e, o);
  auto& m = StartMachine({"--pair", e->Code().String(), "--pair-empty-name"});
  auto out = run.get();
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_TRUE(out.result.Peer.has_value());
  EXPECT_TRUE(out.result.Peer->skip_sas);
  EXPECT_EQ(out.result.Peer->name, "pair-host");
  EXPECT_TRUE(m.WaitFor("agent confirm accepted=true skip_sas=true"));
  ASSERT_EQ(Peers().size(), 1u);
  EXPECT_TRUE(Peers()[0].skip_sas);
}

TEST_F(PairE2E, RefusalEitherWayStoresNothing) {
  {  // the operator says no: the machine still acknowledges
    auto e = NewEnroller();
    enroll::PairOptions o;
    o.Confirm = [](const proto::PairHello&, const std::string&) -> base::Result<bool> { return false; };
    auto run = PairAsync(e, o);
    auto& m = StartMachine({"--pair", e->Code().String()});
    auto out = run.get();
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_FALSE(out.result.Accepted);
    EXPECT_FALSE(out.result.Peer.has_value());
    EXPECT_TRUE(m.WaitFor("agent pair refused by client"));
  }
  {  // the machine says no
    auto e = NewEnroller();
    enroll::PairOptions o;
    o.AutoConfirm = true;
    auto run = PairAsync(e, o);
    auto& m = StartMachine({"--pair", e->Code().String(), "--pair-decision", "refuse"});
    auto out = run.get();
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.result.Accepted);
    EXPECT_FALSE(out.result.Peer.has_value());
    EXPECT_TRUE(m.WaitFor("agent pair refused by machine"));
  }
  EXPECT_TRUE(Peers().empty());
}

TEST_F(PairE2E, CallbackErrorsAndExpiryEndTheRun) {
  auto quick = NewEnroller(1500ms);
  enroll::PairOptions o;
  o.AutoConfirm = true;
  auto out = PairAsync(quick, o).get();
  EXPECT_EQ(out.err.Text(), "client: pair code expired before the machine answered");

  auto e = NewEnroller();
  enroll::PairOptions failing;
  failing.Confirm = [](const proto::PairHello&, const std::string&) -> base::Result<bool> {
    return base::Error::New("dialog closed");
  };
  auto run = PairAsync(e, failing);
  auto& m = StartMachine({"--pair", e->Code().String()});
  EXPECT_EQ(run.get().err.Text(), "dialog closed");
  EXPECT_TRUE(m.WaitFor("agent sas"));

  enroll::PairOptions none;
  EXPECT_EQ(enroll::Pair(*session_, ctx_, nullptr, none).err.Text(), "client: pair needs an enroller");
  EXPECT_TRUE(Peers().empty());
}

TEST_F(PairE2E, HostileHellosAreIgnoredAndTheRunPairsWithTheGoodOne) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"device-mismatch", "hello device_pk does not match seal author"},
      {"wrong-nonce", "hello echoed the wrong nonce_c"},
      {"wrong-auth", "hello auth_d does not verify against k_pair"},
      // Another machine, answering a beacon of some other code: it never saw
      // this run's nonce.
      {"other-code", "hello echoed the wrong nonce_c"},
  };
  std::set<std::string> honest;
  for (const auto& [mode, reason] : modes) {
    SCOPED_TRACE(mode);
    auto e = NewEnroller();
    enroll::PairOptions o;
    o.AutoConfirm = true;
    auto run = PairAsync(e, o);
    auto& m = StartMachine({"--pair", e->Code().String(), "--pair-hostile", mode, "--hostile-delay-ms", "1000"});
    auto out = run.get();
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(m.WaitFor("agent hostile hello sent " + mode));
    EXPECT_EQ(out.result.Peer->peer_pubkey, m.agent.pubkey());
    EXPECT_EQ(out.result.SAS, m.WaitFor(R"(agent sas (\d{6}))"));
    const std::string log = Log();
    EXPECT_NE(log.find("msg=\"client: ignoring pair.hello\" err=\"E_DENIED: " + reason + "\""), std::string::npos)
        << log;
    honest.insert(m.agent.pubkey());
  }
  // Only the machines that knew the code were stored.
  std::set<std::string> stored;
  for (const auto& p : Peers()) stored.insert(p.peer_pubkey);
  EXPECT_EQ(stored, honest);

  // A second machine that knows the code answers the same beacon while the
  // operator is still comparing: the first machine's hello stands.
  auto e = NewEnroller();
  Machine* m = nullptr;
  std::promise<void> started;
  enroll::PairOptions o;
  o.Confirm = [&](const proto::PairHello&, const std::string&) -> base::Result<bool> {
    started.get_future().wait();
    EXPECT_TRUE(m->WaitFor("agent second hello sent"));
    std::this_thread::sleep_for(500ms);
    return true;
  };
  auto run = PairAsync(e, o);
  m = &StartMachine({"--pair", e->Code().String(), "--pair-hostile", "second-machine", "--hostile-delay-ms", "200"});
  started.set_value();
  auto out = run.get();
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.result.Hello.device_pk, m->agent.pubkey());
  EXPECT_EQ(out.result.Peer->peer_pubkey, m->agent.pubkey());
  EXPECT_EQ(out.result.SAS, m->WaitFor(R"(agent sas (\d{6}))"));
  EXPECT_EQ(e->AgentPK(), m->agent.pubkey());
}

// A machine that buries the run in junk before it answers: a thousand
// events at the rendezvous key (which this relay also hands to the
// account's subscription) and more at the account: wraps that do not open,
// wrong kinds, forged beacons, hellos made for other codes or with bodies
// that do not decode, stray acknowledgements. The run asks about the honest
// machine once, pairs with it and stores nothing else.
TEST_F(PairE2E, AFloodOfJunkDuringTheRunDoesNotKeepTheHonestMachineOut) {
  auto e = NewEnroller();
  std::atomic<int> asked{0};
  proto::PairHello asked_about;
  enroll::PairOptions o;
  o.Confirm = [&](const proto::PairHello& h, const std::string&) -> base::Result<bool> {
    if (asked++ == 0) asked_about = h;
    return true;
  };
  // Signing the junk in JavaScript takes a while on a loaded machine.
  auto run = PairAsync(e, o, 240s);
  auto& m = StartMachine({"--pair", e->Code().String(), "--pair-hostile", "flood"});
  auto out = run.get();
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(m.WaitFor("agent flood sent 1250 accepted 1250"));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(asked_about.device_pk, m.agent.pubkey());
  ASSERT_TRUE(out.result.Peer.has_value());
  EXPECT_EQ(out.result.Peer->peer_pubkey, m.agent.pubkey());
  EXPECT_EQ(out.result.SAS, m.WaitFor(R"(agent sas (\d{6}))"));
  const auto peers = Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_pubkey, m.agent.pubkey());
  // The junk did reach the run, and each readable kind was turned away for
  // its own reason.
  const std::string log = Log();
  for (const std::string reason : {"E_DENIED: hello echoed the wrong nonce_c", "E_BAD_REQUEST: bad hello body: "}) {
    EXPECT_NE(log.find("msg=\"client: ignoring pair.hello\" err=\"" + reason), std::string::npos) << reason;
  }
  EXPECT_TRUE(m.WaitFor("agent paired"));
}

TEST_F(PairE2E, JoinRequestsAreReportedOnceAndApprovedOrRefused) {
  std::mutex mu;
  std::vector<enroll::PendingApproval> reported;
  std::multiset<std::string> asked;
  const auto skipped_id = NewId();
  const std::string skipped_pk = skipped_id->PublicKey();
  auto [wctx, wcancel] = base::WithCancel(ctx_);
  std::thread watcher([&, wctx = wctx] {
    enroll::WatchApprovals(*session_,
        wctx,
        [&](const std::string& pk) {
          std::lock_guard lk(mu);
          asked.insert(pk);
          return pk == skipped_pk;
        },
        [&](const enroll::PendingApproval& a) {
          std::lock_guard lk(mu);
          reported.push_back(a);
        });
  });
  struct Join {
    base::CancelFunc cancel;
    std::thread& t;
    ~Join() {
      cancel();
      t.join();
    }
  } join_watcher{wcancel, watcher};
  auto& yes = StartMachine({"--join", *account_->Npub(), "--join-every-ms", "300"});
  auto& no = StartMachine({"--join", account_->PublicKey(), "--join-every-ms", "300", "--pair-hostile",
                           "device-mismatch"});
  auto& skipped = StartMachine(
      {"--join", account_->PublicKey(), "--join-every-ms", "300", "--key", skipped_id->SecretKeyHex()});
  ASSERT_EQ(skipped.agent.pubkey(), skipped_pk);
  // Let every machine ask several times.
  for (auto* m : {&yes, &no, &skipped}) EXPECT_TRUE(m->WaitLines("join: request sent", 4));
  std::vector<enroll::PendingApproval> got;
  {
    std::lock_guard lk(mu);
    got = reported;
    EXPECT_EQ(asked.count(skipped.agent.pubkey()), 1u);
    EXPECT_EQ(asked.count(yes.agent.pubkey()), 1u);
  }
  std::set<std::string> keys;
  for (const auto& a : got) keys.insert(a.DevicePK());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(keys, (std::set<std::string>{yes.agent.pubkey(), no.agent.pubkey()}));
  EXPECT_NE(Log().find("client: ignoring pair.hello with a mismatched device key"), std::string::npos);

  auto pick = [&](const std::string& pk) {
    for (const auto& a : got) {
      if (a.DevicePK() == pk) return a;
    }
    return enroll::PendingApproval{};
  };
  auto approved = enroll::ApproveApproval(*session_, ctx_, "test desk", pick(yes.agent.pubkey()));
  ASSERT_FALSE(approved.err) << approved.err.Text();
  EXPECT_TRUE(approved.peer.skip_sas);
  EXPECT_EQ(approved.peer.role, "agent");
  EXPECT_EQ(approved.peer.name, "pair-host");
  EXPECT_EQ(approved.peer.proto_version, 1);
  EXPECT_TRUE(yes.WaitFor("agent join accepted skip_sas=true"));
  ASSERT_FALSE(enroll::RejectApproval(*session_, ctx_, "test desk", pick(no.agent.pubkey())));
  EXPECT_TRUE(no.WaitFor("agent join refused"));

  // Approval does not wait for an acknowledgement: a machine that is not
  // even running is stored at once.
  enroll::PendingApproval ghost;
  const std::string ghost_pk = NewId()->PublicKey();
  ghost.Hello.device_pk = Upper(ghost_pk);
  ghost.Hello.hostname = "ghost";
  auto stored = enroll::ApproveApproval(*session_, ctx_, "test desk", ghost);
  ASSERT_FALSE(stored.err) << stored.err.Text();

  std::set<std::string> stored_keys;
  for (const auto& p : Peers()) {
    stored_keys.insert(p.peer_pubkey);
    EXPECT_TRUE(p.skip_sas);
    EXPECT_EQ(p.role, "agent");
  }
  EXPECT_EQ(stored_keys, (std::set<std::string>{yes.agent.pubkey(), ghost_pk}));

  enroll::PendingApproval empty;
  EXPECT_TRUE(IsProto(enroll::ApproveApproval(*session_, ctx_, "d", empty).err, proto::kEBadRequest, "approval has no device key"));
  EXPECT_TRUE(IsProto(enroll::RejectApproval(*session_, ctx_, "d", empty), proto::kEBadRequest, "approval has no device key"));
}

}  // namespace
