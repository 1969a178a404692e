// The peer connection on the WebRTC stack, both ends in this process (the
// Windows build runs these under Wine too).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "rtc/peerconn.hpp"
#include "rtc/peerconn_fixture.hpp"

namespace tindrell::rtc {
namespace {

using namespace std::chrono_literals;
using namespace peertest;

TEST(ICEServers, StunEntryThenOneEntryPerTurnServer) {
  const std::vector<TURNServer> three = {
      {{"turn:a.example:3478"}, "ua", "pa"},
      {{"turn:b.example:3478", "turns:b.example:5349"}, "ub", "pb"},
      {{"turn:c.example:3478?transport=tcp"}, "uc", "pc"},
  };
  struct Case {
    const char* name;
    // nullopt asks for the default servers, an empty list for none, and the two must give
    // different results.
    std::optional<std::vector<std::string>> stun;
    std::vector<TURNServer> turn;
    std::vector<ICEServer> want;
  };
  const ICEServer defaults{defaultSTUN, "", ""};
  const std::vector<Case> cases = {
      {"default STUN, no TURN", std::nullopt, {}, {defaults}},
      {"default STUN, three TURN", std::nullopt, three,
       {defaults,
        {{"turn:a.example:3478"}, "ua", "pa"},
        {{"turn:b.example:3478", "turns:b.example:5349"}, "ub", "pb"},
        {{"turn:c.example:3478?transport=tcp"}, "uc", "pc"}}},
      {"no STUN, one TURN", std::vector<std::string>{}, {three[0]}, {{{"turn:a.example:3478"}, "ua", "pa"}}},
      {"own STUN", std::vector<std::string>{"stun:127.0.0.1:3478"}, {}, {{{"stun:127.0.0.1:3478"}, "", ""}}},
      {"nothing", std::vector<std::string>{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(iceServers(c.stun, c.turn), c.want) << c.name;
  // The order matters too: the entry on port 19302 comes first, the one on 3478 second.
  ASSERT_EQ(defaultSTUN.size(), 2u);
  EXPECT_NE(defaultSTUN[0].find(":19302"), std::string::npos);
  EXPECT_NE(defaultSTUN[1].find(":3478"), std::string::npos);
}

TEST(PeerConn, LoopbackOnlyOfferCarriesOnlyLoopbackCandidates) {
  EnvVar loopback("1");
  auto pc = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto offer = (*pc)->CreateOffer(Guard());
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  EXPECT_NE(offer->find("webrtc-datachannel"), std::string::npos) << *offer;
  const auto addrs = CandidateAddresses(*offer);
  ASSERT_FALSE(addrs.empty()) << *offer;
  // One address from another interface is enough to fail, and the check above makes sure the loop
  // is not passing on an empty list.
  for (const auto& a : addrs) EXPECT_EQ(a, "127.0.0.1") << *offer;
  EXPECT_FALSE((*pc)->Close());
}

TEST(PeerConn, MuxWaitEndsWithTheContextBeforeTheChannelOpens) {
  auto pc = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait starts. No answer was ever set, so the channel cannot open and the
  // context is the one thing that can end Mux early.
  cancel();
  auto mux = (*pc)->Mux(ctx);
  ASSERT_FALSE(mux.ok());
  EXPECT_TRUE(mux.error().Is(base::kCanceled)) << mux.error().Text();
  EXPECT_EQ((*pc)->SelectedCandidatePair(), "");
}

TEST(PeerConn, BadDescriptionsFailWithTheirStep) {
  auto offerer = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(offerer.ok());
  base::Error err = (*offerer)->SetAnswer("not a session description");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The prefix names the step that failed, while the
  // rest of the text is left free to vary.
  EXPECT_EQ(err.Text().rfind("rtc: set remote answer: ", 0), 0u) << err.Text();

  auto answerer = PeerConn::NewAnswerer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(answerer.ok());
  auto answer = (*answerer)->AcceptOffer(Guard(), "v=0\r\n");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text().rfind("rtc: set remote offer: ", 0), 0u) << answer.error().Text();
}

TEST(PeerConn, BadIceServerFailsTheConnection) {
  // The http scheme is no ICE server URL, and the error has to come from creating the connection,
  // not from a later offer.
  auto pc = PeerConn::NewOfferer(std::vector<std::string>{"http://not-a-stun-url"}, {}, 0s, nullptr);
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Text().rfind("rtc: new peer connection: ", 0), 0u) << pc.error().Text();
}

TEST(PeerConn, ManyConcurrentStreamsAreByteExactBothWays) {
  EnvVar loopback("1");
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c, Echo));
  EXPECT_EQ(c.offerer->SelectedCandidatePair(), "host");

