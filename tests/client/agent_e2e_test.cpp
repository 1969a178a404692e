// The session end to end: a real relay (Node) between the session and the
// agent simulator, so that every envelope is sealed, published, stored,
// delivered and opened the way it is in the field. Fault switches of the
// simulator stand in for lossy relays; the simulator's --verbose log on
// stderr is how the tests see what actually reached the agent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "base/hex.hpp"
#include "client/session.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/pool.hpp"
#include "nostr/wrap.hpp"
#include "proto/errors.hpp"
#include "support/process.hpp"
#include "support/session.hpp"
#include "support/tempdir.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

constexpr auto kRequestInterval = 1500ms;  // above 1 s: the agent drops a copy with an unchanged ts

nostr::IdentityPtr NewId() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

std::shared_ptr<base::Logger> StderrLogger() {
  return std::make_shared<base::Logger>(base::Level::Info,
                                        [](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
}

// Lines of `log` holding every one of `parts`.
int CountLines(const std::string& log, std::initializer_list<std::string_view> parts) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// About 2 MB of output in two streams, and the same bytes computed here.
constexpr const char* kGenerator =
    "awk 'BEGIN { for (i = 0; i < 150000; i++) print \"out \" i }'; "
    "awk 'BEGIN { for (i = 0; i < 150000; i += 4) print \"err \" i }' >&2";
std::pair<std::string, std::string> GeneratorOutput() {
  std::string out, err;
  for (int i = 0; i < 150000; ++i) {
    out += "out " + std::to_string(i) + "\n";
    if (i % 4 == 0) err += "err " + std::to_string(i) + "\n";
  }
  return {out, err};
}

std::string SeqOutput(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// A gift wrap built layer by layer, so that a test can make the rumor name
// an author other than the seal's signer, or encrypt for one key while
// addressing the wrap to another.
nostr::Event HandWrap(const nostr::Identity& signer, const std::string& claimed_author,
                      const std::string& encrypt_for, const std::string& address_to, int kind,
                      const std::string& content, std::int64_t created) {
  const auto to = *base::HexDecode(encrypt_for);
  nostr::Event rumor;
  rumor.pubkey = claimed_author;
  rumor.created_at = created;
  rumor.kind = kind;
  rumor.content = content;
  rumor.id = nostr::ComputeID(rumor);

  nostr::Event seal;
  seal.created_at = created;
  seal.kind = nostr::kKindSeal;
  seal.content = *crypto::Nip44Encrypt(rumor.ToJSON(), *crypto::Nip44ConversationKey(signer.Secret(), to));
  EXPECT_FALSE(nostr::Sign(seal, signer.Secret()));

  const auto one_time = *crypto::SecretKey::Generate();
  nostr::Event wrap;
  wrap.created_at = created;
  wrap.kind = nostr::kKindGiftWrap;
  wrap.tags = {{"p", address_to}};
  wrap.content = *crypto::Nip44Encrypt(seal.ToJSON(), *crypto::Nip44ConversationKey(one_time, to));
  EXPECT_FALSE(nostr::Sign(wrap, one_time));
  return wrap;
}

client::SessionTimings FastTimings() {
  client::SessionTimings t;
  t.ack_tick = 250ms;
  t.repair = 10s;
  t.grace = 3s;
  return t;
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"relay", "agent"}) {
      if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) FAIL() << missing;
    }
    ASSERT_FALSE(sandbox_.path().empty());
    ASSERT_TRUE(relay_.Start()) << relay_.Output();
    account_ = NewId();
  }

  void TearDown() override {
    for (auto& c : cancels_) c();
    ctx_cancel_();
    if (tr_) tr_->Close();
    if (session_) session_->WaitStopped();
    agent_.Stop();
    relay_.Stop();
    if (HasFailure()) {
      // The whole agent log goes to a file: a lossy run logs thousands of lines.
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      const fs::path keep = fs::temp_directory_path() / (std::string("tindrell-e2e-") + info->name() + "-agent.log");
      std::ofstream(keep) << agent_.Output();
      std::fprintf(stderr, "agent log kept in %s\n", keep.string().c_str());
    }
    if (saved_log_) base::SetLog(saved_log_);
  }

  // The agent with `flags`, and a started session talking to it. The
  // session logs through base::Log() (which a test may have replaced); the
  // pool keeps its own logger.
  void StartPeers(const std::vector<std::string>& flags, client::SessionTimings t = FastTimings(),
                  client::Duration request_interval = kRequestInterval) {
    std::vector<std::string> all = {"--verbose", "--hostname", "e2e-host", "--allow", account_->PublicKey()};
    all.insert(all.end(), flags.begin(), flags.end());
    ASSERT_TRUE(agent_.Start({relay_.url()}, sandbox_.path().string(), all)) << agent_.Output();
    agent_pk_ = agent_.pubkey();
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    ctx_cancel_ = cancel;
    auto s = testsupport::StartRelaySession(ctx_, relay_.url(), account_, request_interval, StderrLogger(), t);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    tr_ = s->transport;
    session_ = s->session;
  }

  Context Within(std::chrono::seconds limit) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, limit);
    cancels_.push_back(cancel);
    return ctx;
  }

  // Waits until the agent's log holds a line with every one of `parts`.
  bool AgentLogged(std::initializer_list<std::string_view> parts, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (CountLines(agent_.Output(), parts) > 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  struct Captured {
    std::string out, err;
    client::Session::RunOutcome outcome;
  };
  Captured RunShell(const std::string& command, const Context& ctx) {
    Captured c;
    client::RunOptions o;
    o.Shell = proto::kShellSh;
    o.Command = command;
    o.Stdout = [&c](std::string_view d) { c.out += d; };
    o.Stderr = [&c](std::string_view d) { c.err += d; };
    c.outcome = session_->Run(ctx, agent_pk_, o);
    return c;
  }

  TempDir sandbox_;
  testsupport::Relay relay_;
  testsupport::Agent agent_;
  std::string agent_pk_;
  nostr::IdentityPtr account_;
  std::shared_ptr<nostr::Transport> tr_;
  std::shared_ptr<client::Session> session_;
  Context ctx_;
  base::CancelFunc ctx_cancel_;
  std::vector<base::CancelFunc> cancels_;
  std::shared_ptr<base::Logger> saved_log_;
};

// ---- requests ---------------------------------------------------------------

TEST_F(AgentE2E, EveryRequestTypeIsAnsweredAndDecoded) {
  StartPeers({});
  const Context ctx = Within(30s);

  auto rtt = session_->Ping(ctx, agent_pk_);
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
  EXPECT_GT(rtt->count(), 0);

  auto hello = session_->Hello(ctx, agent_pk_, "0.1.0-e2e");
  ASSERT_TRUE(hello.ok()) << hello.error().Text();
  EXPECT_EQ(hello->proto, 1);
  EXPECT_EQ(hello->hostname, "e2e-host");
  const std::set<std::string> caps(hello->capabilities.begin(), hello->capabilities.end());
  for (const char* c : {"sys.info", "fs.read", "fs.write", "svc.control", "agent.config", "exec.sh"}) {
    EXPECT_TRUE(caps.count(c)) << c;
  }

  auto info = session_->Info(ctx, agent_pk_);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->hostname, "e2e-host");
  EXPECT_FALSE(info->os.empty());
  ASSERT_EQ(info->relays.size(), 1u);
  EXPECT_TRUE(info->relays[0].Connected);

  // Binary content, so that base64 on both sides is exercised.
  const std::string content = std::string("written over the relay\n\0\x01\xfe\xff", 28) + std::string(3000, 'z');
  auto w = session_->FsWrite(ctx, agent_pk_, "notes.bin", base::ToBytes(content), "0640", true, false);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->bytes_written, static_cast<std::int64_t>(content.size()));
  {
    std::ifstream f(sandbox_.path() / "notes.bin", std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(on_disk == content) << "file content differs, " << on_disk.size() << " bytes";
  }

  auto st = session_->FsStat(ctx, agent_pk_, "notes.bin");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(st->exists);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(st->mode, "-rw-r-----");
  auto none = session_->FsStat(ctx, agent_pk_, "absent.txt");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(none->exists);

  auto rd = session_->ReadFile(ctx, agent_pk_, "notes.bin", 20, 100);
  ASSERT_TRUE(rd.ok()) << rd.error().Text();
  EXPECT_EQ(std::string(rd->data.begin(), rd->data.end()), content.substr(20, 100));
  EXPECT_EQ(rd->size, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(rd->truncated);

  auto svcs = session_->Services(ctx, agent_pk_, "SSH");
  ASSERT_TRUE(svcs.ok()) << svcs.error().Text();
  ASSERT_EQ(svcs->services.size(), 1u);
  EXPECT_EQ(svcs->services[0].name, "sshd");
  EXPECT_EQ(svcs->services[0].status, "running");
  auto ctl = session_->ServiceControl(ctx, agent_pk_, "nginx", "start");
  ASSERT_TRUE(ctl.ok()) << ctl.error().Text();
  EXPECT_EQ(ctl->name, "nginx");
  EXPECT_EQ(ctl->status, "running");

  auto cfg = session_->AgentConfig(ctx, agent_pk_, {{"update.auto", false}, {"log.level", nullptr}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_TRUE(cfg->contains("update.auto"));
  EXPECT_EQ(cfg->at("update.auto"), boost::json::value(false));
  EXPECT_EQ(cfg->at("update.channel"), boost::json::value("stable"));
  EXPECT_FALSE(cfg->contains("log.level"));
  auto unchanged = session_->AgentConfig(ctx, agent_pk_, {});
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().Text();
  EXPECT_EQ(*unchanged, *cfg);
}

TEST_F(AgentE2E, AgentErrorAnswerIsTheProtocolError) {
  StartPeers({"--error-code", "E_DENIED", "--error-type", "svc.control"});
  const Context ctx = Within(20s);
  auto ctl = session_->ServiceControl(ctx, agent_pk_, "sshd", "restart");
  ASSERT_FALSE(ctl.ok());
  EXPECT_TRUE(ctl.error().Is(proto::AsError(proto::kEDenied))) << ctl.error().Text();
  EXPECT_FALSE(ctl.error().Is(proto::AsError(proto::kEInternal)));
  EXPECT_NE(ctl.error().Text().find("svc.control refused"), std::string::npos) << ctl.error().Text();
  // Other request types are still served.
  EXPECT_TRUE(session_->Services(ctx, agent_pk_, "").ok());
}

TEST_F(AgentE2E, LostAnswerIsRecoveredByResendingTheSameRequest) {
  // With seed 9 the fault generator drops the first sys.pong and lets the
  // second through.
  StartPeers({"--drop", "0.5", "--fault-type", "sys.pong", "--seed", "9"});
  auto rtt = session_->Ping(Within(20s), agent_pk_);
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();

  const std::string log = agent_.Output();
  EXPECT_EQ(CountLines(log, {"fault: dropped", "type=sys.pong"}), 1);
  const std::regex received(R"(msg=received type=sys\.ping id=([0-9A-Z]{26}))");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), received); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1].str());
  }
  ASSERT_EQ(ids.size(), 2u) << "the request should have reached the agent twice";
  EXPECT_EQ(ids[0], ids[1]);
}

