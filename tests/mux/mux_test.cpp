/*
 * Drives StreamMux over an in-memory message pipe and checks both what it puts on the wire and
 * what its streams report. In most tests a RawPeer holds the other end and speaks single frames;
 * its Sync sends a tagged ping and collects what arrives before the matching pong, which is how a
 * test knows that its earlier frames were dispatched and that nothing else was sent. The figures
 * that recur are a 262144-byte window per stream, frames of at most 16384 payload bytes, and
 * credit handed back per 131072 bytes read. The last test joins two multiplexers and echoes many
 * streams at once, over both the message and the byte-stream read path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "mux/mux.hpp"
#include "mux/pipe.hpp"

namespace tindrell::mux {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang turning into a stuck test run; nothing asserts
// on how long anything takes.
constexpr auto kHangGuard = 20s;

// Each call starts a new 20-second limit, so a test with many waits gets the full time for each of
// them. The cancel function goes unused; the context ends by its deadline.
base::Context Guard() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
  (void)cancel;
  return ctx;
}

// A view without a copy: the characters must outlive the call that uses it, which string literals
// do.
std::span<const std::uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Owns its payload, so a frame stays valid after the receive buffer is gone. Type 0 is what Next
// returns on failure, and Sync relies on that to stop.
struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t id = 0;
  base::Bytes payload;
  std::string text() const { return std::string(base::AsText(payload)); }
};

// The other end of a multiplexer, speaking raw frames, so tests see exactly
// what goes on the wire.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<PipeEnd> end) : end_(std::move(end)) {}

  // The length field is taken from the payload, so frames built here are consistent. Messages
  // whose header and size disagree go through SendRaw.
  void Send(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::span<const std::uint8_t> payload) {
    base::Bytes m(kHeaderLen + payload.size());
    putHeader(m.data(), type, flags, id, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), m.begin() + kHeaderLen);
    SendRaw(m);
  }
  void Send(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    Send(type, flags, id, Span(payload));
  }
  // ASSERT leaves just this function, so a failed send marks the test as failed but the caller
  // carries on.
  void SendRaw(const base::Bytes& m) { ASSERT_FALSE(end_->Send(m.data(), m.size())); }

  RawFrame Next() {
    base::Bytes buf(kReadBufferSize);
    IoResult r = end_->Recv(Guard(), buf.data(), buf.size());
    RawFrame out;
    if (r.err) {
      ADD_FAILURE() << "no frame from the multiplexer: " << r.err.Text();
      return out;
    }
    auto f = parseFrame(std::span<const std::uint8_t>(buf.data(), r.n));
    if (!f.ok()) {
      ADD_FAILURE() << f.error().Text();
      return out;
    }
    out.type = f->type;
    out.flags = f->flags;
    out.id = f->id;
    // Copied because buf is local to this call and the returned frame outlives it.
    out.payload.assign(f->payload.begin(), f->payload.end());
    return out;
  }

  // Frames the multiplexer sent before it answered a ping of ours: everything
  // it did in reaction to what we sent earlier, since it dispatches in order.
  std::vector<RawFrame> Sync() {
    // The counter makes each tag new, so a pong left over from an earlier ping cannot end this
    // wait; it would be returned among the other frames.
    const std::string tag = "sync-" + std::to_string(++syncs_);
    Send(framePing, 0, 0, tag);
    std::vector<RawFrame> before;
    for (;;) {
      RawFrame f = Next();
      // Next has already recorded the failure. Going on would wait out the hang guard again on
      // each round.
      if (f.type == 0) return before;
      if (f.type == framePong && f.text() == tag) return before;
      before.push_back(std::move(f));
    }
  }

  // True when a message is waiting (never blocks).
  bool Pending() {
    // The context is cancelled before Recv is called, so just a message that is already queued can
    // give n > 0. Such a message is taken off the pipe, not left for Next.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    std::uint8_t b[kReadBufferSize];
    return end_->Recv(ctx, b, sizeof b).n > 0;
  }

  PipeEnd& end() { return *end_; }

 private:
  std::shared_ptr<PipeEnd> end_;
  int syncs_ = 0;
};

// Returns once the stream reports an error, so the stream must be ended by one side or the guard
// must expire. Bytes are appended before the error is looked at, which keeps data delivered
// together with it.
std::string ReadAll(const std::shared_ptr<Stream>& st, base::Error* end) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    IoResult r = st->Read(Guard(), buf, sizeof buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      *end = r.err;
      return out;
    }
  }
}

// Asks for no more than what is still missing, so bytes after the first n stay in the stream. The
// credit tests depend on this exact count.
std::string ReadN(const std::shared_ptr<Stream>& st, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    IoResult r = st->Read(Guard(), reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got);
    got += r.n;
    if (r.err) {
      ADD_FAILURE() << "read ended early: " << r.err.Text();
      break;
    }
  }
  // After an early end the result is cut to what arrived, so callers comparing the size see the
  // shortfall.
  out.resize(got);
  return out;
}

// A multiplexer under test facing a raw peer.
class MuxVsRaw : public ::testing::Test {
 protected:
  // Replaces both the multiplexer and its peer. SetUp has already made an offering one, so tests
  // that need another role or a handler close that one first and call this again.
  void Make(StreamMux::Role role, StreamHandler handler = nullptr, DrainFunc drain = nullptr) {
    auto [a, b] = NewMessagePipe();
    mux_ = StreamMux::New(std::make_shared<msgStream>(a), role, std::move(handler), std::move(drain));
    mux_->Start();
    raw_ = std::make_unique<RawPeer>(b);
  }
  void SetUp() override { Make(StreamMux::Role::Offering); }
  void TearDown() override {
    if (!mux_) return;
    mux_->Close();
    // The read loop must be done while this fixture still holds the
    // multiplexer: its destructor then joins the loop instead of leaving it
    // detached to run into the program's exit.
    auto done = mux_->Done();
    (void)base::Sleep(done, std::chrono::seconds(10));
    mux_.reset();
  }

  // Opens a stream and takes its open frame off the wire.
  std::shared_ptr<Stream> Open(std::uint8_t kind = kindShell, std::string_view payload = "") {
    auto st = mux_->OpenStream(kind, Span(payload));
    EXPECT_TRUE(st.ok()) << st.error().Text();
    // With the open frame consumed here, the next frame a test reads is the result of its own
    // action.
    RawFrame f = raw_->Next();
    EXPECT_EQ(f.type, frameOpen);
    EXPECT_EQ(f.id, (*st)->ID());
    return *st;
  }

  std::shared_ptr<StreamMux> mux_;
  std::unique_ptr<RawPeer> raw_;
};

TEST_F(MuxVsRaw, StreamIdsFollowTheRole) {
  for (auto role : {StreamMux::Role::Offering, StreamMux::Role::Answering}) {
    mux_->Close();
    Make(role);
    // The two roles draw from separate number ranges, so both ends can open streams without
    // agreeing on ids: 1, 3, 5 for the offering end and 2, 4, 6 for the answering end.
    const std::uint32_t first = role == StreamMux::Role::Offering ? 1 : 2;
    for (std::uint32_t i = 0; i < 3; i++) {
      auto st = mux_->OpenStream(kindProxyTCP, Span("example.org:443"));
      ASSERT_TRUE(st.ok());
      EXPECT_EQ((*st)->ID(), first + 2 * i);
      EXPECT_EQ((*st)->Kind(), kindProxyTCP);
      EXPECT_EQ(base::AsText((*st)->Payload()), "example.org:443");
      RawFrame f = raw_->Next();
      EXPECT_EQ(f.type, frameOpen);
      EXPECT_EQ(f.flags, 0);
      EXPECT_EQ(f.id, first + 2 * i);
      // The first payload byte is the stream kind. The literal is split because a hex escape takes
      // in every hex digit after it, and the "e" of "example" is one.
      EXPECT_EQ(f.text(), "\x03" "example.org:443");
    }
  }
}

TEST_F(MuxVsRaw, OversizedOpenPayloadIsRefusedBeforeAnythingIsSent) {
  // The kind byte shares the frame with the payload, so of 16384 bytes 16383 are left for the
  // caller.
  const base::Bytes largest(maxFramePayload - 1, 'x');
  auto ok = mux_->OpenStream(kindShell, largest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(raw_->Next().payload.size(), maxFramePayload);
  const base::Bytes tooBig(maxFramePayload, 'x');
  auto st = mux_->OpenStream(kindShell, tooBig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rtc: open payload of 16384 bytes exceeds max 16383");
  EXPECT_TRUE(raw_->Sync().empty());
  // The refused open did not use up an id.
  auto next = mux_->OpenStream(kindShell, {});
  ASSERT_TRUE(next.ok());
  // The first open took id 1, so 3 is the next one; a refused open that used an id would make this
  // 5.
  EXPECT_EQ((*next)->ID(), 3u);
}

TEST_F(MuxVsRaw, WriteIsChunkedAndStopsWhenTheWindowIsUsed) {
  auto st = Open();
  // One byte more than the window of 262144, so the last byte cannot leave without a grant.
  std::vector<std::uint8_t> data(262145);
  // Byte i holds i modulo 256, so the final comparison with the wire checks contents as well as
  // counts.
  std::iota(data.begin(), data.end(), 0);

  IoResult w = st->Write(Guard(), data.data(), 100000);
  EXPECT_EQ(w.n, 100000u);
  EXPECT_FALSE(w.err);
  std::vector<std::size_t> sizes;
  base::Bytes wire;
  while (wire.size() < 100000) {
    RawFrame f = raw_->Next();
    ASSERT_EQ(f.type, frameData);
    ASSERT_EQ(f.id, st->ID());
    sizes.push_back(f.payload.size());
    wire.insert(wire.end(), f.payload.begin(), f.payload.end());
  }
  // Six full frames carry 98304 bytes and the seventh the remaining 1696.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));

  // The rest of the window goes out, then the writer waits for credit.
  auto [ctx, cancel] = base::WithCancel(Guard());
  // 162145 bytes are asked for with credit for 162144. The write has to run on another thread
  // because it blocks on the last byte until the context is cancelled.
  auto rest = std::async(std::launch::async, [&, ctx = ctx] { return st->Write(ctx, data.data() + 100000, 162145); });
  while (wire.size() < 262144) {
    RawFrame f = raw_->Next();
    ASSERT_EQ(f.type, frameData);
    wire.insert(wire.end(), f.payload.begin(), f.payload.end());
  }
  // The pong comes back while the writer is blocked, so waiting for credit must not hold up the
  // read loop. No data frame comes before it.
  EXPECT_TRUE(raw_->Sync().empty());
  cancel();
  IoResult blocked = rest.get();
  // A cancelled write still reports the bytes that went out. A caller that took the error to mean
  // nothing was sent would repeat them.
  EXPECT_EQ(blocked.n, 162144u);
  EXPECT_TRUE(blocked.err.Is(base::kCanceled)) << blocked.err.Text();

  // A grant lets the last byte through.
  std::uint8_t one[4];
  putU32(one, 1);
  raw_->Send(frameWindow, 0, st->ID(), std::span<const std::uint8_t>(one, 4));
  // No Sync is needed after the grant: if it has not been dispatched yet, Write waits for it.
  w = st->Write(Guard(), data.data() + 262144, 1);
  EXPECT_EQ(w.n, 1u);
  RawFrame last = raw_->Next();
  ASSERT_EQ(last.type, frameData);
  wire.insert(wire.end(), last.payload.begin(), last.payload.end());
  EXPECT_EQ(wire, data);
}

TEST_F(MuxVsRaw, ShortWindowFramesAndUnknownIdsAreIgnored) {
  auto st = Open();
  // Read as a number this would be a grant of 1, but a window frame needs four bytes.
  std::uint8_t three[3] = {0, 0, 1};
  // 16 frames of 16384 bytes make exactly 262144, leaving no credit. Any frame below that was
  // wrongly taken as a grant would then show.
  for (int i = 0; i < 16; i++) {  // use the whole window
    base::Bytes chunk(16384, 1);
    ASSERT_FALSE(st->Write(Guard(), chunk.data(), chunk.size()).err);
    raw_->Next();
  }
  raw_->Send(frameWindow, 0, st->ID(), std::span<const std::uint8_t>(three, 3));
  std::uint8_t grant[4];
  putU32(grant, 5);
  raw_->Send(frameWindow, 0, 99, std::span<const std::uint8_t>(grant, 4));
  raw_->Send(frameData, 0, 99, "nobody");
  // The length is given because a view made from the bare literal would stop at the null byte and
  // be empty.
  raw_->Send(frameClose, 0, 99, std::string_view("\0", 1));
  raw_->Send(9, 0, st->ID(), "unknown type");
  raw_->Send(framePong, 0, st->ID(), "pong");
  EXPECT_TRUE(raw_->Sync().empty());

  auto [ctx, cancel] = base::WithCancel(Guard());
  // A one-byte write is the probe: with no credit it must stay blocked until cancelled and report
  // 0 bytes sent.
  auto w = std::async(std::launch::async, [&, ctx = ctx] {
    const std::uint8_t b = 7;
    return st->Write(ctx, &b, 1);
  });
  EXPECT_TRUE(raw_->Sync().empty());
  cancel();
  EXPECT_EQ(w.get().n, 0u);
}

TEST_F(MuxVsRaw, CreditIsReturnedInBatchesOfTheThreshold) {
  auto st = Open();
  const std::string block(16384, 'd');
  std::size_t sent = 0;
  // Seven full blocks and one of 16383 bytes, one byte short of the threshold in total.
  while (sent < 131071) {
    const std::size_t k = std::min<std::size_t>(block.size(), 131071 - sent);
    raw_->Send(frameData, 0, st->ID(), std::string_view(block).substr(0, k));
    sent += k;
  }
  EXPECT_EQ(ReadN(st, 131071).size(), 131071u);
  EXPECT_TRUE(raw_->Sync().empty()) << "no grant before 131072 bytes are read";

  raw_->Send(frameData, 0, st->ID(), "xy");
  // This byte brings the total read to 131072. Credit follows what the local reader takes out, not
  // what arrives: both "x" and "y" may already be buffered, but just "x" counts here.
  EXPECT_EQ(ReadN(st, 1), "x");
  RawFrame grant = raw_->Next();
  EXPECT_EQ(grant.type, frameWindow);
  EXPECT_EQ(grant.id, st->ID());
  // 0x00020000 is 131072, the whole batch in a single grant.
  EXPECT_EQ(base::HexEncode(grant.payload), "00020000");
  EXPECT_EQ(ReadN(st, 1), "y");
  EXPECT_TRUE(raw_->Sync().empty()) << "the count starts again after a grant";
}

TEST_F(MuxVsRaw, RemoteHalfCloseAndReset) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    bool writable;
  };
  // Both are close frames and differ in the FIN flag alone. With FIN the peer has finished sending
  // but still reads; without it both directions end.
  for (const Case& c : {Case{"half close", flagFIN, true}, Case{"reset", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto st = Open();
    raw_->Send(frameData, 0, st->ID(), "hello ");
    raw_->Send(frameData, 0, st->ID(), "world");
    raw_->Send(frameClose, c.flags, st->ID(), std::string_view("\0", 1));
    raw_->Send(frameData, 0, st->ID(), "late");  // after the end: dropped
    // All four frames must be dispatched before reading starts, so that the reads see buffered
    // data and the end together.
    raw_->Sync();
    base::Error end;
    // Data that came before the close is still delivered, even after a reset.
    EXPECT_EQ(ReadAll(st, &end), "hello world");
    EXPECT_TRUE(end.Is(kEOF)) << end.Text();
    // The end is lasting: another read reports it again. With nothing to deliver, the null buffer
    // is not written to.
    EXPECT_TRUE(st->Read(Guard(), nullptr, 1).err.Is(kEOF));

    IoResult w = st->Write(Guard(), Span("x").data(), 1);
    if (c.writable) {
      EXPECT_EQ(w.n, 1u);
      EXPECT_FALSE(w.err);
      RawFrame f = raw_->Next();
      EXPECT_EQ(f.type, frameData);
      EXPECT_EQ(f.text(), "x");
    } else {
      EXPECT_EQ(w.n, 0u);
      EXPECT_TRUE(w.err.Is(kStreamClosed));
      EXPECT_EQ(w.err.Text(), "rtc: stream closed");
      EXPECT_TRUE(raw_->Sync().empty());
    }
  }
}

TEST_F(MuxVsRaw, LocalCloseResetsOnceAndKeepsBufferedBytes) {
  auto st = Open();
  raw_->Send(frameData, 0, st->ID(), "abc");
  // Makes sure "abc" is buffered before the local close; otherwise it could arrive afterwards and
  // be dropped.
  raw_->Sync();
  EXPECT_FALSE(st->Close());
  RawFrame f = raw_->Next();
  EXPECT_EQ(f.type, frameClose);
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(f.id, st->ID());
  EXPECT_EQ(base::HexEncode(f.payload), "00");

  base::Error end;
  EXPECT_EQ(ReadAll(st, &end), "abc");
  // After a local Close the buffered bytes are followed by kStreamClosed, whereas an end caused by
  // the peer reads as kEOF.
  EXPECT_TRUE(end.Is(kStreamClosed)) << end.Text();
  EXPECT_TRUE(st->Write(Guard(), Span("x").data(), 1).err.Is(kStreamClosed));
  EXPECT_FALSE(st->Close());
  EXPECT_FALSE(st->CloseWrite());
  EXPECT_TRUE(raw_->Sync().empty()) << "a second close sends nothing";

  // The id is forgotten: later frames for it go nowhere.
  raw_->Send(frameData, 0, st->ID(), "late");
  raw_->Sync();
  EXPECT_TRUE(st->Read(Guard(), nullptr, 1).err.Is(kStreamClosed));
}

TEST_F(MuxVsRaw, CloseWriteIsAHalfClose) {
  auto st = Open();
  EXPECT_FALSE(st->CloseWrite());
  RawFrame f = raw_->Next();
  EXPECT_EQ(f.type, frameClose);
  EXPECT_EQ(f.flags, flagFIN);
  EXPECT_EQ(base::HexEncode(f.payload), "00");
  EXPECT_FALSE(st->CloseWrite());
  EXPECT_TRUE(raw_->Sync().empty()) << "a second half close sends nothing";
  // The write side is refused locally at once, though the peer has sent nothing in reply.
  EXPECT_TRUE(st->Write(Guard(), Span("x").data(), 1).err.Is(kStreamClosed));

  // Just our sending direction is closed; the stream stays known by its id and goes on receiving.
  raw_->Send(frameData, 0, st->ID(), "still readable");
  EXPECT_EQ(ReadN(st, 14), "still readable");
}

TEST_F(MuxVsRaw, PingIsAnsweredWithTheSamePayload) {
  // The id is echoed as well as the payload, although no stream 7 exists: pings do not belong to a
  // stream.
  raw_->Send(framePing, 0, 7, "abc");
  RawFrame f = raw_->Next();
  EXPECT_EQ(f.type, framePong);
  EXPECT_EQ(f.id, 7u);
  EXPECT_EQ(f.text(), "abc");

  const std::string longer(16384, 'p');  // beyond the small control buffer
  raw_->Send(framePing, 0, 8, longer);
  f = raw_->Next();
  EXPECT_EQ(f.type, framePong);
  EXPECT_EQ(f.id, 8u);
  EXPECT_EQ(f.text(), longer);

  raw_->Send(framePing, 0, 9, "");
  f = raw_->Next();
  EXPECT_EQ(f.type, framePong);
  EXPECT_TRUE(f.payload.empty());
}

// Our own ping waits for the pong carrying its payload; pongs for nothing
// it sent, on other ids or of other lengths change nothing.
TEST_F(MuxVsRaw, PingWaitsForItsOwnPong) {
  // Starts as an error, so a ping that never assigned its result fails the check below. The test
  // thread reads it after joining, which orders the accesses.
  base::Result<std::chrono::nanoseconds> rtt = base::Error::New("not run");
  std::thread pinger([&] { rtt = mux_->Ping(Guard()); });
  // Once the ping frame is here, its payload can be copied and altered. A reply prepared in
  // advance could not match it.
  RawFrame f = raw_->Next();
  ASSERT_EQ(f.type, framePing);
  EXPECT_EQ(f.id, 0u);
  ASSERT_EQ(f.payload.size(), 8u);
  std::string other = f.text();
  // XOR with a non-zero value changes the byte whatever it was, so this payload always differs
  // from the real one.
  other[7] = static_cast<char>(other[7] ^ 0x55);
  raw_->Send(framePong, 0, 0, other);          // not its payload
  raw_->Send(framePong, 0, 3, f.text());       // not its id
  raw_->Send(framePong, 0, 0, f.text() + "x"); // not its length
  // The ping left before this pause and its true answer comes after it, so a round trip under 50
  // ms would mean that one of the false pongs was accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw_->Send(framePong, 0, 0, f.text());
  pinger.join();
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
  EXPECT_GE(*rtt, std::chrono::milliseconds(50));

  // A caller's deadline ends a ping nobody answers; a closed multiplexer
  // refuses one and ends one waiting.
  auto [ctx, cancel] = base::WithTimeout(Guard(), std::chrono::milliseconds(100));
  auto late = mux_->Ping(ctx);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), ctx.Err().Text());
  (void)raw_->Next();
  // Its ping frame is read before Close is called, so the close meets a ping that has already been
  // sent.
  std::thread waiting([&] { rtt = mux_->Ping(Guard()); });
  (void)raw_->Next();
  mux_->Close();
  waiting.join();
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Text(), kMuxClosed.Text());
  auto after = mux_->Ping(Guard());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), kMuxClosed.Text());
}

TEST_F(MuxVsRaw, FramesAtTheSizeLimitsAreRead) {
  auto st = Open();
  const std::string largest(16384, 'L');
  raw_->Send(frameData, 0, st->ID(), largest);
  base::Bytes withExtra(kHeaderLen);
  // The header announces 3 bytes but 10 follow. In message mode the surplus is skipped and does
  // not become the start of another frame.
  putHeader(withExtra.data(), frameData, 0, st->ID(), 3);
  for (char c : std::string("abcIGNORED")) withExtra.push_back(static_cast<std::uint8_t>(c));
  raw_->SendRaw(withExtra);
  raw_->Send(frameData, 0, st->ID(), "");  // empty data changes nothing
  raw_->Send(frameData, 0, st->ID(), "def");
  // 16384 bytes, then "abc" and "def" with nothing between them, which shows that the surplus and
  // the empty frame left no trace.
  EXPECT_EQ(ReadN(st, 16384 + 6), largest + "abcdef");
}

// Answering end with a handler: streams the raw peer opens.
TEST_F(MuxVsRaw, OpenFramesFromThePeer) {
  // The multiplexer from SetUp has the other role and no handler, so it is replaced.
  mux_->Close();
  auto opened = std::make_shared<base::Channel<std::shared_ptr<Stream>>>(16);
  Make(StreamMux::Role::Answering, [opened](std::uint8_t kind, base::Bytes payload, std::shared_ptr<Stream> st) {
    EXPECT_EQ(kind, st->Kind());
    EXPECT_EQ(payload, st->Payload());
    // TrySend does not block, and the channel has room for more streams than this test opens.
    // Checking the contents is left to the test thread.
    opened->TrySend(std::move(st));
  });

  raw_->Send(frameOpen, 0, 1, "\x03host:22");
  auto first = opened->Recv(Guard());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->ID(), 1u);
  EXPECT_EQ((*first)->Kind(), kindProxyTCP);
  EXPECT_EQ(base::AsText((*first)->Payload()), "host:22");

  raw_->Send(frameOpen, 0, 1, "\x02");   // id in use: ignored
  // Sent after the repeated open, so it would be lost to the first stream if that open had
  // replaced it. The read of 12 bytes further down proves it was not.
  raw_->Send(frameData, 0, 1, "to the first");
  raw_->Send(frameOpen, 0, 3, "");       // empty: ignored
  raw_->Send(frameOpen, 0, 4, "\x02");   // an id of ours: ignored
  raw_->Send(frameOpen, 0, 5, "\x04");
  EXPECT_TRUE(raw_->Sync().empty()) << "an open is never answered";
  auto second = opened->Recv(Guard());
  ASSERT_TRUE(second.ok());
  // The next stream handed over is 5, so the opens for 1, 3 and 4 did not reach the handler.
  EXPECT_EQ((*second)->ID(), 5u);
  EXPECT_EQ((*second)->Kind(), kindProxyUDP);
  EXPECT_TRUE((*second)->Payload().empty());
  EXPECT_FALSE(opened->TryRecv().has_value());
  EXPECT_EQ(ReadN(*first, 12), "to the first");

  // Our own ids still start at 2.
  auto mine = mux_->OpenStream(kindShell, {});
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)->ID(), 2u);
}

// The client serves nothing: an open from the agent is refused at once
// instead of being kept, unread, for the life of the tunnel.
TEST(MuxTest, StreamsThePeerOpensAreResetWhenNothingServesThem) {
  auto [a, b] = NewMessagePipe();
  auto mux = StreamMux::New(std::make_shared<msgStream>(a), StreamMux::Role::Offering);
  mux->Start();
  RawPeer raw(b);
  // The peer of an offering end uses even ids.
  raw.Send(frameOpen, 0, 2, "\x02");
  // Data for a stream that was just refused is dropped without a second reset.
  raw.Send(frameData, 0, 2, "unread");
  raw.Send(frameOpen, 0, 4, std::string(1 + 16000, '\x03'));
  raw.Send(frameOpen, 0, 6, "");  // empty: not an open at all
  std::vector<RawFrame> got = raw.Sync();
  // Two resets for three opens: the empty one has no kind byte and gets no answer. The pong in
  // Sync also shows that the loop survives all of this.
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].type, frameClose);
    EXPECT_EQ(got[i].flags, 0) << "a reset, not a half close";
    EXPECT_EQ(got[i].id, 2u + 2 * i);
    EXPECT_EQ(base::HexEncode(got[i].payload), "00");
  }
  EXPECT_EQ(mux->CurrentUsage().streams, 0u);
  // Neither "unread" nor the 16000-byte open payload may remain counted after the refusal.
  EXPECT_EQ(mux->CurrentUsage().receiveBuffered, 0u);
  mux->Close();
}

// A reader that has not returned credit yet caps what the other end may
// send; one byte more resets the stream and nothing of it is kept.
TEST_F(MuxVsRaw, DataBeyondTheCreditGrantedResetsTheStream) {
  struct Case {
    const char* name;
    std::size_t first;      // sent before the local reader starts
    std::size_t read;       // then read locally
    std::size_t second;     // then sent
    bool reset;
  };
  // The peer may send 262144 bytes plus whatever was granted. Reading 131072 grants that many, so
  // 131072 more are accepted and 131073 are not. Reading 131071 grants nothing, so a single
  // further byte is too much even though the buffer is almost empty.
  const std::vector<Case> cases = {
      {"the whole window, unread", 262144, 0, 0, false},
      {"one byte past the window", 262145, 0, 0, true},
      {"the window again after a grant", 262144, 131072, 131072, false},
      {"one byte past a grant", 262144, 131072, 131073, true},
      {"read but not yet granted", 262144, 131071, 1, true},
  };
  const std::string block(16384, 'c');
  auto send = [&](std::uint32_t id, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, block.size());
      raw_->Send(frameData, 0, id, std::string_view(block).substr(0, k));
      n -= k;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Open();
    send(st->ID(), c.first);
    // A reset can appear after either batch, so the frames of each Sync are collected and searched
    // afterwards. Window grants land in the same list, hence the filter on frameClose.
    std::vector<RawFrame> back = raw_->Sync();
    if (c.read > 0) {
      ASSERT_EQ(ReadN(st, c.read).size(), c.read);
      for (RawFrame& f : raw_->Sync()) back.push_back(std::move(f));
    }
    send(st->ID(), c.second);
    for (RawFrame& f : raw_->Sync()) back.push_back(std::move(f));

    std::vector<RawFrame> resets;
    for (RawFrame& f : back) {
      if (f.type == frameClose) resets.push_back(f);
    }
    if (!c.reset) {
      EXPECT_TRUE(resets.empty());
      const std::size_t unread = c.first + c.second - c.read;
      // The reset is absent and no byte is missing: an end that silently dropped data would fail
      // here.
      EXPECT_EQ(ReadN(st, unread).size(), unread) << "every byte within the credit arrives";
      EXPECT_LE(mux_->CurrentUsage().receiveBuffered, initialWindow);
      st->Close();
      // Clears the close frame and any late grants off the wire, so the next case finds its own
      // open frame first. Closing also brings the stream count back to zero, which the reset cases
      // check.
      raw_->Sync();
      continue;
    }
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].flags, 0);
    EXPECT_EQ(resets[0].id, st->ID());
    std::uint8_t one[1];
    // Unlike a reset from the peer, which leaves buffered data readable, exceeding the credit
    // discards it, and the reader learns the reason from the error.
    IoResult r = st->Read(Guard(), one, 1);
    EXPECT_EQ(r.n, 0u) << "the stream's data is dropped";
    EXPECT_TRUE(r.err.Is(kCreditExceeded)) << r.err.Text();
    EXPECT_TRUE(st->Write(Guard(), Span("x").data(), 1).err.Is(kStreamClosed));
    EXPECT_EQ(mux_->CurrentUsage().streams, 0u);
    EXPECT_EQ(mux_->CurrentUsage().receiveBuffered, 0u);
    EXPECT_FALSE(st->Close());
    raw_->Send(frameData, 0, st->ID(), "more");
    EXPECT_TRUE(raw_->Sync().empty()) << "the id is forgotten and a later Close sends nothing";
  }
}

TEST_F(MuxVsRaw, LiveStreamsAreBounded) {
  std::vector<std::shared_ptr<Stream>> mine;
  for (std::size_t i = 0; i < kMaxStreams; i++) mine.push_back(Open());
  auto refused = mux_->OpenStream(kindShell, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kTooManyStreams)) << refused.error().Text();
  EXPECT_TRUE(raw_->Sync().empty()) << "a refused open sends nothing";
  // A slot is freed by the local close at once; the peer does not have to confirm it.
  mine.back()->Close();
  raw_->Next();
  EXPECT_TRUE(mux_->OpenStream(kindShell, {}).ok()) << "a closed stream makes room";

  // The same bound holds for streams the other end opens to a serving end.
  mux_->Close();
  // Larger than the number of opens sent, so a stream missing from the channel was refused by the
  // multiplexer and not lost to a full queue.
  auto served = std::make_shared<base::Channel<std::shared_ptr<Stream>>>(kMaxStreams + 8);
  Make(StreamMux::Role::Answering, [served](std::uint8_t, base::Bytes, std::shared_ptr<Stream> st) {
    served->TrySend(std::move(st));
  });
  for (std::uint32_t i = 0; i < kMaxStreams + 2; i++) raw_->Send(frameOpen, 0, 1 + 2 * i, "\x02");
  std::vector<RawFrame> back = raw_->Sync();
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < back.size(); i++) {
    EXPECT_EQ(back[i].type, frameClose);
    EXPECT_EQ(back[i].flags, 0);
    // Opens are numbered from 1 in steps of 2, so the first kMaxStreams are accepted and the next
    // two, at indexes kMaxStreams and kMaxStreams + 1, are reset.
    EXPECT_EQ(back[i].id, 1 + 2 * (kMaxStreams + i));
  }
  for (std::size_t i = 0; i < kMaxStreams; i++) ASSERT_TRUE(served->Recv(Guard()).ok());
  EXPECT_FALSE(served->TryRecv().has_value());
  EXPECT_EQ(mux_->CurrentUsage().streams, kMaxStreams);
}

// The figure a tunnel's memory is bounded by, against a peer that does its
// worst: every stream's window filled while nothing reads, half of them
// pushed past their credit, and thousands of opens carrying data.
TEST(MuxTest, HostilePeerCannotMakeATunnelHoldMoreThanItsBound) {
  auto [a, b] = NewMessagePipe();
  auto mux = StreamMux::New(std::make_shared<msgStream>(a), StreamMux::Role::Offering);
  mux->Start();
  RawPeer raw(b);
  std::vector<std::shared_ptr<Stream>> mine;
  for (std::size_t i = 0; i < kMaxStreams; i++) {
    auto st = mux->OpenStream(kindForward, {});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    mine.push_back(*st);
    raw.Next();
  }
  const std::string block(16384, 'h');
  for (std::size_t i = 0; i < mine.size(); i++) {
    // Streams at even indexes get exactly their window, 16 blocks. The odd ones get 18: the 17th
    // exceeds the credit and resets the stream, the 18th meets an id that is already forgotten, so
    // each gives one reset.
    const std::size_t n = initialWindow + (i % 2 == 1 ? 2 * block.size() : 0);
    for (std::size_t sent = 0; sent < n; sent += block.size()) raw.Send(frameData, 0, mine[i]->ID(), block);
  }
  // Even ids, as a peer of the offering end would use. With no handler each open is refused, and
  // the block after it must not be stored.
  for (std::uint32_t i = 0; i < 2000; i++) {
    const std::uint32_t id = 2 + 2 * i;
    raw.Send(frameOpen, 0, id, "\x03");
    raw.Send(frameData, 0, id, block);
  }
  std::size_t resets = 0;
  for (const RawFrame& f : raw.Sync()) resets += f.type == frameClose ? 1 : 0;
  // Half of our own streams plus the 2000 refused opens, one reset for each.
  EXPECT_EQ(resets, kMaxStreams / 2 + 2000);

  const StreamMux::Usage u = mux->CurrentUsage();
  EXPECT_EQ(u.streams, kMaxStreams / 2) << "only the streams within their credit are left";
  // The surviving streams still hold their full windows, so this is measured with data buffered
  // and not after it was drained.
  EXPECT_LE(u.receiveBuffered, kMaxReceiveBuffered);
  // Ties the constant to 64 MiB, so a change to it has to be made here too.
  EXPECT_EQ(kMaxReceiveBuffered, std::size_t{64} << 20);
  mux->Close();
}

TEST(MuxTest, MalformedMessageEndsEverything) {
  struct Case {
    const char* name;
    base::Bytes message;
  };
  base::Bytes over(kHeaderLen);
  putHeader(over.data(), frameData, 0, 1, 16385);
  base::Bytes shortPayload(kHeaderLen);
  putHeader(shortPayload.data(), frameData, 0, 1, 10);
  // The header says 10 bytes and 9 are present.
  shortPayload.resize(kHeaderLen + 9);
  // One byte more than the receive buffer holds, so the message cannot be taken in whole.
  base::Bytes tooLongForBuffer(kReadBufferSize + 1);
  putHeader(tooLongForBuffer.data(), frameData, 0, 1, 16385);
  const std::vector<Case> cases = {
      {"eleven bytes", base::Bytes(11, 0)},
      {"length 16385", over},
      {"shorter than its length", shortPayload},
      {"message larger than a frame", tooLongForBuffer},
      {"empty message", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = NewMessagePipe();
    auto mux = StreamMux::New(std::make_shared<msgStream>(a), StreamMux::Role::Offering);
    mux->Start();
    RawPeer raw(b);
    auto st = mux->OpenStream(kindShell, {});
    ASSERT_TRUE(st.ok());
    raw.Next();
    // A valid frame ahead of the bad one. Id 1 is the first an offering end gives out, so this
    // reaches the stream opened above.
    raw.Send(frameData, 0, 1, "kept");
    raw.SendRaw(c.message);

    // The wait is bounded and its outcome is checked on the next line, so a loop that does not end
    // fails the test.
    mux->Done().WaitFor(kHangGuard);
    ASSERT_TRUE(mux->Done().Done());
    auto again = mux->OpenStream(kindShell, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "rtc: mux closed");
    base::Error end;
    // What arrived before the bad message is still delivered, then the stream ends as if the peer
    // had finished.
    EXPECT_EQ(ReadAll(*st, &end), "kept");
    EXPECT_TRUE(end.Is(kEOF));
    EXPECT_TRUE((*st)->Write(Guard(), Span("x").data(), 1).err.Is(kStreamClosed));
    EXPECT_FALSE(raw.Pending()) << "nothing is sent to the peer";

    // Close after the loop ended leaves the connection alone.
    EXPECT_FALSE(mux->Close());
    // Close has nothing left to do once the loop has ended by itself, so the pipe still accepts
    // messages. Called while the loop runs, it closes the connection, as the next test shows.
    EXPECT_FALSE(b->Send(Span("x").data(), 1)) << "the pipe is still open";
  }
}

TEST(MuxTest, CloseEndsStreamsAndClosesTheConnectionOnce) {
  auto [a, b] = NewMessagePipe();
  auto mux = StreamMux::New(std::make_shared<msgStream>(a), StreamMux::Role::Offering);
  mux->Start();
  auto st = mux->OpenStream(kindShell, {});
  ASSERT_TRUE(st.ok());
  // Either the read is waiting when the multiplexer closes or it starts afterwards; both must give
  // kEOF. No data is sent, so the null buffer is not written to.
  auto reader = std::async(std::launch::async, [s = *st] { return s->Read(Guard(), nullptr, 1); });
  EXPECT_FALSE(mux->Close());
  EXPECT_TRUE(reader.get().err.Is(kEOF));
  mux->Done().WaitFor(kHangGuard);
  EXPECT_TRUE(mux->Done().Done());
  // The peer's end now refuses messages, which shows that Close reached the connection itself.
  EXPECT_TRUE(b->Send(Span("x").data(), 1).Is(kPipeClosed));
  EXPECT_FALSE(mux->Close());
  EXPECT_TRUE(mux->OpenStream(kindShell, {}).error().Is(kMuxClosed));
}

// A connection whose writes can be made to fail.
class FlakyConn final : public Conn, public messageReader {
 public:
  explicit FlakyConn(std::shared_ptr<MessageTransport> t) : inner_(std::move(t)) {}
  // Passing on the message view keeps the multiplexer on its message read path, so just the write
  // failures differ from a plain msgStream.
  IoResult ReadMessage(const base::Context& ctx, std::uint8_t* p, std::size_t n) override {
    return inner_.ReadMessage(ctx, p, n);
  }
  IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override { return inner_.Read(ctx, p, n); }
  base::Error Write(const std::uint8_t* p, std::size_t n) override {
    if (fail) return base::Error::New("link down");
    return inner_.Write(p, n);
  }
  base::Error Close() override { return inner_.Close(); }
  // Atomic because the test flips it while the multiplexer may be writing from its own read loop.
  std::atomic<bool> fail{false};

 private:
  msgStream inner_;
};

TEST(MuxTest, FailedDataWriteGivesTheCreditBack) {
  auto [a, b] = NewMessagePipe();
  auto conn = std::make_shared<FlakyConn>(a);
  auto mux = StreamMux::New(conn, StreamMux::Role::Offering);
  mux->Start();
  RawPeer raw(b);
  auto st = mux->OpenStream(kindShell, {});
  ASSERT_TRUE(st.ok());
  raw.Next();

  conn->fail = true;
  base::Bytes data(262144, 'w');
  // More than one frame's worth: the first chunk already fails, so the count is 0 and no later
  // chunk is tried.
  IoResult w = (*st)->Write(Guard(), data.data(), 20000);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Text(), "link down");
  conn->fail = false;

  // The whole window is still there, and the stream is still open.
  w = (*st)->Write(Guard(), data.data(), data.size());
  // The peer grants nothing here, so had the failed write kept its credit, this one would block
  // until the guard expired and report fewer bytes.
  EXPECT_EQ(w.n, data.size());
  EXPECT_FALSE(w.err);
  std::size_t got = 0;
  while (got < data.size()) got += raw.Next().payload.size();
  EXPECT_EQ(got, data.size());

  conn->fail = true;
  EXPECT_EQ((*st)->CloseWrite().Text(), "link down");
  EXPECT_TRUE((*st)->Write(Guard(), data.data(), 1).err.Is(kStreamClosed)) << "closed locally all the same";
  // The failure stays visible: both calls to Close report it, whereas closing twice on a working
  // link returns no error.
  EXPECT_EQ((*st)->Close().Text(), "link down");
  EXPECT_EQ((*st)->Close().Text(), "link down");
  conn->fail = false;
  mux->Close();
}

// A writer parked in the drain wait must not outlive the multiplexer: the
// channel may have died, and then no "buffer low" notice will ever come.
TEST(MuxTest, DrainWaitEndsWhenTheMultiplexerShutsDown) {
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "Close" : "read loop ended");
    // Tells the test that the writer has reached the drain wait. Without it the shutdown could
    // come first and the test would not cover a parked writer.
    auto entered = std::make_shared<base::Channel<int>>(4);
    auto wokenByStop = std::make_shared<std::atomic<bool>>(false);
    // Stands in for a channel whose buffer never empties: it returns when the context ends or a
    // stop is requested, and it records which of the two it was.
    DrainFunc stuck = [entered, wokenByStop](const base::Context& ctx, std::stop_token stop) -> base::Error {
      entered->TrySend(1);
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The condition variable watches the stop token by itself but knows nothing of the context,
      // so this callback wakes it. Taking the mutex first keeps the notification from falling
      // between the check of ctx.Done() and the sleep.
      std::stop_callback wake(ctx.Token(), [&] { std::lock_guard g(m); cv.notify_all(); });
      cv.wait(lk, stop, [&] { return ctx.Done(); });
      *wokenByStop = stop.stop_requested() && !ctx.Done();
      return base::Error::New("drain gave up");
    };
    auto [a, b] = NewMessagePipe();
    auto mux = StreamMux::New(std::make_shared<msgStream>(a), StreamMux::Role::Offering, nullptr, stuck);
    mux->Start();
    RawPeer raw(b);
    auto st = mux->OpenStream(kindShell, {});
    ASSERT_TRUE(st.ok());
    // The open frame arrives although the drain never finishes, so opening does not wait for it;
    // the data write does.
    raw.Next();

    auto writer = std::async(std::launch::async, [s = *st] { return s->Write(Guard(), Span("data").data(), 4); });
    ASSERT_TRUE(entered->Recv(Guard()).ok());
    if (byClose) {
      mux->Close();
    } else {
      raw.SendRaw(base::Bytes(3, 0));  // malformed: the read loop ends, the connection stays open
    }
    IoResult w = writer.get();
    EXPECT_TRUE(*wokenByStop) << "the writer waited out its own deadline instead";
    EXPECT_EQ(w.n, 0u);
    // The writer sees the closed multiplexer as the cause, not the "drain gave up" error that the
    // callback returned.
    EXPECT_EQ(w.err.Text(), "rtc: mux closed");
    mux->Close();
  }
}

TEST(MuxTest, PipeDrainWaitsForTheReaderAndEndsOnClose) {
  auto [a, b] = NewMessagePipe();
  // Above 150 buffered bytes a drain waits, and it is released at 50 or below.
  DrainFunc drain = a->Drain(/*high=*/150, /*low=*/50);
  std::stop_source never;
  const base::Bytes m(100, 1);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(a->Send(m.data(), m.size()));
  EXPECT_EQ(a->BufferedAmount(), 300u);

  auto waiter = std::async(std::launch::async, [&] { return drain(Guard(), never.get_token()); });
  std::uint8_t buf[100];
  // The amount falls from 300 to 200, 100 and 0. At 100 it is under the high mark but still above
  // the low one, so a waiter is let go by the third read.
  for (int i = 0; i < 3; i++) ASSERT_EQ(b->Recv(Guard(), buf, sizeof buf).n, 100u);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(a->BufferedAmount(), 0u);
  EXPECT_FALSE(drain(Guard(), never.get_token())) << "below the mark it returns at once";

  // 200 bytes exceed the high mark again, so this wait can end just through the close, which comes
  // from the reading side.
  for (int i = 0; i < 2; i++) ASSERT_FALSE(a->Send(m.data(), m.size()));
  auto closed = std::async(std::launch::async, [&] { return drain(Guard(), never.get_token()); });
  b->Close();
  EXPECT_TRUE(closed.get().Is(kPipeClosed));
  // Queued messages are still delivered after a close, then the end.
  EXPECT_EQ(b->Recv(Guard(), buf, sizeof buf).n, 100u);
  EXPECT_EQ(b->Recv(Guard(), buf, sizeof buf).n, 100u);
  EXPECT_TRUE(b->Recv(Guard(), buf, sizeof buf).err.Is(kEOF));
}

