// The WebRTC data channel on the loopback interface, both ends in this
// process: the bare channel with 16 KiB messages against the same channel
// carrying our multiplexer (one stream, and four), so the multiplexer's cost
// shows side by side with what the stack itself delivers; and the time from
// a fresh offerer to an open channel with its multiplexer (offer, answer,
// ICE, DTLS, SCTP), whose median is the figure to watch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "rtc/peerconn.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;

// Both sizes are powers of two, so a pass is a whole number of messages: 32 MiB / 16 KiB = 2048,
// or 512 for each of four streams. The byte totals awaited below depend on this even division.
constexpr std::size_t kMessage = 16384;
constexpr std::size_t kBytesPerIteration = 32u << 20;

// Owns both ends and closes whichever exist, since Connect can fail after making only the offerer.
struct Pair {
  std::shared_ptr<rtc::PeerConn> offerer, answerer;
  ~Pair() {
    if (offerer) offerer->Close();
    if (answerer) answerer->Close();
  }
};

// Connects an offerer and an answerer through the loopback interface.
base::Error Connect(Pair& p, bool raw, rtc::StreamHandler onStream, const base::Context& ctx) {
  // Set before either PeerConn is made. It changes the environment of the whole process and stays
  // set afterwards.
  setenv(rtc::loopbackOnlyEnv, "1", 1);
  rtc::Config cfg;
  cfg.STUN = std::vector<std::string>{};
  cfg.RawChannel = raw;
  auto o = rtc::PeerConn::New(cfg, true);
  if (!o.ok()) return o.error();
  p.offerer = *o;
  // The handler goes into the config only after the offerer has been made, so just the answering
  // end is given it.
  cfg.OnStream = std::move(onStream);
  auto a = rtc::PeerConn::New(cfg, false);
  if (!a.ok()) return a.error();
  p.answerer = *a;
  auto offer = p.offerer->CreateOffer(ctx);
  if (!offer.ok()) return offer.error();
  auto answer = p.answerer->AcceptOffer(ctx, *offer);
  if (!answer.ok()) return answer.error();
  // An empty error here means the answer was applied, not that the channel is open; callers wait
  // for that through Channel or Mux.
  return p.offerer->SetAnswer(*answer);
}

// A running total that is never reset, so waitFor takes cumulative targets: the second 32 MiB pass
// waits for 64 MiB.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;
  void add(std::uint64_t n) {
    std::lock_guard lk(mu);
    received += n;
    cv.notify_all();
  }
  void waitFor(std::uint64_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return received >= n; });
  }
};

