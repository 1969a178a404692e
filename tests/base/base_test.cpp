#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"

using namespace tindrell::base;
using namespace std::chrono_literals;

namespace {

struct CodePayload : ErrorPayload {
  explicit CodePayload(std::string c) : code(std::move(c)) {}
  std::string code;
  std::string Text() const override { return code; }
  bool Is(const ErrorPayload& o) const override {
    // The cast gives null for a payload of another type, so unlike payloads compare as different.
    auto* p = dynamic_cast<const CodePayload*>(&o);
    return p && p->code == code;
  }
};

TEST(Error, WrapKeepsTextAndIdentity) {
  const Error sentinel = Error::New("pairing: code expired");
  const Error wrapped = Error::Wrap("client: pair", sentinel);
  EXPECT_EQ(wrapped.Text(), "client: pair: pairing: code expired");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Identity belongs to the error object made by New, so equal text is not enough to match.
  EXPECT_FALSE(wrapped.Is(Error::New("pairing: code expired")));  // same text, other identity
  EXPECT_EQ(wrapped.Unwrap(), sentinel);
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(Error, PayloadMatchesByMeaningThroughWraps) {
  // The two payloads are separate objects. Only CodePayload::Is, which compares the codes, can
  // make them match, and it must be reached through the wrap.
  const Error e = Error::Wrap("client: ping", Error::FromPayload(std::make_shared<CodePayload>("E_DENIED")));
  EXPECT_TRUE(e.Is(Error::FromPayload(std::make_shared<CodePayload>("E_DENIED"))));
  EXPECT_FALSE(e.Is(Error::FromPayload(std::make_shared<CodePayload>("E_IO"))));
  ASSERT_NE(e.As<CodePayload>(), nullptr);
  EXPECT_EQ(e.As<CodePayload>()->code, "E_DENIED");
}

TEST(Error, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  const Error why = Error::New("relay lost");
  cancel(why);
  EXPECT_TRUE(child.Done());
  // Err says how the context ended and is the same for every cancel, while Cause carries the
  // reason given to cancel.
  EXPECT_EQ(child.Err(), kCanceled);
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(child.Cause().Is(why));
  // A child of an ended parent is born ended.
  auto [late, c3] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_child();
}

TEST(Context, DeadlineEndsAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The thread waits on its own copy of the context. Nothing calls cancel before the join, so only
  // the deadline can release it.
  std::thread t([ctx = ctx] { ctx.Wait(); });
  t.join();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // The child of a deadline context inherits the nearer deadline.
  auto [c2, cancel2] = WithTimeout(ctx, 10s);
  EXPECT_TRUE(c2.Done());
  EXPECT_EQ(c2.Err(), kDeadlineExceeded);
  cancel();
  cancel2();
}

TEST(Context, CancelBeforeDeadlineReportsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  cancel();
  EXPECT_EQ(ctx.Err(), kCanceled);
  // The context has already ended, so Sleep returns its error, not success after ten seconds.
  EXPECT_TRUE(Sleep(ctx, 10s).Is(kCanceled));
}

TEST(Channel, BoundedSendBlocksUntilReceiveOrCancel) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // Both slots are taken and nobody receives, so Send waits out the 30 ms and returns the
  // context's error. The value 3 must not have been queued.
  EXPECT_EQ(ch.Send(ctx, 3), kDeadlineExceeded);
  auto got = ch.Recv(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
  // An empty Error converts to false, so EXPECT_FALSE means the send succeeded. The receive above
  // freed the slot.
  EXPECT_FALSE(ch.Send(Context::Background(), 3));
  cancel();
}

TEST(Channel, CloseDrainsThenFails) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  // Close refuses new values but keeps queued ones, so a receiver sees kChannelClosed only after
  // the last value.
  EXPECT_EQ(*ch.Recv(Context::Background()), "a");
  EXPECT_EQ(ch.Recv(Context::Background()).error(), kChannelClosed);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(ch.Send(Context::Background(), i));
    });
  std::vector<std::thread> cs;
  for (int c = 0; c < 3; ++c)
    cs.emplace_back([&] {
      for (;;) {
        auto v = ch.Recv(Context::Background());
        if (!v.ok()) return;
        sum += *v;
      }
    });
  for (auto& t : ts) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2);
}

TEST(Channel, TimerDeliversIntoChannel) {
  Channel<int> inbox(4);
  Timer t = Timer::After(10ms, [&] { inbox.TrySend(7); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto v = inbox.Recv(ctx);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Timer stopped = Timer::After(10ms, [&] { inbox.TrySend(8); });
  EXPECT_TRUE(stopped.Stop());
  // The wait of 50 ms is longer than the 10 ms of the timer, so a timer that fired despite Stop
  // would be noticed.
  EXPECT_FALSE(inbox.RecvFor(ctx, 50ms).has_value());
  cancel();
}

TEST(Codec, HexAndBase64RoundTripAndRejectGarbage) {
  const Bytes b = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(HexEncode(b), "00ff10ab");
  EXPECT_EQ(*HexDecode("00FF10ab"), b);
  EXPECT_FALSE(HexDecode("0g").ok());
  // An odd number of digits is refused, not padded.
  EXPECT_FALSE(HexDecode("abc").ok());
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(AsText(*Base64Decode(Base64Encode(s))), s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");
  // Covers missing padding, padding in the middle, too much padding, a foreign character and
  // padding at the start.
  for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

TEST(Log, LogfmtQuotingAndLevels) {
  std::string out;
  Logger l(Level::Warn, [&](std::string_view s) { out += s; });
  l.Info("dropped", {});
  EXPECT_TRUE(out.empty());
  l.Warn("relay down", {{"relay", "wss://r.example"}, {"err", Error::New("dial: refused by peer")}, {"n", 3},
                        {"ok", false}, {"empty", ""}});
  EXPECT_NE(out.find(" level=WARN msg=\"relay down\" relay=wss://r.example err=\"dial: refused by peer\" n=3 "
                     "ok=false empty=\"\"\n"),
            std::string::npos)
      << out;
  // time=YYYY-MM-DDTHH:MM:SS.mmm then a zone
  ASSERT_GE(out.size(), 29u);
  EXPECT_EQ(out.substr(0, 5), "time=");
  // "time=" takes 5 characters and the date with its time 19, so the dot is at index 24, the
  // milliseconds at 25 to 27 and the zone at 28. That is why at least 29 characters are required
  // first.
  EXPECT_EQ(out[24], '.');
  EXPECT_TRUE(out[28] == 'Z' || out[28] == '+' || out[28] == '-') << out;
}

}  // namespace