  constexpr int kStreams = 24;
  constexpr std::size_t kSize = 300 * 1024;
  // One slot per stream, sized before the threads start. Each thread writes only its own index,
  // and the results are read after the joins, so no lock is needed.
  std::vector<base::Bytes> got(kStreams);
  std::vector<base::Error> errs(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto ctx = Guard();
      auto st = c.omux->OpenStream(mux::kindForward, {});
      if (!st.ok()) {
        errs[i] = st.error();
        return;
      }
      std::shared_ptr<mux::Stream> s = *st;
      const base::Bytes data = RandomBytes(kSize, static_cast<std::uint32_t>(i));
      // Writing and reading must overlap. If the whole 300 KiB were written first, the echo would
      // pile up unread and could leave both directions waiting for credit.
      std::thread writer([&] {
        // Uneven writes, so frames of all sizes cross the channel.
        std::mt19937 rng(static_cast<std::uint32_t>(1000 + i));
        for (std::size_t off = 0; off < data.size();) {
          // Pieces are 1 to 40000 bytes long, and the last is cut to what remains.
          const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % 40000);
          if (s->Write(ctx, data.data() + off, n).err) return;
          off += n;
        }
        s->CloseWrite();
      });
      std::uint8_t buf[8192];
      for (;;) {
        mux::IoResult r = s->Read(ctx, buf, sizeof buf);
        // Bytes are kept before the error is looked at, so data returned together with the end of
        // stream still counts.
        got[i].insert(got[i].end(), buf, buf + r.n);
        if (r.err) {
          if (!r.err.Is(mux::kEOF)) errs[i] = r.err;
          break;
        }
      }
      // The writer uses data, ctx and s by reference, so it has to finish before this scope ends.
      writer.join();
      if (got[i] != data) errs[i] = base::Error::New("stream " + std::to_string(i) + ": echo differs");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(got[i].size(), kSize) << "stream " << i;
  }
}

TEST(PeerConn, StreamsOpenFromTheAnsweringEndToo) {
  EnvVar loopback("1");
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c, nullptr));
  // The offering end has no handler: its streams are registered and never
  // read, so only the open itself and the ids are checked here.
  auto st = c.amux->OpenStream(mux::kindShell, {});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Each end numbers its streams from its own series, the answerer from 2 and the offerer from 1,
  // so both can open a first stream without a clash.
  EXPECT_EQ((*st)->ID(), 2u);
  auto st2 = c.omux->OpenStream(mux::kindShell, {});
  ASSERT_TRUE(st2.ok()) << st2.error().Text();
  EXPECT_EQ((*st2)->ID(), 1u);
}

// One side ends the channel, by closing its multiplexer (which closes the
// data channel) or its whole peer connection: the other side's multiplexer
// ends and its streams read the end.
TEST(PeerConn, ClosingOneSideEndsTheOthersMultiplexer) {
  EnvVar loopback("1");
  for (const bool wholeConnection : {false, true}) {
    SCOPED_TRACE(wholeConnection ? "peer connection closed" : "multiplexer closed");
    std::shared_ptr<mux::Stream> remote;
    std::mutex mu;
    std::condition_variable cv;
    // Declared after remote, mu and cv, so it is destroyed first: the connections close while the
    // variables captured by the handler still exist.
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c, [&](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
      std::lock_guard lk(mu);
      remote = std::move(st);
      cv.notify_all();
    }));
    auto ctx = Guard();
    auto st = c.omux->OpenStream(mux::kindForward, {});
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Write(ctx, reinterpret_cast<const std::uint8_t*>("hi"), 2).err);
    {
      std::unique_lock lk(mu);
      // Closing earlier could end the channel before the stream reached the answerer, leaving
      // remote null.
      ASSERT_TRUE(cv.wait_for(lk, kHangGuard, [&] { return remote != nullptr; }));
    }

    if (wholeConnection) {
      ASSERT_FALSE(c.offerer->Close());
    } else {
      ASSERT_FALSE(c.omux->Close());
    }
    ASSERT_TRUE(c.amux->Done().WaitFor(kHangGuard)) << "the answering multiplexer did not end";

    std::uint8_t buf[16];
    mux::IoResult r = remote->Read(ctx, buf, sizeof buf);
    // The two bytes sent before the close must still be delivered; only the next read reports the
    // end.
    ASSERT_EQ(r.n, 2u);
    r = remote->Read(ctx, buf, sizeof buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(mux::kEOF)) << r.err.Text();
    // An ended multiplexer refuses new streams with kMuxClosed instead of handing out one that can
    // never work.
    auto late = c.amux->OpenStream(mux::kindForward, {});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().Is(mux::kMuxClosed));
    EXPECT_TRUE(c.omux->Done().WaitFor(kHangGuard));
  }
}

