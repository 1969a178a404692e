// Session costs over the loopback relay and on the receive path.
//
// Round trips (sys.ping, exec.run of `true`) go through a real relay and the
// agent simulator, both Node child processes started here. The wall time
// ("Time") is the whole round trip; the CPU time ("CPU") is the CPU used by
// this process only (MeasureProcessCPUTime), that is by the client's own
// work on every thread: sealing the request, the pool's WebSocket writes and
// reads, opening the answer, the replay cache and routing. The relay and the
// agent run in other processes and are not counted, nor is time spent
// waiting. BM_SealRequest and BM_ReceiveOneThread break the client's part
// down into its two cryptographic halves.
//
// The receive path pushes prepared gift wraps through Unwrap, the freshness
// check, a replay cache and deliver: once on the benchmark thread alone, and
// once through the session's four receive workers pinned with it to one CPU.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "nostr/replay.hpp"
#include "nostr/wrap.hpp"
#include "support/relayloopback.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

nostr::IdentityPtr NewId() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

using testsupport::QuietLogger;

// One relay, one agent and one started session for all round-trip
// benchmarks, created on first use.
testsupport::RelayLoopback& Loopback() {
  static testsupport::RelayLoopback lb(std::vector<std::vector<std::string>>(1));
  return lb;
}

void BM_PingRoundTrip(benchmark::State& state) {
  auto& lb = Loopback();
  if (!lb.error.empty()) return state.SkipWithError(lb.error.c_str());
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 8s);
    auto rtt = lb.session->Ping(ctx, lb.agent.pubkey());
    cancel();
    if (!rtt.ok()) return state.SkipWithError(rtt.error().Text().c_str());
  }
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RunTrueRoundTrip(benchmark::State& state) {
  auto& lb = Loopback();
  if (!lb.error.empty()) return state.SkipWithError(lb.error.c_str());
  client::RunOptions o;
  o.Shell = proto::kShellSh;
  o.Command = "true";
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    auto out = lb.session->Run(ctx, lb.agent.pubkey(), o);
    cancel();
    if (out.err) return state.SkipWithError(out.err.Text().c_str());
  }
}
BENCHMARK(BM_RunTrueRoundTrip)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The sending half of the client's part of a ping: sealing the request.
void BM_SealRequest(benchmark::State& state) {
  const auto account = NewId();
  const auto agent = NewId();
  for (auto _ : state) {
    auto env = *proto::NewEnvelope(proto::kTypeSysPing, proto::SysPing{"0123456789abcdef"});
    auto w = nostr::WrapPoW(Context::Background(), account, agent->PublicKey(), 0, env, 0,
                            base::FromUnixSeconds(env.TS));
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_SealRequest)->Unit(benchmark::kMicrosecond);

// ---- receive path ----------------------------------------------------------

class FeedTransport : public nostr::Transport {
 public:
  base::Error Start(const Context&) override { return {}; }
  base::Error Publish(const Context&, const nostr::Event&) override { return {}; }
  base::Result<nostr::TransportSubscription> Subscribe(const Context&, const nostr::Filter&) override {
    return nostr::TransportSubscription{inbox, [] {}};
  }
  std::vector<nostr::RelayHealth> Health() const override { return {}; }
  int Connected() const override { return 1; }
  void Close() override { inbox->Close(); }
  std::shared_ptr<base::Channel<nostr::Event>> inbox = std::make_shared<base::Channel<nostr::Event>>(8192);
};

constexpr int kBatch = 1024;

// Answers from one agent to the account, each a distinct envelope.
struct Prepared {
  nostr::IdentityPtr account = NewId();
  nostr::IdentityPtr agent = NewId();
  std::vector<nostr::Event> wraps;
  Prepared() {
    for (int i = 0; i < kBatch; ++i) {
      auto env = *proto::NewEnvelope(proto::kTypeSysPong, proto::SysPong{"0123456789abcdef"});
      env.RID = proto::NewID();
      wraps.push_back(*nostr::WrapPoW(Context::Background(), agent, account->PublicKey(), 0, env, 0,
                                      base::FromUnixSeconds(env.TS)));
    }
  }
  static Prepared& Get() {
    static Prepared p;
    return p;
  }
};

void BM_ReceiveOneThread(benchmark::State& state) {
  auto& p = Prepared::Get();
  auto tr = std::make_shared<FeedTransport>();
  auto session = *client::Session::NewSession(p.account, tr, nullptr, QuietLogger(), nullptr, 0s);
  auto ch = session->listen([](const client::Inbound&) { return true; });
  std::unique_ptr<nostr::ReplayCache> dedup;
  std::int64_t routed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dedup = std::make_unique<nostr::ReplayCache>(16384, nostr::kSessionReplayTTL);
    state.ResumeTiming();
    for (const auto& ev : p.wraps) {
      auto v = nostr::Unwrap(p.account, ev);
      if (!v.ok()) return state.SkipWithError(v.error().Text().c_str());
      const auto now = base::SystemNow();
      if (!v->Fresh(now) || dedup->Seen(v->Envelope.ID)) continue;
      if (session->deliver(v->Envelope, v->Author, now)) ++routed;
      (void)ch->TryRecv();
    }
  }
  ch.Stop();
  if (routed != static_cast<std::int64_t>(state.iterations()) * kBatch) {
    state.SkipWithError("not every wrap was routed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_ReceiveOneThread)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same wraps through the session's own receive workers, with the
// benchmark thread and the workers confined to one CPU.
void BM_ReceiveWorkersOneCPU(benchmark::State& state) {
  auto& p = Prepared::Get();
  cpu_set_t saved, one;
  if (sched_getaffinity(0, sizeof saved, &saved) != 0) return state.SkipWithError("sched_getaffinity failed");
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  if (sched_setaffinity(0, sizeof one, &one) != 0) return state.SkipWithError("sched_setaffinity failed");
  struct Restore {
    cpu_set_t* set;
    ~Restore() { sched_setaffinity(0, sizeof *set, set); }
  } restore{&saved};
  const Context bg = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    // A new session per batch: its replay cache would otherwise drop the
    // prepared envelopes as repeats.
    auto tr = std::make_shared<FeedTransport>();
    auto session = *client::Session::NewSession(p.account, tr, nullptr, QuietLogger(), nullptr, 0s);
    auto [ctx, cancel] = base::WithCancel(bg);
    auto ch = session->listen([](const client::Inbound&) { return true; });
    if (base::Error e = session->Start(ctx)) return state.SkipWithError(e.Text().c_str());
    state.ResumeTiming();
    int got = 0;
    std::size_t sent = 0;
    while (got < kBatch) {
      while (sent < p.wraps.size() && tr->inbox->TrySend(p.wraps[sent])) ++sent;
      if (ch->RecvFor(bg, 5s)) {
        ++got;
      } else {
        break;
      }
    }
    state.PauseTiming();
    ch.Stop();
    cancel();
    session->WaitStopped();
    if (got != kBatch) return state.SkipWithError("not every wrap was routed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_ReceiveWorkersOneCPU)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
