/*
 * Pins down the frame format: a 12-byte header of type, flags, two reserved bytes, then id and
 * length, both big-endian, followed by a payload of up to 16384 bytes. Header and Concat build
 * messages by hand, which go whole to parseFrame or through a TrickleReader, in small pieces, to
 * readFrame. Both paths are held to the same error texts for cut frames and excess lengths, but a
 * stream that ends between frames gives a plain kEOF.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mux/frame.hpp"

namespace tindrell::mux {
namespace {

base::Bytes Header(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::uint32_t length) {
  base::Bytes h(kHeaderLen);
  putHeader(h.data(), type, flags, id, length);
  return h;
}

base::Bytes Concat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A close with FIN encodes as 03 01, then two zero bytes, then id 01020304 and length 0a0b0c0d,
// most significant byte first.
TEST(FrameTest, HeaderLayoutIsBigEndianWithZeroReserved) {
  EXPECT_EQ(base::HexEncode(Header(frameClose, flagFIN, 0x01020304, 0x0a0b0c0d)), "03010000010203040a0b0c0d");
}

TEST(FrameTest, ParseFrameLimits) {
  struct Case {
    const char* name;
    base::Bytes message;
    std::string err;           // empty: parses
    std::size_t payloadSize;   // when it parses
  };
  // One byte past the limit and fully present, so that case fails on the length check and not
  // because bytes are missing.
  const base::Bytes big(maxFramePayload + 1, 0xAB);
  // The huge length comes with no payload at all yet expects the limit error, so the length has to
  // be checked before the bytes are counted.
  const std::vector<Case> cases = {
      {"header only, empty payload", Header(frameData, 0, 7, 0), "", 0},
      {"eleven bytes", base::Bytes(11, 0), "rtc: read frame: unexpected EOF", 0},
      {"empty message", {}, "rtc: read frame: unexpected EOF", 0},
      {"largest payload", Concat(Header(frameData, 0, 7, 16384), base::Bytes(16384, 1)), "", 16384},
      {"length above max", Concat(Header(frameData, 0, 7, 16385), big), "rtc: frame length 16385 exceeds max 16384", 0},
      {"huge length", Header(frameData, 0, 7, 0xFFFFFFFF), "rtc: frame length 4294967295 exceeds max 16384", 0},
      {"shorter than its length", Concat(Header(frameData, 0, 7, 10), base::Bytes(9, 1)),
       "rtc: read frame: unexpected EOF", 0},
      {"extra bytes ignored", Concat(Header(frameData, 0, 7, 3), base::ToBytes("abcEXTRA")), "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFrame(c.message);
    if (!c.err.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->type, frameData);
    EXPECT_EQ(f->id, 7u);
    ASSERT_EQ(f->payload.size(), c.payloadSize);
    EXPECT_TRUE(std::equal(f->payload.begin(), f->payload.end(), c.message.begin() + kHeaderLen));
  }
  // Besides having the right text, the error must match kUnexpectedEOF through Is.
  auto bad = parseFrame(base::Bytes(11, 0));
  EXPECT_TRUE(bad.error().Is(kUnexpectedEOF));
}

TEST(FrameTest, ParseFrameKeepsTypeFlagsAndIgnoresReserved) {
  base::Bytes m = Concat(Header(frameClose, flagFIN, 0xFFFFFFFE, 1), {0});
  m[2] = 0x55;  // reserved bytes are not checked
  m[3] = 0xAA;
  auto f = parseFrame(m);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type, frameClose);
  EXPECT_EQ(f->flags, flagFIN);
  EXPECT_EQ(f->id, 0xFFFFFFFEu);
}

// Hands out its bytes a few at a time, as a byte stream may.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(base::Bytes data) : data_(std::move(data)) {}
  IoResult Read(const base::Context&, std::uint8_t* p, std::size_t n) override {
    if (pos_ == data_.size()) return {0, kEOF};
    // The read size cycles through 1, 2 and 4 bytes: position 0 gives 1, position 1 gives 2,
    // position 3 gives 4, and position 7 starts over. A 12-byte header therefore never arrives in
    // one read.
    const std::size_t k = std::min({n, data_.size() - pos_, std::size_t{1} + (pos_ % 7)});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), k, p);
    pos_ += k;
    return {k, {}};
  }

 private:
  base::Bytes data_;
  std::size_t pos_ = 0;
};

TEST(FrameTest, ReadFrameReassemblesFromAByteStream) {
  const base::Bytes payload(16384, 0x5A);
  base::Bytes stream = Concat(Concat(Header(frameOpen, 0, 1, 3), base::ToBytes("\x02hi")),
                              Concat(Header(frameData, 0, 1, 16384), payload));
  stream = Concat(stream, Header(framePing, 0, 9, 0));
  TrickleReader r(stream);
  base::Bytes buf;
  const base::Context ctx;

  // The calls share buf, so each payload is checked before the next call can overwrite it.
  auto f1 = readFrame(ctx, r, buf);
  ASSERT_TRUE(f1.ok()) << f1.error().Text();
  EXPECT_EQ(f1->type, frameOpen);
  EXPECT_EQ(base::AsText(base::Bytes(f1->payload.begin(), f1->payload.end())), "\x02hi");
  auto f2 = readFrame(ctx, r, buf);
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(base::Bytes(f2->payload.begin(), f2->payload.end()), payload);
  auto f3 = readFrame(ctx, r, buf);
  ASSERT_TRUE(f3.ok());
  EXPECT_EQ(f3->type, framePing);
  EXPECT_EQ(f3->id, 9u);
  EXPECT_TRUE(f3->payload.empty());
  // The stream ends exactly between two frames, which is kEOF and not the unexpected EOF of a cut
  // frame.
  auto end = readFrame(ctx, r, buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(kEOF));
}

TEST(FrameTest, ReadFrameErrors) {
  struct Case {
    const char* name;
    base::Bytes stream;
    std::string err;
  };
  // The last case is a header alone: its length must be refused before any payload is awaited, or
  // the result would be an unexpected EOF.
  const std::vector<Case> cases = {
      {"end inside header", base::Bytes(5, 0), "rtc: read frame: unexpected EOF"},
      {"end inside payload", Concat(Header(frameData, 0, 1, 100), base::Bytes(99, 0)), "rtc: read frame: unexpected EOF"},
      {"length above max", Header(frameData, 0, 1, 16385), "rtc: frame length 16385 exceeds max 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader r(c.stream);
    base::Bytes buf;
    auto f = readFrame(base::Context(), r, buf);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace tindrell::mux
