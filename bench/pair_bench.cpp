// Time from the start of Session::Pair to its first beacon being published:
// building the beacon, sealing it and mining 18 bits of proof of work, which
// dominates. Compare with BM_Mine18 in wrap_bench.cpp (mining alone).
//
// By default the beacon goes to an in-process transport that only records
// it. With TINDRELL_BENCH_RELAY=ws://... the session talks to that relay
// through the real pool and the time runs until the relay has accepted the
// beacon (its OK).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "enroll/enroller.hpp"
#include "enroll/pair.hpp"
#include "client/session.hpp"
#include "nostr/identity.hpp"
#include "nostr/pool.hpp"

namespace {

using namespace tindrell;
using base::Context;

// Forwards to an inner transport (or swallows, when there is none) and
// reports when a publication has been accepted.
class Recording : public nostr::Transport {
 public:
  explicit Recording(std::shared_ptr<nostr::Transport> inner) : inner_(std::move(inner)) {}
  base::Error Start(const Context& ctx) override { return inner_ ? inner_->Start(ctx) : base::Error(); }
  base::Error Publish(const Context& ctx, const nostr::Event& ev) override {
    base::Error e = inner_ ? inner_->Publish(ctx, ev) : base::Error();
    if (!e) {
      std::lock_guard lk(mu_);
      if (first_) first_->set_value(std::chrono::steady_clock::now());
      first_.reset();
    }
    return e;
  }
  base::Result<nostr::TransportSubscription> Subscribe(const Context& ctx, const nostr::Filter& f) override {
    if (inner_) return inner_->Subscribe(ctx, f);
    return nostr::TransportSubscription{std::make_shared<base::Channel<nostr::Event>>(1), [] {}};
  }
  std::vector<nostr::RelayHealth> Health() const override { return inner_ ? inner_->Health() : std::vector<nostr::RelayHealth>{}; }
  int Connected() const override { return inner_ ? inner_->Connected() : 1; }
  void Close() override {
    if (inner_) inner_->Close();
  }

  std::future<std::chrono::steady_clock::time_point> NextPublish() {
    std::lock_guard lk(mu_);
    first_.emplace();
    return first_->get_future();
  }

 private:
  std::shared_ptr<nostr::Transport> inner_;
  std::mutex mu_;
  std::optional<std::promise<std::chrono::steady_clock::time_point>> first_;
};

void BM_PairFirstBeacon(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  auto id = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
  std::shared_ptr<nostr::Transport> inner;
  if (const char* url = std::getenv("TINDRELL_BENCH_RELAY"); url && *url) {
    auto pool = nostr::NewPoolTransport({url}, "", true, nullptr);
    if (!pool.ok()) {
      state.SkipWithError(pool.error().Text().c_str());
      return;
    }
    inner = *pool;
  }
  auto tr = std::make_shared<Recording>(inner);
  auto session = client::Session::NewSession(id, tr, nullptr, nullptr, nullptr, {});
  auto [life, stop_life] = base::WithCancel(Context::Background());
  if (!session.ok() || (*session)->Start(life)) {
    state.SkipWithError("session did not start");
    stop_life();
    return;
  }
  for (auto _ : state) {
    auto enroller = *enroll::ClientEnroller::NewClientEnroller(id->PublicKey(), "bench");
    enroll::PairOptions opts;
    opts.AutoConfirm = true;
    opts.PowBits = bits;
    auto first = tr->NextPublish();
    auto [ctx, cancel] = base::WithCancel(life);
    const auto start = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return enroll::Pair(**session, ctx, enroller, opts); });
    const auto published = first.get();
    cancel();
    run.get();
    state.SetIterationTime(std::chrono::duration<double>(published - start).count());
  }
  stop_life();
  tr->Close();
  (*session)->WaitStopped();
}
BENCHMARK(BM_PairFirstBeacon)->Arg(18)->Iterations(24)->UseManualTime()->Unit(benchmark::kMillisecond);
// Without proof of work: what sealing and publishing cost on their own.
BENCHMARK(BM_PairFirstBeacon)->Arg(1)->Iterations(24)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