// Hides the message view of a connection and hands its bytes over in uneven
// pieces, so the multiplexer runs its byte-stream read path.
class ByteOnlyConn final : public Conn {
 public:
  ByteOnlyConn(std::shared_ptr<MessageTransport> t, unsigned seed) : inner_(std::move(t)), rng_(seed) {}
  IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override {
    // Pieces of 1 to 5000 bytes, so a full frame takes several reads and a header may be split.
    // The fixed seed makes the sizes repeatable.
    return inner_.Read(ctx, p, std::min<std::size_t>(n, 1 + rng_() % 5000));
  }
  base::Error Write(const std::uint8_t* p, std::size_t n) override { return inner_.Write(p, n); }
  base::Error Close() override { return inner_.Close(); }

 private:
  msgStream inner_;
  // Changed by each Read without a lock, so Read must not be called from two threads at once.
  std::mt19937 rng_;
};

class EchoTest : public ::testing::TestWithParam<bool> {};

// Many streams at once, each bigger than the window, echoed back by an
// answering multiplexer and compared byte for byte.
TEST_P(EchoTest, ManyConcurrentStreamsArriveByteExact) {
  const bool byteMode = GetParam();
  auto [a, b] = NewMessagePipe();
  auto conn = [&](std::shared_ptr<PipeEnd> e, unsigned seed) -> std::shared_ptr<Conn> {
    if (byteMode) return std::make_shared<ByteOnlyConn>(e, seed);
    return std::make_shared<msgStream>(e);
  };

  struct Served {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
  };
  auto served = std::make_shared<Served>();
  auto echo = [served](std::uint8_t kind, base::Bytes payload, std::shared_ptr<Stream> st) {
    // The stream is both source and target: what it receives is written back until the client's
    // half close ends it without an error. The call blocks for that whole time, so it cannot run
    // on the loop that feeds the stream.
    IoResult r = st->ReadFrom(Guard(), *st);
    EXPECT_FALSE(r.err) << r.err.Text();
    // The payload is the stream's index, from which the size follows: index 0 means 300000 bytes,
    // index 23 means 530000. Each is above the 262144 window, so no stream can finish without
    // grants.
    EXPECT_EQ(r.n, static_cast<std::size_t>(payload[0]) * 10000 + 300000);
    // The half close goes first, so the client reads all the echoed data and then a clean end.
    st->CloseWrite();
    st->Close();
    std::lock_guard lk(served->mu);
    served->done++;
    served->cv.notify_all();
  };
  auto client = StreamMux::New(conn(a, 1), StreamMux::Role::Offering, nullptr, a->Drain());
  auto agent = StreamMux::New(conn(b, 2), StreamMux::Role::Answering, echo, b->Drain());
  client->Start();
  agent->Start();

  constexpr int kStreams = 24;
  std::vector<std::thread> threads;
  // Sized before the loop and not resized afterwards, because the threads hold references to the
  // elements.
  std::vector<std::string> got(kStreams);
  std::vector<base::Bytes> sent(kStreams);
  for (int i = 0; i < kStreams; i++) {
    std::mt19937 rng(100 + i);
    sent[i].resize(300000 + 10000 * i);
    for (auto& c : sent[i]) c = static_cast<std::uint8_t>(rng());
    const std::uint8_t tag[1] = {static_cast<std::uint8_t>(i)};
    auto st = client->OpenStream(kindForward, tag);
    ASSERT_TRUE(st.ok());
    // Writing and reading need separate threads. If the client did not read, the echo would stall
    // on a full window and stop reading, and then this writer would stall as well.
    threads.emplace_back([st = *st, &data = sent[i], seed = i] {
      std::mt19937 rng(seed);
      std::size_t off = 0;
      while (off < data.size()) {
        // Pieces of up to 40000 bytes, so writes smaller than a frame and writes spanning several
        // frames both occur.
        const std::size_t k = std::min<std::size_t>(data.size() - off, 1 + rng() % 40000);
        IoResult w = st->Write(Guard(), data.data() + off, k);
        ASSERT_EQ(w.n, k) << w.err.Text();
        off += k;
      }
      EXPECT_FALSE(st->CloseWrite());
    });
    threads.emplace_back([st = *st, &out = got[i]] {
      base::Error end;
      out = ReadAll(st, &end);
      EXPECT_TRUE(end.Is(kEOF)) << end.Text();
      // The echo ends after it has seen our half close, so at this point the writer has nothing
      // left to send.
      st->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; i++) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "stream " << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of thousands of
    // bytes.
    EXPECT_TRUE(got[i] == base::AsText(sent[i])) << "stream " << i;
  }
  {
    std::unique_lock lk(served->mu);
    // The client can see the end of its stream before the handler has closed it and counted it, so
    // joining the client threads is not enough.
    served->cv.wait_for(lk, kHangGuard, [&] { return served->done == kStreams; });
    EXPECT_EQ(served->done, kStreams);
  }
  client->Close();
  // Just the client was closed. The agent's loop has to end by itself when the pipe does.
  agent->Done().WaitFor(kHangGuard);
  EXPECT_TRUE(agent->Done().Done()) << "the other end sees the connection end";
  agent->Close();
}

// Runs the whole exchange once per read path; the names replace the bare index in the test output.
INSTANTIATE_TEST_SUITE_P(Modes, EchoTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByteMode" : "MessageMode"; });

}  // namespace
}  // namespace tindrell::mux