// Two connections in raw-channel mode joined on loopback, their channels
// open; both connections close with the pair.
struct RawPair {
  std::shared_ptr<PeerConn> o, a;
  base::Context ctx;
  // out is the offerer's end and in the answerer's. They stay empty until ConnectRaw has opened
  // both.
  std::optional<RawChannel> out, in;
  ~RawPair() {
    if (o) (void)o->Close();
    if (a) (void)a->Close();
  }
};

// The two sides take separate settings so that a test can limit just one of them. As with Connect,
// a failed check leaves the pair partly filled.
void ConnectRaw(const Config& offerer, const Config& answerer, RawPair& p) {
  auto o = PeerConn::New(offerer, true);
  auto a = PeerConn::New(answerer, false);
  ASSERT_TRUE(o.ok() && a.ok());
  p.o = *o;
  p.a = *a;
  p.ctx = Guard();
  auto offer = p.o->CreateOffer(p.ctx);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  auto answer = p.a->AcceptOffer(p.ctx, *offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_FALSE(p.o->SetAnswer(*answer));
  auto out = p.o->Channel(p.ctx);
  auto in = p.a->Channel(p.ctx);
  ASSERT_TRUE(out.ok() && in.ok());
  p.out = *out;
  p.in = *in;
}

// The stack queues at most 16 MiB per channel and closes the channel when a
// send would overflow that. A writer that keeps to the drain wait never gets
// there, however far it runs ahead of the network, and is woken each time
// the queue has drained.
TEST(PeerConn, DrainWaitKeepsAFastWriterWithinTheChannelQueue) {
  EnvVar loopback("1");
  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(cfg, cfg, p));
  auto& ctx = p.ctx;
  auto& out = p.out;
  auto& in = p.in;

  // 2048 messages of 16384 bytes make twice the 16 MiB queue, so a writer that did not wait could
  // overflow it.
  constexpr std::uint32_t kMessages = 2048;  // 32 MiB
  std::atomic<std::uint32_t> received{0};
  base::Error readErr;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(mux::kReadBufferSize);
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      mux::IoResult r = in->transport->Recv(ctx, buf.data(), buf.size());
      // The first four bytes carry the message's index, so a lost, reordered or shortened message
      // is noticed at once. Both ends share this process, so byte order does not matter.
      if (r.err || r.n != 16384 || std::memcmp(buf.data(), &i, sizeof i) != 0) {
        readErr = r.err ? r.err : base::Error::New("message " + std::to_string(i) + " out of order or cut");
        return;
      }
      received = i + 1;
    }
  });
  // No stop is ever requested, so the drain wait ends by the queue draining, by an error or by the
  // context.
  std::stop_source never;
  std::vector<std::uint8_t> msg(16384, 0x5a);
  base::Error sendErr;
  for (std::uint32_t i = 0; i < kMessages && !sendErr; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    // The wait comes before each send; sending first would add to a queue that may already be
    // full.
    sendErr = out->drain(ctx, never.get_token());
    if (!sendErr) sendErr = out->transport->Send(msg.data(), msg.size());
  }
  EXPECT_FALSE(sendErr) << sendErr.Text();
  // readErr is a plain variable written by the reader, so it may be read only after the join.
  reader.join();
  EXPECT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(received.load(), kMessages);
}

// A peer that sends past what the reader takes (it ignores its credit) ends
// the channel instead of growing the queue without bound.
TEST(PeerConn, AnInboundQueuePastItsLimitEndsTheChannel) {
  EnvVar loopback("1");
  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  Config limited = cfg;
  limited.InboundLimit = 1 << 20;
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(cfg, limited, p));
  auto& ctx = p.ctx;
  auto& out = p.out;
  auto& in = p.in;

  // Within the limit everything waits for the reader.
  std::vector<std::uint8_t> msg(16384, 0x5a);
  std::stop_source never;
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(out->drain(ctx, never.get_token()));
    ASSERT_FALSE(out->transport->Send(msg.data(), msg.size()));
  }
  std::vector<std::uint8_t> buf(mux::kReadBufferSize);
  mux::IoResult r = in->transport->Recv(ctx, buf.data(), buf.size());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, msg.size());
  // Far past it, with nothing read meanwhile, until the channel ends: 16 MiB
  // is more than the sender's queue (within the drain level) and the
  // stack's receive window can hold between them, so however slowly the
  // machine delivers, the reader's queue passes its limit before the last
  // send; the reader then gets the overflow, not the data.
  int sent = 0;
  for (; sent < 1024; ++sent) {
    if (out->drain(ctx, never.get_token()) || out->transport->Send(msg.data(), msg.size())) break;
  }
  base::Error end;
  int read = 1;
  for (; read <= 1 + sent && !end; ++read) end = in->transport->Recv(ctx, buf.data(), buf.size()).err;
  EXPECT_LT(read, 1 + sent) << "the reader got every message";
  EXPECT_TRUE(end.Is(kInboundOverflow)) << end.Text();
}

}  // namespace
}  // namespace tindrell::rtc