// ---- remote execution -------------------------------------------------------

TEST_F(AgentE2E, RunOutputIsByteExactOverALossyNetwork) {
  // Chunks of the largest size keep the relay traffic (and the run time) down;
  // the protocol's own intervals apply.
  StartPeers({"--drop", "0.2", "--duplicate", "0.2", "--reorder", "0.2", "--seed", "1", "--chunk-bytes", "24000"},
             client::SessionTimings{});
  const auto [want_out, want_err] = GeneratorOutput();
  auto got = RunShell(kGenerator, Within(120s));
  ASSERT_FALSE(got.outcome.err) << got.outcome.err.Text();
  EXPECT_EQ(got.outcome.result.exit_code, 0);
  EXPECT_EQ(got.outcome.result.stdout_bytes, static_cast<std::int64_t>(want_out.size()));
  EXPECT_EQ(got.out.size(), want_out.size());
  EXPECT_TRUE(got.out == want_out) << "stdout differs";
  EXPECT_EQ(got.err.size(), want_err.size());
  EXPECT_TRUE(got.err == want_err) << "stderr differs";

  // The network really was lossy for this run.
  const std::string log = agent_.Output();
  EXPECT_GT(CountLines(log, {"fault: dropped", "type=stream"}), 0);
  EXPECT_GT(CountLines(log, {"fault: duplicated", "type=stream"}), 0);
  EXPECT_GT(CountLines(log, {"fault: held back", "type=stream"}), 0);
  // Gaps were repaired at the client's request, not only after the result.
  EXPECT_GT(CountLines(log, {"resending chunks", "ack shows a gap"}), 0);
}

