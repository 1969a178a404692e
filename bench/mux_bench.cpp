// Throughput of the stream multiplexer over the in-memory message pipe, with
// the pipe's drain wait in place as over a real data channel: one stream, and
// sixteen streams sharing the connection. Also counts heap allocations while
// data flows (allocs_per_frame), which should stay at about zero: frames are
// built in the reused write buffer and parsed in place.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "mux/mux.hpp"
#include "mux/pipe.hpp"

namespace {
std::atomic<std::uint64_t> gAllocs{0};
}  // namespace

// Counting every allocation of the benchmark process; cheap enough not to
// disturb the other benchmarks in this executable.
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC sees the delete expressions of this file inlined into these and takes
// the free() for a mismatch with the new expression, though operator new
// above allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tindrell;

constexpr std::size_t kBytesPerIteration = 64u << 20;

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;
};

void BM_MuxThroughput(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t perStream = kBytesPerIteration / streams;

  auto [a, b] = mux::NewMessagePipe();
  auto sink = std::make_shared<Sink>();
  std::vector<std::thread> readers;
  std::mutex readersMu;
  auto accepted = std::make_shared<base::Channel<std::shared_ptr<mux::Stream>>>(64);
  auto client = mux::StreamMux::New(std::make_shared<mux::msgStream>(a), mux::StreamMux::Role::Offering, nullptr,
                                    a->Drain());
  auto agent = mux::StreamMux::New(
      std::make_shared<mux::msgStream>(b), mux::StreamMux::Role::Answering,
      [accepted](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) { accepted->TrySend(std::move(st)); },
      b->Drain());
  client->Start();
  agent->Start();

  std::vector<std::shared_ptr<mux::Stream>> outgoing;
  for (int i = 0; i < streams; i++) {
    auto st = client->OpenStream(mux::kindForward, {});
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    outgoing.push_back(*st);
    auto in = accepted->Recv(base::Context());
    if (!in.ok()) {
      state.SkipWithError("no stream at the other end");
      return;
    }
    readers.emplace_back([st = *in, sink] {
      std::vector<std::uint8_t> buf(mux::kCopyBufferSize);
      for (;;) {
        mux::IoResult r = st->Read(base::Context(), buf.data(), buf.size());
        if (r.err) return;
        std::lock_guard lk(sink->mu);
        sink->received += r.n;
        sink->cv.notify_all();
      }
    });
  }

  std::atomic<bool> stop{false};
  std::barrier phase(streams + 1);
  std::vector<std::thread> writers;
  const std::vector<std::uint8_t> block(mux::maxFramePayload, 0x42);
  for (int i = 0; i < streams; i++) {
    writers.emplace_back([&, st = outgoing[i]] {
      for (;;) {
        phase.arrive_and_wait();
        if (stop.load()) return;
        for (std::size_t sent = 0; sent < perStream; sent += block.size()) {
          if (st->Write(base::Context(), block.data(), block.size()).err) break;
        }
        phase.arrive_and_wait();
      }
    });
  }

  std::uint64_t expected = 0;
  const std::uint64_t allocsBefore = gAllocs.load();
  for (auto _ : state) {
    expected += perStream * streams;
    phase.arrive_and_wait();  // go
    phase.arrive_and_wait();  // all written
    std::unique_lock lk(sink->mu);
    sink->cv.wait(lk, [&] { return sink->received >= expected; });
  }
  const std::uint64_t allocs = gAllocs.load() - allocsBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(expected / mux::maxFramePayload);

  stop = true;
  phase.arrive_and_wait();
  for (auto& t : writers) t.join();
  for (auto& st : outgoing) st->Close();
  client->Close();
  agent->Close();
  for (auto& t : readers) t.join();
}

BENCHMARK(BM_MuxThroughput)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
