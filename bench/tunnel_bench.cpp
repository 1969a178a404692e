// What a tunnel costs against the alternatives a user knows, all on the
// loopback interface:
//
//  - BM_TunnelRaw/<path>: the bare data channel, 16 KiB messages, both ends
//    in this process. Nothing bounds what it has in flight, so on loopback
//    SCTP keeps megabytes outstanding, and the consistency check Debian's
//    build of the stack runs on every send and acknowledgement, whose cost
//    grows with what is outstanding, sets its pace: read it as that cost,
//    not as a ceiling for the multiplexed path, whose stream windows bound
//    what is in flight;
//  - BM_TunnelForward/<path>: the same channel carrying our multiplexer with a
//    TCP forward at both ends (application -> listener -> stream -> agent end
//    -> TCP sink), the way a forwarded connection travels;
//    path 0 is the direct (host) path, path 1 goes through a local coturn
//    (both ends keep only relayed candidates);
//  - BM_RTCMuxChannel/<streams>: the multiplexer over the same host-path
//    channel without the sockets, one stream and four;
//  - BM_RTCOfferAnswerToOpen: two fresh peer connections in this process to
//    an open channel with its multiplexer (offer, answer, ICE, DTLS, SCTP);
//  - BM_SSHLocalForward: the same bytes through `ssh -L` to a local OpenSSH
//    server, the everyday way to tunnel a port;
//  - BM_DialRTCToMux: tunnel::DialRTC against the Node relay and the agent
//    simulator, from the call to a running multiplexer; the median is the
//    figure to watch;
//  - BM_TunnelAtADistance/<one-way ms>/<loss per mille>: a relayed tunnel
//    with the delay proxy between the client's end and coturn: the round
//    trip its multiplexer's ping measures, and the bare channel beside one
//    multiplexed stream at that distance;
//  - BM_CurlThroughForwardAndSocks: one run, side by side on the host path,
//    the bare channel, then curl fetching the same file from a local web
//    server directly, through a forward and through the SOCKS5 proxy; the
//    counters give each in MiB/s and the tunnel ones as a ratio to the bare
//    channel measured in that same run.
//
// Throughput benchmarks move 32 MiB per iteration over one connection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "sdp.hpp"
#include "base/channel.hpp"
#include "client/session.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"
#include "nostr/pool.hpp"
#include "rtc/peerconn.hpp"
#include "support/coturn.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/tcp.hpp"
#include "support/tempdir.hpp"
#include "tunnel/socks5.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/rtcsession.hpp"
#include "tunnel/shell.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

constexpr std::size_t kMessage = 16384;
constexpr std::size_t kBytesPerIteration = 32u << 20;
constexpr const char* kTurnUser = "bench";
constexpr const char* kTurnPass = "bench-turn-pass";

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;
  void add(std::uint64_t n) {
    std::lock_guard lk(mu);
    received += n;
    cv.notify_all();
  }
  bool waitFor(std::uint64_t n, std::chrono::seconds limit = 120s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return received >= n; });
  }
};

// Counts every byte sent to it, over any number of connections.
class TCPSink {
 public:
  TCPSink() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln.ok()) return;
    ln_ = *ln;
    loop_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(ctx_);
        if (!c.ok()) return;
        conns_.emplace_back([this, conn = *c] {
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto r = conn->Read(ctx_, buf.data(), buf.size());
            counter.add(r.n);
            if (r.err) break;
          }
          conn->Close();
        });
      }
    });
  }
  ~TCPSink() {
    cancel_();
    if (ln_) ln_->Close();
    if (loop_.joinable()) loop_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t Port() const { return ln_ ? ln_->Port() : 0; }
  Counter counter;

 private:
  std::pair<Context, base::CancelFunc> made_ = base::WithCancel(Context::Background());
  Context ctx_ = made_.first;
  base::CancelFunc cancel_ = made_.second;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread loop_;
  std::vector<std::thread> conns_;
};