TEST_F(AgentE2E, RunRepairsWithChunksThatArriveLate) {
  // Chunk 2 comes 800 ms after the result, inside the 5 s repair window.
  auto t = FastTimings();
  t.repair = 5s;
  StartPeers({"--chunk-bytes", "1000", "--withhold", "2", "--withhold-ms", "800"}, t);
  auto got = RunShell("seq 1 6000", Within(60s));
  ASSERT_FALSE(got.outcome.err) << got.outcome.err.Text();
  EXPECT_TRUE(got.out == SeqOutput(6000)) << "stdout differs, " << got.out.size() << " bytes";
  EXPECT_TRUE(AgentLogged({"fault: releasing withheld chunks"}));
}

TEST_F(AgentE2E, RunReportsOutputThatStaysIncomplete) {
  auto t = FastTimings();
  t.repair = 1s;
  StartPeers({"--chunk-bytes", "1000", "--withhold", "2", "--withhold-ms", "-1"}, t);
  auto got = RunShell("seq 1 6000", Within(60s));
  ASSERT_TRUE(got.outcome.err);
  EXPECT_TRUE(got.outcome.err.Is(proto::AsError(proto::kEInternal))) << got.outcome.err.Text();
  std::smatch m;
  const std::string text = got.outcome.err.Text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(incomplete output: received (\d+) of (\d+) stream chunks)")))
      << text;
  const int have = std::stoi(m[1]), want = std::stoi(m[2]);
  EXPECT_GT(want, 3);
  EXPECT_EQ(have, want - 1);
  // The result still comes back, and what arrived before the gap was written.
  EXPECT_EQ(got.outcome.result.exit_code, 0);
  const std::string full = SeqOutput(6000);
  EXPECT_FALSE(got.out.empty());
  EXPECT_LT(got.out.size(), full.size());
  EXPECT_EQ(full.compare(0, got.out.size(), got.out), 0) << "written output is not a prefix of the command's";
}

