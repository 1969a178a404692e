// What one slow relay costs the operator.
//
// The pool publishes every event to all public relays at once and returns
// when each has answered (or its 10 s publish limit has passed), so the
// slowest relay's OK sets the pace of every publish: the exec.run request,
// and the last acknowledgement, which the run waits for before it returns
// (the others go out beside the output). Here
// three local relays and the agent simulator run as child processes; the
// agent and the client's pool use all three. The argument is the OK delay of
// the third relay (relay.mjs --ok-delay): 0 is three fast relays, 2000 one
// relay that acknowledges two seconds late while storing and delivering at
// once. The fast variant runs first; the slow one reports its wall time per
// operation against it as ratio_vs_fast, with the goal of at most 1.2x in
// its label and on stderr.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

constexpr double kGoalRatio = 1.2;
constexpr std::int64_t kOutputBytes = 2'000'000;

std::shared_ptr<base::Logger> QuietLogger() {
  return std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {});
}

// Three relays (the last one with the given OK delay), one agent on all of
// them and a started session whose pool has all three.
struct Trio {
  std::string error;
  testsupport::TempDir sandbox{"tindrell-bench"};
  std::array<testsupport::Relay, 3> relays;
  testsupport::Agent agent;
  nostr::IdentityPtr account = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
  std::shared_ptr<nostr::Transport> tr;
  std::shared_ptr<client::Session> session;

  explicit Trio(int ok_delay_ms) {
    if (auto missing = testsupport::MissingNodePeers({"relay", "agent"}); !missing.empty()) {
      error = missing;
      return;
    }
    if (sandbox.path().empty()) {
      error = "cannot create a sandbox directory";
      return;
    }
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < relays.size(); ++i) {
      std::vector<std::string> extra;
      if (i + 1 == relays.size()) extra = {"--ok-delay", std::to_string(ok_delay_ms)};
      if (!relays[i].Start(0, extra)) {
        error = "relay did not start: " + relays[i].Output();
        return;
      }
      urls.push_back(relays[i].url());
    }
    if (!agent.Start(urls, sandbox.str(), {"--allow", account->PublicKey()})) {
      error = "agent did not start: " + agent.Output();
      return;
    }
    auto t = nostr::NewPoolTransport(urls, "", false, QuietLogger());
    if (!t.ok()) {
      error = t.error().Text();
      return;
    }
    tr = *t;
    session = *client::Session::NewSession(account, tr, nullptr, QuietLogger(), nullptr, 0s);
    if (base::Error e = session->Start(Context::Background())) {
      error = e.Text();
      return;
    }
    // A publish only waits for the relays connected at that moment: a slow
    // relay still connecting would make the slow variant look fast.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (tr->Connected() < static_cast<int>(relays.size()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    if (tr->Connected() < static_cast<int>(relays.size())) {
      error = "the pool did not connect to all three relays";
      return;
    }
    // The agent subscribes on its own schedule; one answered ping says it
    // is listening before anything is timed.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
    auto rtt = session->Ping(ctx, agent.pubkey());
    cancel();
    if (!rtt.ok()) error = "warm-up ping: " + rtt.error().Text();
  }
  ~Trio() {
    if (tr) tr->Close();
    agent.Stop();
    for (auto& r : relays) r.Stop();
  }

  static Trio& Get(int ok_delay_ms) {
    static std::map<int, std::unique_ptr<Trio>> all;
    auto& slot = all[ok_delay_ms];
    if (!slot) slot = std::make_unique<Trio>(ok_delay_ms);
    return *slot;
  }
};

// Seconds per operation of each benchmark's fast variant, for the ratio.
std::map<std::string, double>& FastFigures() {
  static std::map<std::string, double> m;
  return m;
}

void Report(benchmark::State& state, const std::string& name, double seconds_per_op) {
  const int delay = static_cast<int>(state.range(0));
  if (delay == 0) {
    FastFigures()[name] = seconds_per_op;
    return;
  }
  auto fast = FastFigures().find(name);
  if (fast == FastFigures().end() || fast->second <= 0) {
    state.SetLabel("no fast figure in this run to compare with (run " + name + "/0 first)");
    return;
  }
  const double ratio = seconds_per_op / fast->second;
  state.counters["ratio_vs_fast"] = ratio;
  char line[256];
  std::snprintf(line, sizeof line, "slow/fast %.2fx (%.0f ms vs %.0f ms), goal <= %.1fx: %s", ratio,
                seconds_per_op * 1e3, fast->second * 1e3, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
  state.SetLabel(line);
  std::fprintf(stderr, "%s/%d: %s\n", name.c_str(), delay, line);
}

void BM_SlowRelayRunTrue(benchmark::State& state) {
  auto& trio = Trio::Get(static_cast<int>(state.range(0)));
  if (!trio.error.empty()) return state.SkipWithError(trio.error.c_str());
  client::RunOptions o;
  o.Shell = proto::kShellSh;
  o.Command = "true";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
    auto out = trio.session->Run(ctx, trio.agent.pubkey(), o);
    cancel();
    if (out.err) return state.SkipWithError(out.err.Text().c_str());
    if (out.result.exit_code != 0) return state.SkipWithError("true did not exit with 0");
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  Report(state, "BM_SlowRelayRunTrue", spent.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SlowRelayRunTrue)
    ->Arg(0)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_SlowRelayOutput2MB(benchmark::State& state) {
  auto& trio = Trio::Get(static_cast<int>(state.range(0)));
  if (!trio.error.empty()) return state.SkipWithError(trio.error.c_str());
  std::int64_t got = 0;
  client::RunOptions o;
  o.Shell = proto::kShellSh;
  o.Command = "head -c " + std::to_string(kOutputBytes) + " /dev/zero | tr '\\0' a";
  o.Stdout = [&got](std::string_view s) { got += static_cast<std::int64_t>(s.size()); };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    got = 0;
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300s);
    auto out = trio.session->Run(ctx, trio.agent.pubkey(), o);
    cancel();
    if (out.err) return state.SkipWithError(out.err.Text().c_str());
    if (out.result.exit_code != 0) return state.SkipWithError("the output command did not exit with 0");
    if (got != kOutputBytes) {
      return state.SkipWithError(("received " + std::to_string(got) + " of " + std::to_string(kOutputBytes) +
                                  " output bytes")
                                     .c_str());
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kOutputBytes);
  Report(state, "BM_SlowRelayOutput2MB", spent.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SlowRelayOutput2MB)->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