// Writes 32 MiB per iteration into 127.0.0.1:port and waits until the sink
// has them all.
void PushThrough(benchmark::State& state, std::uint16_t port, TCPSink& sink) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300s);
  std::shared_ptr<net::TCPConn> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    auto c = net::DialTCP(ctx, "127.0.0.1", port);
    if (c.ok()) conn = *c;
    else std::this_thread::sleep_for(50ms);
  }
  if (!conn) {
    state.SkipWithError("cannot connect to the local end");
    return;
  }
  const std::vector<std::uint8_t> block(64 * 1024, 0x42);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kBytesPerIteration; sent += block.size()) {
      if (auto r = conn->Write(ctx, block.data(), block.size()); r.err) {
        state.SkipWithError(r.err.Text().c_str());
        return;
      }
    }
    expected += kBytesPerIteration;
    if (!sink.counter.waitFor(expected)) {
      state.SkipWithError("the bytes did not all arrive");
      return;
    }
  }
  conn->Close();
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}

// One coturn for every relayed benchmark, started on first use.
testsupport::Coturn* Turn(std::string* why) {
  static testsupport::Coturn turn;
  static std::string error = [] {
    if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) return missing;
    return turn.Start(kTurnUser, kTurnPass) ? std::string() : "turnserver did not start:\n" + turn.Output();
  }();
  *why = error;
  return error.empty() ? &turn : nullptr;
}


struct Pair {
  std::shared_ptr<rtc::PeerConn> offerer, answerer;
  ~Pair() {
    if (offerer) offerer->Close();
    if (answerer) answerer->Close();
  }
};

// Offerer and answerer in this process over loopback; relayed: through the
// local coturn, neither end told of the other's direct candidates (coturn
// relays from 127.0.0.2, so a direct check cannot reach a relayed port).
// `offererTURN`, when given, is the TURN address the offerer uses instead
// of coturn's own (the delay proxy in front of it).
base::Error Connect(Pair& p, bool relayed, bool raw, mux::StreamHandler onStream, const Context& ctx,
                    const std::string& offererTURN = "") {
  setenv(rtc::loopbackOnlyEnv, "1", 1);
  rtc::Config cfg;
  cfg.STUN = std::vector<std::string>{};
  cfg.RawChannel = raw;
  std::string turnURL;
  if (relayed) {
    std::string why;
    auto* turn = Turn(&why);
    if (!turn) return base::Error::New(why);
    turnURL = turn->URL();
    cfg.TURN = {{{offererTURN.empty() ? turnURL : offererTURN}, kTurnUser, kTurnPass}};
  }
  auto o = rtc::PeerConn::New(cfg, true);
  if (!o.ok()) return o.error();
  p.offerer = *o;
  cfg.OnStream = std::move(onStream);
  if (relayed) cfg.TURN = {{{turnURL}, kTurnUser, kTurnPass}};
  auto a = rtc::PeerConn::New(cfg, false);
  if (!a.ok()) return a.error();
  p.answerer = *a;
  auto offer = p.offerer->CreateOffer(ctx);
  if (!offer.ok()) return offer.error();
  auto answer = p.answerer->AcceptOffer(ctx, relayed ? tindrell::bench::RelayedCandidatesOnly(*offer) : *offer);
  if (!answer.ok()) return answer.error();
  return p.offerer->SetAnswer(relayed ? tindrell::bench::RelayedCandidatesOnly(*answer) : *answer);
}

// A thread that counts every byte the bare channel delivers until it ends.
std::thread CountReceived(const Context& ctx, std::shared_ptr<mux::MessageTransport> t, Counter& counter) {
  return std::thread([ctx, t = std::move(t), &counter] {
    std::vector<std::uint8_t> buf(mux::kReadBufferSize);
    for (;;) {
      mux::IoResult r = t->Recv(ctx, buf.data(), buf.size());
      if (r.err) return;
      counter.add(r.n);
    }
  });
}

// 32 MiB in 16 KiB messages on the bare channel, waiting until the reader
// has counted them all; `expected` grows by what was sent.
base::Error SendRaw(const Context& ctx, rtc::RawChannel& out, Counter& counter, std::uint64_t& expected) {
  static const std::vector<std::uint8_t> block(kMessage, 0x42);
  std::stop_source never;
  for (std::size_t sent = 0; sent < kBytesPerIteration; sent += block.size()) {
    if (base::Error e = out.drain(ctx, never.get_token())) return e;
    if (base::Error e = out.transport->Send(block.data(), block.size())) return e;
  }
  expected += kBytesPerIteration;
  if (!counter.waitFor(expected)) return base::Error::New("the bytes did not all arrive");
  return {};
}

