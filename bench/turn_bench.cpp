// Relay providers: minting against the local provider servers, cold (one
// HTTP request per call) and through the cache (goal: at most 1 ms), and a
// data channel relayed through coturn with credentials our coturn provider
// minted, against the direct path in the same run (counter relay_ratio).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "sdp.hpp"
#include "rtc/peerconn.hpp"
#include "support/coturn.hpp"
#include "turn/minter.hpp"
#include "turn/providers.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

// Three timed loops measure what relay credentials cost to obtain and what sending through a relay
// costs. The two mint benchmarks share one set of provider servers, started on first use. The
// third starts its own coturn, then in each iteration mints credentials and calls Push twice,
// without and with them, adding up the seconds from which its counters are computed. A setup or
// transfer failure ends that benchmark through SkipWithError, so the rest still run.
constexpr const char* kSecret = "bench-shared-secret";
constexpr std::size_t kMessage = 16384;
// 64 MiB is 67,108,864 bytes, exactly 4096 blocks of kMessage, so sender and reader stop at the
// same total.
constexpr std::size_t kBytesPerRun = 64u << 20;

turntest::Providers* Providers(std::string* why) {
  static turntest::Providers p;
  // Both statics are initialised once, so a failed start is remembered and reported to each
  // caller, not retried. p must come first because this initialiser uses it.
  static std::string error = p.Start("") ? std::string() : "provider servers did not start:\n" + p.Output();
  *why = error;
  return error.empty() ? &p : nullptr;
}

const turn::TurnConfig kCloudflare{"cloudflare", "8f2a", "", "", "", "", "", turntest::kCfToken};

void BM_TurnMintCold(benchmark::State& state) {
  std::string why;
  auto* p = Providers(&why);
  if (!p) return state.SkipWithError(why.c_str());
  const turn::TurnMinter m = p->Minter();
  for (auto _ : state) {
    auto got = m.Mint(Context::Background(), nullptr, kCloudflare);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(BM_TurnMintCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurnMintCached(benchmark::State& state) {
  std::string why;
  auto* p = Providers(&why);
  if (!p) return state.SkipWithError(why.c_str());
  turn::TurnCache cache(p->Minter());
  // Fills the cache outside the timed loop, so the one real mint is not measured.
  if (cache.Servers(Context::Background(), nullptr, kCloudflare).empty()) {
    return state.SkipWithError("the first mint failed");
  }
  for (auto _ : state) benchmark::DoNotOptimize(cache.Servers(Context::Background(), nullptr, kCloudflare).size());
}
BENCHMARK(BM_TurnMintCached)->Unit(benchmark::kMicrosecond);


// Seconds to push kBytesPerRun over a raw data channel between two peers in
// this process; through `turn` when it is non-empty.
base::Result<double> Push(const std::vector<rtc::TURNServer>& turn) {
  setenv(rtc::loopbackOnlyEnv, "1", 1);
  const bool relayed = !turn.empty();
  rtc::Config cfg;
  cfg.STUN = std::vector<std::string>{};
  cfg.RawChannel = true;
  cfg.TURN = turn;
  auto o = rtc::PeerConn::New(cfg, true);
  if (!o) return o.error();
  auto a = rtc::PeerConn::New(cfg, false);
  if (!a) return a.error();
  // Closes both peers on every return path below, including a failed handshake.
  struct closer {
    std::shared_ptr<rtc::PeerConn> x, y;
    ~closer() { x->Close(), y->Close(); }
  } close{*o, *a};
  // One deadline covers the handshake, the channel opening and the whole transfer.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 120s);
  auto offer = (*o)->CreateOffer(ctx);
  if (!offer) return offer.error();
  auto answer = (*a)->AcceptOffer(ctx, relayed ? tindrell::bench::RelayedCandidatesOnly(*offer) : *offer);
  if (!answer) return answer.error();
  if (base::Error e = (*o)->SetAnswer(relayed ? tindrell::bench::RelayedCandidatesOnly(*answer) : *answer)) return e;
  auto out = (*o)->Channel(ctx);
  auto in = (*a)->Channel(ctx);
  if (!out || !in) return base::Error::New("the data channel did not open");
  // Without this check, a run that connected directly would be counted as relayed.
  if (relayed && (*o)->SelectedCandidatePair().find("relay") == std::string::npos) {
    return base::Error::New("the channel did not take the relay: " + (*o)->SelectedCandidatePair());
  }
  std::atomic<std::uint64_t> got{0};
  // The thread holds got by reference and must be joined before Push returns, so the send loop
  // leaves by break, not return.
  std::thread reader([&got, ctx = ctx, t = in->transport] {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (got < kBytesPerRun) {
      auto r = t->Recv(ctx, buf.data(), buf.size());
      if (r.err) return;
      got += r.n;
    }
  });
  const std::vector<std::uint8_t> block(kMessage, 0x5a);
  // drain takes a stop token; nothing requests a stop here, so this token never ends its wait.
  std::stop_source never;
  const auto start = std::chrono::steady_clock::now();
  base::Error failure;
  for (std::size_t sent = 0; sent < kBytesPerRun && !failure; sent += block.size()) {
    if ((failure = out->drain(ctx, never.get_token()))) break;
    failure = out->transport->Send(block.data(), block.size());
  }
  // After a failed send the total can't be reached; cancelling ends the reader's Recv, which could
  // otherwise hold up join until the deadline.
  if (failure) cancel();
  reader.join();
  // Taken after join, so the time runs until the last bytes arrive, not until the last Send
  // returns.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cancel();
  if (failure) return failure;
  // The reader drops its own error, so a failed receive shows up here as a short count.
  if (got < kBytesPerRun) return base::Error::New("the bytes did not all arrive");
  return took;
}

void BM_TurnRelayedVsDirect(benchmark::State& state) {
  if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) return state.SkipWithError(missing.c_str());
  testsupport::Coturn coturn;
  if (!coturn.StartWithSecret(kSecret)) return state.SkipWithError(("turnserver did not start:\n" + coturn.Output()).c_str());
  const turn::TurnConfig cfg{"coturn", "", coturn.URL(), "", "", "", "", kSecret};
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    auto minted = turn::TurnMinter{}.Mint(Context::Background(), nullptr, cfg);
    if (!minted) return state.SkipWithError(minted.error().Text().c_str());
    auto d = Push({});
    auto r = Push(*minted);
    if (!d) return state.SkipWithError(("direct: " + d.error().Text()).c_str());
    if (!r) return state.SkipWithError(("relayed: " + r.error().Text()).c_str());
    direct += *d;
    relayed += *r;
  }
  const double mib = static_cast<double>(kBytesPerRun >> 20) * static_cast<double>(state.iterations());
  state.counters["direct_MiBps"] = mib / direct;
  state.counters["relay_MiBps"] = mib / relayed;
  // The volume cancels out: 2 s direct against 4 s relayed gives 0.5, meaning the relay reaches
  // half the direct throughput.
  state.counters["relay_ratio"] = direct / relayed;
}
// The reported time per iteration includes minting and both handshakes; only the counters isolate
// the transfers.
BENCHMARK(BM_TurnRelayedVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