TEST_F(AgentE2E, CancelSendsOneExecCancel) {
  StartPeers({});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [this, ctx = ctx] { return RunShell("echo started; sleep 30", ctx); });
  ASSERT_TRUE(AgentLogged({"exec start"}));
  ASSERT_TRUE(AgentLogged({"msg=sent", "type=stream"}));
  cancel();
  auto got = run.get();
  // The agent stops the command and its result arrives within the grace
  // period, so the run ends normally with the signal.
  ASSERT_FALSE(got.outcome.err) << got.outcome.err.Text();
  EXPECT_EQ(got.out, "started\n");
  ASSERT_TRUE(got.outcome.result.signal.has_value());
  EXPECT_EQ(*got.outcome.result.signal, "SIGTERM");

  // A round trip published after everything the run sent: once it is
  // answered, any further exec.cancel would have reached the agent.
  ASSERT_TRUE(session_->Ping(Within(10s), agent_pk_).ok());
  EXPECT_EQ(CountLines(agent_.Output(), {"msg=received", "type=exec.cancel"}), 1);
}

// ---- hostile input ----------------------------------------------------------

TEST_F(AgentE2E, ForgedAnswerIsBoundToItsSealSignerAndRefused) {
  // The real answer is held back 1.5 s so that the forgery arrives first.
  StartPeers({"--delay", "1", "--delay-ms", "1500", "--fault-type", "sys.info.ok"});
  const auto intruder = NewId();
  const Context ctx = Within(20s);
  auto routed = session_->listen([](const client::Inbound&) { return true; });

  auto req = *proto::NewEnvelope(proto::kTypeSysInfo, proto::SysInfo{});
  auto answer = std::async(std::launch::async, [&, req] { return session_->call(ctx, agent_pk_, req); });

  proto::SysInfoOK fake;
  fake.hostname = "forged";
  auto forged = *proto::NewEnvelope(proto::kTypeSysInfoOK, fake);
  forged.RID = req.ID;
  // The rumor claims to come from the agent; only the intruder signed it.
  const auto wrap = HandWrap(*intruder, agent_pk_, account_->PublicKey(), account_->PublicKey(),
                             *proto::KindOf(forged.Type), *proto::MarshalEnvelope(forged), forged.TS);
  base::Error pub = tr_->Publish(ctx, wrap);
  ASSERT_FALSE(pub) << pub.Text();

  std::optional<client::Inbound> seen;
  while (!seen) {
    auto in = routed->RecvFor(ctx, 10s);
    ASSERT_TRUE(in) << "the forged envelope was never routed";
    if (in->env.ID == forged.ID) seen = std::move(in);
  }
  EXPECT_EQ(seen->author, intruder->PublicKey());

  auto got = answer.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  proto::SysInfoOK info;
  ASSERT_FALSE(got->DecodeBody(info));
  EXPECT_EQ(info.hostname, "e2e-host");
  routed.Stop();
}