void BM_RTCRawChannel(benchmark::State& state) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Pair p;
  if (base::Error err = Connect(p, true, nullptr, ctx)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto [octx, ocancel] = base::WithTimeout(ctx, 30s);
  auto out = p.offerer->Channel(octx);
  auto in = p.answerer->Channel(octx);
  if (!out.ok() || !in.ok()) {
    state.SkipWithError("the data channel did not open");
    return;
  }
  Counter counter;
  std::thread reader([&, t = in->transport] {
    std::vector<std::uint8_t> buf(rtc::kReadBufferSize);
    for (;;) {
      rtc::IoResult r = t->Recv(ctx, buf.data(), buf.size());
      if (r.err) return;
      counter.add(r.n);
    }
  });
  const std::vector<std::uint8_t> block(kMessage, 0x42);
  // Nobody requests a stop on this source; it only supplies the token that drain takes.
  std::stop_source never;
  std::uint64_t expected = 0;
  base::Error failure;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kBytesPerIteration && !failure; sent += block.size()) {
      // Waiting before each Send lets the channel pace the sender instead of leaving a whole pass
      // queued.
      if ((failure = out->drain(ctx, never.get_token()))) break;
      failure = out->transport->Send(block.data(), block.size());
    }
    // Leaves before waitFor, which would otherwise wait for bytes that were never sent.
    if (failure) break;
    expected += kBytesPerIteration;
    counter.waitFor(expected);
  }
  // The reader leaves its loop only when Recv reports an error, so the context is cancelled before
  // the join.
  cancel();
  reader.join();
  if (failure) {
    state.SkipWithError(failure.Text().c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}
// Wall time, because the receiving work runs on other threads and this one spends part of each
// pass waiting.
BENCHMARK(BM_RTCRawChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RTCMuxChannel(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t perStream = kBytesPerIteration / static_cast<std::size_t>(streams);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto accepted = std::make_shared<base::Channel<std::shared_ptr<rtc::Stream>>>(64);
  Pair p;
  if (base::Error err = Connect(
          p, false,
          [accepted](std::uint8_t, base::Bytes, std::shared_ptr<rtc::Stream> st) { accepted->TrySend(std::move(st)); },
          ctx)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto [octx, ocancel] = base::WithTimeout(ctx, 30s);
  auto client = p.offerer->Mux(octx);
  auto agent = p.answerer->Mux(octx);
  if (!client.ok() || !agent.ok()) {
    state.SkipWithError("the data channel did not open");
    return;
  }

  Counter counter;
  std::vector<std::shared_ptr<rtc::Stream>> outgoing;
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; i++) {
    auto st = (*client)->OpenStream(rtc::kindForward, {});
    // Streams are opened and accepted one at a time, which pairs each with its far end. A failed
    // open is carried into the same result, so one check covers both steps.
    auto got = st.ok() ? accepted->Recv(octx) : base::Result<std::shared_ptr<rtc::Stream>>(st.error());
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      // Break, not return: readers already started must still be joined below, as destroying a
      // joinable std::thread ends the process.
      break;
    }
    outgoing.push_back(*st);
    readers.emplace_back([&, in = *got] {
      std::vector<std::uint8_t> buf(rtc::kCopyBufferSize);
      for (;;) {
        rtc::IoResult r = in->Read(ctx, buf.data(), buf.size());
        if (r.err) return;
        counter.add(r.n);
      }
    });
  }

  std::atomic<bool> stop{false};
  // Sized by the streams actually opened, plus this thread, so shutdown also works after a partial
  // setup. Four streams give five parties.
  std::barrier phase(static_cast<std::ptrdiff_t>(outgoing.size()) + 1);
  std::vector<std::thread> writers;
  const std::vector<std::uint8_t> block(kMessage, 0x42);
  for (auto& st : outgoing) {
    writers.emplace_back([&, st] {
      for (;;) {
        // Each pass crosses the barrier twice, once to begin and once when written. The stop flag
        // is read only after the first crossing.
        phase.arrive_and_wait();
        if (stop.load()) return;
        for (std::size_t sent = 0; sent < perStream; sent += block.size()) {
          if (st->Write(ctx, block.data(), block.size()).err) break;
        }
        phase.arrive_and_wait();
      }
    });
  }

  std::uint64_t expected = 0;
  // With fewer streams than asked for, the measurement is skipped and control falls through to the
  // shutdown.
  if (outgoing.size() == static_cast<std::size_t>(streams)) {
    for (auto _ : state) {
      expected += perStream * static_cast<std::size_t>(streams);
      phase.arrive_and_wait();  // go
      phase.arrive_and_wait();  // all written
      // Written is not yet delivered, so the pass ends only when the readers have counted every
      // byte.
      counter.waitFor(expected);
    }
  }
  // Set before the crossing: the writers are parked at the first barrier, wake, see the flag and
  // return without arriving a second time.
  stop = true;
  phase.arrive_and_wait();
  for (auto& t : writers) t.join();
  cancel();
  (*client)->Close();
  for (auto& t : readers) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_RTCMuxChannel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// From nothing to a running multiplexer at both ends: two peer connections,
// offer with gathering complete, answer, ICE, DTLS, SCTP, channel open.
void BM_RTCOfferAnswerToOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    // Made inside the loop, so each pass starts from nothing. Its destructor runs after
    // SetIterationTime, which keeps closing out of the figure.
    Pair p;
    base::Error err = Connect(p, false, nullptr, ctx);
    // Holds either the connection error or the outcome of waiting for the offerer's multiplexer,
    // whose return stops the clock.
    base::Result<std::shared_ptr<rtc::StreamMux>> mux = err ? err : p.offerer->Mux(ctx);
    const auto end = std::chrono::steady_clock::now();
    if (!mux.ok()) {
      state.SkipWithError(mux.error().Text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
// One iteration per repetition makes each of the 15 set-ups its own sample, so the reported median
// is over single connections, not averages.
BENCHMARK(BM_RTCOfferAnswerToOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