const char* PathName(std::int64_t path) { return path == 0 ? "host" : "relay"; }

void BM_TunnelRaw(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Pair p;
  if (base::Error err = Connect(p, relayed, true, nullptr, ctx)) {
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
  state.SetLabel(std::string(PathName(state.range(0))) + " pair=" + p.offerer->SelectedCandidatePair());
  Counter counter;
  std::thread reader = CountReceived(ctx, in->transport, counter);
  std::uint64_t expected = 0;
  base::Error failure;
  for (auto _ : state) {
    if ((failure = SendRaw(ctx, *out, counter, expected))) break;
  }
  cancel();
  reader.join();
  if (failure) {
    state.SkipWithError(failure.Text().c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_TunnelRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TunnelForward(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  TCPSink sink;
  // The agent's end: every stream goes to the sink.
  auto onStream = [port = sink.Port()](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
    auto conn = net::DialTCP(ctx, "127.0.0.1", port);
    cancel();
    if (!conn.ok()) {
      st->Close();
      return;
    }
    net::spliceReporting(*conn, st, nullptr);
  };
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Pair p;
  if (base::Error err = Connect(p, relayed, false, onStream, ctx)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto [octx, ocancel] = base::WithTimeout(ctx, 30s);
  auto mux = p.offerer->Mux(octx);
  auto agentMux = p.answerer->Mux(octx);
  if (!mux.ok() || !agentMux.ok()) {
    state.SkipWithError("the data channel did not open");
    return;
  }
  state.SetLabel(std::string(PathName(state.range(0))) + " pair=" + p.offerer->SelectedCandidatePair());
  // The client's end as the application has it: a tunnel with one declared
  // forward and its local listener.
  auto tunnel = std::make_shared<tunnel::RTCSession>(nullptr, "", "bench", p.offerer, *mux,
                                                     std::vector<proto::Forward>{{1, "127.0.0.1", sink.Port()}});
  const std::uint16_t port = testsupport::FreeLoopbackPort();
  if (port == 0) {
    state.SkipWithError("no free loopback port");
    return;
  }
  std::thread server([&, ctx = ctx] {
    (void)tunnel->Forward(ctx, "127.0.0.1:" + std::to_string(port), "127.0.0.1", sink.Port());
  });
  PushThrough(state, port, sink);
  cancel();
  server.join();
  tunnel->Close();
}
BENCHMARK(BM_TunnelForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The multiplexer over the host-path channel with no sockets around it (one
// stream, and four): its own cost beside BM_TunnelRaw/0.
void BM_RTCMuxChannel(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t perStream = kBytesPerIteration / static_cast<std::size_t>(streams);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto accepted = std::make_shared<base::Channel<std::shared_ptr<mux::Stream>>>(64);
  Pair p;
  if (base::Error err = Connect(
          p, false, false,
          [accepted](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) { accepted->TrySend(std::move(st)); },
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
  std::vector<std::shared_ptr<mux::Stream>> outgoing;
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; i++) {
    auto st = (*client)->OpenStream(mux::kindForward, {});
    auto got = st.ok() ? accepted->Recv(octx) : base::Result<std::shared_ptr<mux::Stream>>(st.error());
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    outgoing.push_back(*st);
    readers.emplace_back([&, in = *got] {
      std::vector<std::uint8_t> buf(mux::kCopyBufferSize);
      for (;;) {
        mux::IoResult r = in->Read(ctx, buf.data(), buf.size());
        if (r.err) return;
        counter.add(r.n);
      }
    });
  }

  std::atomic<bool> stop{false};
  std::barrier phase(static_cast<std::ptrdiff_t>(outgoing.size()) + 1);
  std::vector<std::thread> writers;
  const std::vector<std::uint8_t> block(kMessage, 0x42);
  for (auto& st : outgoing) {
    writers.emplace_back([&, st] {
      for (;;) {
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
  if (outgoing.size() == static_cast<std::size_t>(streams)) {
    for (auto _ : state) {
      expected += perStream * static_cast<std::size_t>(streams);
      phase.arrive_and_wait();  // go
      phase.arrive_and_wait();  // all written
      (void)counter.waitFor(expected);
    }
  }
  stop = true;
  phase.arrive_and_wait();
  for (auto& t : writers) t.join();
  cancel();
  (*client)->Close();
  for (auto& t : readers) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_RTCMuxChannel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tunnel at a distance: both ends relay-only through the local coturn,
// the offerer (the client's end) reaching it through the delay proxy
// (tests/delayproxy), which holds every datagram range(0) ms each way and
// drops range(1) per mille of them in each direction. One run measures, side
// by side: the round trip as the multiplexer's ping sees it (median of 10),
// then 32 MiB downloaded (answerer to offerer) on the bare channel and on
// one multiplexed stream, in Mbit/s, and the stream's share of the bare rate.
struct DistanceRun {
  std::chrono::nanoseconds rtt{};
  double bareMbps = 0, streamMbps = 0;
};

base::Result<DistanceRun> MeasureAtADistance(int delayMs, int lossPermille) {
  std::string why;
  auto* turn = Turn(&why);
  if (!turn) return base::Error::New(why);
  testsupport::ChildProcess proxy;
  char loss[16];
  std::snprintf(loss, sizeof loss, "%.4f", lossPermille / 1000.0);
  if (!proxy.Start({"node", testsupport::SourceDir().string() + "/tests/delayproxy/delayproxy.mjs", "--target",
                    "127.0.0.1:" + std::to_string(turn->port()), "--delay-ms", std::to_string(delayMs), "--loss",
                    loss, "--max-seconds", "900"})) {
    return base::Error::New("the delay proxy did not start");
  }
  auto at = proxy.WaitFor(R"(delayproxy listening (127\.0\.0\.1:[0-9]+))", 20s);
  if (!at) return base::Error::New("the delay proxy did not start: " + proxy.Output());
  const std::string viaProxy = "turn:" + *at + "?transport=udp";
  DistanceRun run;
  constexpr std::uint64_t kBytes = 32ull << 20;
  auto mbps = [&](std::chrono::steady_clock::duration d) {
    return static_cast<double>(kBytes) * 8 / 1e6 / std::chrono::duration<double>(d).count();
  };

  {  // the bare channel
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 600s);
    Pair p;
    if (base::Error e = Connect(p, true, true, nullptr, ctx, viaProxy)) return e;
    auto in = p.offerer->Channel(ctx);
    auto out = p.answerer->Channel(ctx);
    if (!in.ok() || !out.ok()) return base::Error::New("the bare channel did not open");
    Counter counter;
    std::thread reader = CountReceived(ctx, in->transport, counter);
    std::uint64_t expected = 0;
    const auto start = std::chrono::steady_clock::now();
    base::Error failure = SendRaw(ctx, *out, counter, expected);
    run.bareMbps = mbps(std::chrono::steady_clock::now() - start);
    cancel();
    reader.join();
    if (failure) return failure;
  }

  {  // one multiplexed stream
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 600s);
    auto accepted = std::make_shared<base::Channel<std::shared_ptr<mux::Stream>>>(1);
    Pair p;
    if (base::Error e = Connect(
            p, true, false,
            [accepted](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) { accepted->TrySend(std::move(st)); },
            ctx, viaProxy)) {
      return e;
    }
    auto client = p.offerer->Mux(ctx);
    auto agent = p.answerer->Mux(ctx);
    if (!client.ok() || !agent.ok()) return base::Error::New("the data channel did not open");
    std::vector<std::chrono::nanoseconds> rtts;
    for (int i = 0; i < 10; ++i) {
      auto r = (*client)->Ping(ctx);
      if (!r.ok()) return r.error();
      rtts.push_back(*r);
    }
    std::sort(rtts.begin(), rtts.end());
    run.rtt = rtts[rtts.size() / 2];
    auto st = (*client)->OpenStream(mux::kindForward, {});
    if (!st.ok()) return st.error();
    auto far = accepted->Recv(ctx);
    if (!far.ok()) return far.error();
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&, w = *far] {
      const std::vector<std::uint8_t> block(kMessage, 0x42);
      for (std::uint64_t sent = 0; sent < kBytes; sent += block.size()) {
        if (w->Write(ctx, block.data(), block.size()).err) return;
      }
    });
    std::vector<std::uint8_t> buf(mux::kCopyBufferSize);
    std::uint64_t got = 0;
    while (got < kBytes) {
      mux::IoResult r = (*st)->Read(ctx, buf.data(), buf.size());
      got += r.n;
      if (r.err) break;
    }
    run.streamMbps = mbps(std::chrono::steady_clock::now() - start);
    cancel();
    writer.join();
    (*client)->Close();
    if (got < kBytes) return base::Error::New("the stream ended early");
  }
  return run;
}

void BM_TunnelAtADistance(benchmark::State& state) {
  DistanceRun sum;
  for (auto _ : state) {
    auto r = MeasureAtADistance(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
    sum.rtt += r->rtt;
    sum.bareMbps += r->bareMbps;
    sum.streamMbps += r->streamMbps;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtt_ms"] = std::chrono::duration<double, std::milli>(sum.rtt).count() / n;
  state.counters["bare_Mbps"] = sum.bareMbps / n;
  state.counters["stream_Mbps"] = sum.streamMbps / n;
  state.counters["stream_ratio"] = sum.streamMbps / sum.bareMbps;
  std::string label = "one way " + std::to_string(state.range(0)) + " ms, loss " + std::to_string(state.range(1)) +
                      " per mille each way";
  // The goal set for a 50 ms round trip without loss; a stream's window of
  // 262,144 bytes bounds it to about 42 Mbit/s at that distance.
  if (state.range(0) == 25 && state.range(1) == 0) {
    label += std::string("; goal: one stream >= 100 Mbit/s: ") + (sum.streamMbps / n >= 100 ? "met" : "NOT met");
  }
  state.SetLabel(label);
}
BENCHMARK(BM_TunnelAtADistance)
    ->Args({0, 0})
    ->Args({12, 0})
    ->Args({25, 0})
    ->Args({50, 0})
    ->Args({25, 5})
    ->Args({25, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// From nothing to a running multiplexer at both ends: two peer connections,
// offer with gathering complete, answer, ICE, DTLS, SCTP, channel open.
void BM_RTCOfferAnswerToOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    Pair p;
    base::Error err = Connect(p, false, false, nullptr, ctx);
    base::Result<std::shared_ptr<mux::StreamMux>> mux = err ? err : p.offerer->Mux(ctx);
    const auto end = std::chrono::steady_clock::now();
    if (!mux.ok()) {
      state.SkipWithError(mux.error().Text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_RTCOfferAnswerToOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// An sshd of our own on a spare port, and `ssh -N -L` in front of it.
void BM_SSHLocalForward(benchmark::State& state) {
  testsupport::Sshd sshd;
  if (const auto started = sshd.Start(); !started.ok) {
    state.SkipWithError(started.why.c_str());
    return;
  }
  const std::uint16_t localPort = testsupport::FreeLoopbackPort();
  TCPSink sink;
  testsupport::ChildProcess client;
  if (!client.Start({"ssh", "-F", "/dev/null", "-N", "-p", std::to_string(sshd.port()), "-i",
                     sshd.userKey().string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                     "-L", "127.0.0.1:" + std::to_string(localPort) + ":127.0.0.1:" + std::to_string(sink.Port()),
                     sshd.user() + "@127.0.0.1"})) {
    state.SkipWithError("ssh did not start");
    return;
  }
  PushThrough(state, localPort, sink);
  client.Stop();
}
BENCHMARK(BM_SSHLocalForward)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// tunnel::DialRTC from the call to the multiplexer, through the Node relay
// and the agent simulator (its libwebrtc answers), loopback-only.
void BM_DialRTCToMux(benchmark::State& state) {
  struct Peers {
    std::string error;
    std::string sandbox;
    testsupport::Relay relay;
    testsupport::Agent agent;
    nostr::IdentityPtr account = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
    std::shared_ptr<nostr::Transport> tr;
    std::shared_ptr<client::Session> session;
    std::pair<Context, base::CancelFunc> life = base::WithCancel(Context::Background());
    Peers() {
      setenv(rtc::loopbackOnlyEnv, "1", 1);
      for (const char* folder : {"relay", "agent"}) {
        if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) {
          error = missing;
          return;
        }
      }
      std::string tmpl = (fs::temp_directory_path() / "tindrell-dial-bench-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        error = "no temporary directory";
        return;
      }
      sandbox = tmpl;
      if (!relay.Start()) {
        error = "relay: " + relay.Output();
        return;
      }
      if (!agent.Start({relay.url()}, sandbox, {"--rtc-loopback-only", "--allow", account->PublicKey()})) {
        error = "agent: " + agent.Output();
        return;
      }
      auto quiet = std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {});
      auto t = nostr::NewPoolTransport({relay.url()}, "", false, quiet);
      if (!t.ok()) {
        error = t.error().Text();
        return;
      }
      tr = *t;
      auto s = client::Session::NewSession(account, tr, nullptr, quiet, nullptr, base::Duration{});
      if (!s.ok()) {
        error = s.error().Text();
        return;
      }
      session = *s;
      // Start's context is the receive workers' life: the whole run.
      if (base::Error e = session->Start(life.first)) error = e.Text();
    }
    ~Peers() {
      life.second();
      if (tr) tr->Close();
      if (session) session->WaitStopped();
      agent.Stop();
      relay.Stop();
      std::error_code ec;
      if (!sandbox.empty()) fs::remove_all(sandbox, ec);
    }
  };
  static Peers peers;
  if (!peers.error.empty()) {
    state.SkipWithError(peers.error.c_str());
    return;
  }
  tunnel::RTCDialConfig cfg;
  cfg.STUN = std::vector<std::string>{};
  cfg.ICETTL = 20;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    auto t = tunnel::DialRTC(peers.session, ctx, peers.agent.pubkey(), cfg);
    const auto end = std::chrono::steady_clock::now();
    if (!t.ok()) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (*t)->Close();
  }
}
BENCHMARK(BM_DialRTCToMux)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// curl's download of the whole file at `url`, extra options first; the
// seconds it took, or an error.
base::Result<double> CurlSeconds(const std::vector<std::string>& options, const std::string& url,
                                 std::uint64_t size) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w",
                                   "fetched %{size_download}\n"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  testsupport::ChildProcess curl;
  const auto start = std::chrono::steady_clock::now();
  if (!curl.Start(argv)) return base::Error::New("curl did not start");
  auto got = curl.WaitFor("^fetched ([0-9]+)$", 130s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got || std::stoull(*got) != size) return base::Error::New("curl: " + curl.Output());
  return seconds;
}

void BM_CurlThroughForwardAndSocks(benchmark::State& state) {
  if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("needs Debian's python3 and curl");
    return;
  }
  testsupport::TempDir www;
  {
    std::vector<char> blob(kBytesPerIteration);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + (i >> 12));
    std::FILE* f = std::fopen((www.path() / "blob.bin").c_str(), "wb");
    if (!f || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size()) {
      state.SkipWithError("cannot write the file to serve");
      if (f) std::fclose(f);
      return;
    }
    std::fclose(f);
  }
  // Port 0: the server binds what the system gives it and names it.
  testsupport::ChildProcess web;
  std::optional<std::string> served;
  if (!web.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.str(),
                  "0"}) ||
      !(served = web.WaitFor("Serving HTTP on 127\\.0\\.0\\.1 port ([0-9]+)", 10s))) {
    state.SkipWithError(("the web server did not start: " + web.Output()).c_str());
    return;
  }
  const auto webPort = static_cast<std::uint16_t>(std::stoi(*served));
  auto [ctx, cancel] = base::WithCancel(Context::Background());

  // The bare channel, as BM_TunnelRaw/0.
  Pair raw;
  if (base::Error err = Connect(raw, false, true, nullptr, ctx)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  // The agent's end of the tunnel: forwards go to the web server, proxy
  // streams to the "host:port" they carry.
  auto onStream = [webPort](std::uint8_t kind, base::Bytes payload, std::shared_ptr<mux::Stream> st) {
    std::string host = "127.0.0.1";
    std::uint16_t port = webPort;
    if (kind == mux::kindProxyTCP) {
      const std::string target(payload.begin(), payload.end());
      const auto colon = target.rfind(':');
      host = target.substr(0, colon);
      port = static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1));
    }
    auto [dctx, dcancel] = base::WithTimeout(Context::Background(), 5s);
    auto conn = net::DialTCP(dctx, host, port);
    dcancel();
    if (!conn.ok()) {
      st->Close();
      return;
    }
    net::spliceReporting(*conn, st, nullptr);
  };
  Pair tunnelled;
  if (base::Error err = Connect(tunnelled, false, false, onStream, ctx)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto [octx, ocancel] = base::WithTimeout(ctx, 30s);
  auto out = raw.offerer->Channel(octx);
  auto in = raw.answerer->Channel(octx);
  auto mux = tunnelled.offerer->Mux(octx);
  auto agentMux = tunnelled.answerer->Mux(octx);
  if (!out.ok() || !in.ok() || !mux.ok() || !agentMux.ok()) {
    state.SkipWithError("a data channel did not open");
    return;
  }
  state.SetLabel("host pair=" + tunnelled.offerer->SelectedCandidatePair());
  Counter counter;
  std::thread reader = CountReceived(ctx, in->transport, counter);
  auto tunnel = std::make_shared<tunnel::RTCSession>(nullptr, "", "bench", tunnelled.offerer, *mux,
                                                     std::vector<proto::Forward>{{1, "127.0.0.1", webPort}});
  const std::uint16_t forwardPort = testsupport::FreeLoopbackPort(), socksPort = testsupport::FreeLoopbackPort();
  std::thread forward([&, ctx = ctx] {
    (void)tunnel->Forward(ctx, "127.0.0.1:" + std::to_string(forwardPort), "127.0.0.1", webPort);
  });
  std::thread socks([&, ctx = ctx] { (void)tunnel->Socks5(ctx, "127.0.0.1:" + std::to_string(socksPort)); });

  const std::string path = "/blob.bin";
  struct Way {
    const char* name;
    std::vector<std::string> options;
    std::string url;
    double seconds = 0;
  } ways[] = {
      {"curl_direct", {}, "http://127.0.0.1:" + std::to_string(webPort) + path},
      {"forward", {}, "http://127.0.0.1:" + std::to_string(forwardPort) + path},
      // The name is resolved at the machine's end, as a browser set to the
      // proxy would have it.
      {"socks5", {"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort)},
       "http://localhost:" + std::to_string(webPort) + path},
  };
  (void)testsupport::WaitAccepting(ctx, forwardPort);
  (void)testsupport::WaitAccepting(ctx, socksPort);
  double rawSeconds = 0;
  std::uint64_t expected = 0;
  std::string failure;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (base::Error e = SendRaw(ctx, *out, counter, expected)) {
      failure = "bare channel: " + e.Text();
      break;
    }
    rawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& w : ways) {
      auto took = CurlSeconds(w.options, w.url, kBytesPerIteration);
      if (!took.ok()) {
        failure = std::string(w.name) + ": " + took.error().Text();
        break;
      }
      w.seconds += *took;
    }
    if (!failure.empty()) break;
  }
  cancel();
  reader.join();
  forward.join();
  socks.join();
  tunnel->Close();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double mib = static_cast<double>(state.iterations()) * kBytesPerIteration / (1024.0 * 1024.0);
  const double rawRate = mib / rawSeconds;
  state.counters["raw_MiBps"] = rawRate;
  for (const auto& w : ways) {
    state.counters[std::string(w.name) + "_MiBps"] = mib / w.seconds;
    if (std::string_view(w.name) == "curl_direct") continue;
    state.counters[std::string(w.name) + "_vs_raw"] = mib / w.seconds / rawRate;
  }
}
BENCHMARK(BM_CurlThroughForwardAndSocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