TEST_F(AgentE2E, JunkWrapsAreDroppedWithoutALogRecord) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto capture = std::make_shared<base::Logger>(base::Level::Debug, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  saved_log_ = base::Log();
  base::SetLog(capture);
  StartPeers({});
  const Context ctx = Within(20s);
  const auto peer = NewId();
  const auto other = NewId();
  const std::string me = account_->PublicKey();
  auto routed = session_->listen([this](const client::Inbound& in) { return !client::SameKey(in.author, agent_pk_); });
  const std::size_t mark = [&] {
    std::lock_guard lk(mu);
    return lines.size();
  }();

  auto pong = [] {
    auto env = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{"n"});
    env.RID = proto::NewID();
    return env;
  };
  auto sealed = [&](const proto::Envelope& env) {
    return *nostr::WrapPoW(Context::Background(), peer, me, 0, env, 0, base::FromUnixSeconds(env.TS));
  };
  std::vector<nostr::Event> junk;
  auto stale = pong();
  stale.TS -= 600;
  junk.push_back(sealed(stale));
  // Sealed for another key but addressed to us.
  auto foreign = pong();
  junk.push_back(HandWrap(*peer, peer->PublicKey(), other->PublicKey(), me, 20101, *proto::MarshalEnvelope(foreign),
                          foreign.TS));
  // Opens, but the rumor is no envelope.
  junk.push_back(HandWrap(*peer, peer->PublicKey(), me, me, 20101, "good morning", foreign.TS));
  // Not NIP-44 at all.
  nostr::Event garbage;
  garbage.created_at = foreign.TS;
  garbage.kind = nostr::kKindGiftWrap;
  garbage.tags = {{"p", me}};
  garbage.content = "this is not a sealed payload";
  ASSERT_FALSE(nostr::Sign(garbage, *crypto::SecretKey::Generate()));
  junk.push_back(garbage);
  for (const auto& ev : junk) {
    base::Error e = tr_->Publish(ctx, ev);
    ASSERT_FALSE(e) << e.Text();
  }
  // Then a good envelope in two different wraps, as two relays or a
  // re-sending peer would deliver it.
  const auto good = pong();
  ASSERT_FALSE(tr_->Publish(ctx, sealed(good)));
  ASSERT_FALSE(tr_->Publish(ctx, sealed(good)));

  auto first = routed->RecvFor(ctx, 10s);
  ASSERT_TRUE(first) << "the good envelope was never routed";
  EXPECT_EQ(first->env.ID, good.ID);
  // A round trip published after all of the above has been through the
  // same receive path when it returns.
  ASSERT_TRUE(session_->Ping(ctx, agent_pk_).ok());
  auto extra = routed->RecvFor(ctx, 300ms);
  EXPECT_FALSE(extra.has_value()) << "routed " << extra->env.ID << " " << extra->env.Type;

  std::lock_guard lk(mu);
  std::string logged;
  for (std::size_t i = mark; i < lines.size(); ++i) logged += lines[i];
  EXPECT_TRUE(logged.empty()) << logged;
  routed.Stop();
}

}  // namespace
