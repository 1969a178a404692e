// What slow relays cost the operator.
//
// The pool publishes every event to all public relays at once and returns
// at the first acceptance; the other relays' sends finish on their own. Here
// three local relays and the agent simulator run as child processes; the
// agent and the client's pool use all three. The argument is the OK delay
// of the second relay (relay.mjs --ok-delay): 0 is three healthy relays,
// 2000 one healthy relay, one that acknowledges two seconds late and one
// that never acknowledges (--no-ok), both storing and delivering at once;
// -2000 (the run of `true` only) no healthy relay: two acknowledge two
// seconds late and one never does, so no relay has confirmed the request
// when the agent's answer is there.
// The fast variant runs first; the slow one reports its wall time per
// operation against it as ratio_vs_fast, with the goal of at most 1.2x in
// its label and on stderr.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "support/relayloopback.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

constexpr double kGoalRatio = 1.2;
constexpr std::int64_t kOutputBytes = 2'000'000;

// Three relays, one agent on all of them and a started session whose pool
// has all three, one set per delay: with 0 three healthy relays; otherwise
// one healthy, one answering OK that many milliseconds late and one that
// never answers OK (the publication's time-out ends its send).
testsupport::RelayLoopback& Trio(int ok_delay_ms) {
  static std::map<int, std::unique_ptr<testsupport::RelayLoopback>> all;
  auto& slot = all[ok_delay_ms];
  if (!slot) {
    std::vector<std::vector<std::string>> options(3);
    if (ok_delay_ms > 0) options = {{}, {"--ok-delay", std::to_string(ok_delay_ms)}, {"--no-ok"}};
    if (ok_delay_ms < 0) {  // no healthy relay: the first two both late by that much
      const std::vector<std::string> late = {"--ok-delay", std::to_string(-ok_delay_ms)};
      options = {late, late, {"--no-ok"}};
    }
    slot = std::make_unique<testsupport::RelayLoopback>(options);
  }
  return *slot;
}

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
  auto& trio = Trio(static_cast<int>(state.range(0)));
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
    ->Arg(-2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_SlowRelayOutput2MB(benchmark::State& state) {
  auto& trio = Trio(static_cast<int>(state.range(0)));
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
