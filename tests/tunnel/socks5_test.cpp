// The SOCKS5 wire pieces alone: request parsing, datagram and frame layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tunnel/socks5.hpp"

using namespace tindrell;
using tunnel::SocksAnswer;

namespace {

// Builds a whole request: version 5, command, a zero reserved byte, address type, address, port.
// The address goes in as given, so a name must already carry its length byte, which Name adds.
std::vector<std::uint8_t> Req(std::uint8_t cmd, std::uint8_t atyp, std::vector<std::uint8_t> addr, std::uint16_t port) {
  std::vector<std::uint8_t> b = {5, cmd, 0, atyp};
  b.insert(b.end(), addr.begin(), addr.end());
  // High byte first: port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

// One length byte, then the characters with no terminator. The length is cut to eight bits, so s
// must stay within 255 characters.
std::vector<std::uint8_t> Name(const std::string& s) {
  // Sized first: growing a one-byte vector by insert trips GCC 12's
  // -Warray-bounds in MinGW's build, a false alarm that -Werror makes fatal.
  std::vector<std::uint8_t> b(1 + s.size());
  b[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// Sixteen zero bytes with tail placed to end just before index at. V6({1}) sets only byte 15; the
// six bytes of the mapped address land on 10 to 15. A tail longer than at, or an at above 16,
// would copy outside the vector.
std::vector<std::uint8_t> V6(std::initializer_list<std::uint8_t> tail, std::size_t at = 16) {
  std::vector<std::uint8_t> b(16, 0);
  std::copy(tail.begin(), tail.end(), b.begin() + static_cast<long>(at - tail.size()));
  return b;
}

TEST(Socks5Parse, RequestsAndTheirTargets) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    SocksAnswer answer;
    std::string target;
  };
  // Only Connect yields a target. In the zero run case the groups are 2001:db8:0:0:1:0:0:1: two
  // runs of equal length, of which the first is shortened. A bad version or address type is
  // reported from four bytes alone, while a valid start that is cut short is Incomplete.
  const std::vector<Case> cases = {
      {"ipv4", Req(1, 1, {192, 0, 2, 7}, 8080), SocksAnswer::Connect, "192.0.2.7:8080"},
      {"ten-character name", Req(1, 3, Name("example.io"), 443), SocksAnswer::Connect, "example.io:443"},
      {"ipv6 loopback", Req(1, 4, V6({1}), 22), SocksAnswer::Connect, "[::1]:22"},
      {"ipv4-mapped ipv6", Req(1, 4, V6({0xff, 0xff, 10, 0, 0, 1}), 80), SocksAnswer::Connect, "10.0.0.1:80"},
      {"ipv6 with a zero run", Req(1, 4, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 1),
       SocksAnswer::Connect, "[2001:db8::1:0:0:1]:1"},
      {"ipv6 single zero group kept", Req(1, 4, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 1),
       SocksAnswer::Connect, "[2001:db8:0:1:1:1:1:1]:1"},
      {"name holding a colon", Req(1, 3, Name("a:b"), 9), SocksAnswer::Connect, "[a:b]:9"},
      {"udp associate", Req(3, 1, {0, 0, 0, 0}, 0), SocksAnswer::UDPAssociate, ""},
      {"bind", Req(2, 1, {0, 0, 0, 0}, 0), SocksAnswer::CommandNotSupported, ""},
      {"atyp 5", {5, 1, 0, 5}, SocksAnswer::AddressTypeNotSupported, ""},
      {"version 4", {4, 1, 0, 1}, SocksAnswer::BadRequest, ""},
      {"empty name", Req(1, 3, {0}, 80), SocksAnswer::BadRequest, ""},
      {"head only", {5, 1, 0, 1}, SocksAnswer::Incomplete, ""},
      {"short name", {5, 1, 0, 3, 4, 'a', 'b'}, SocksAnswer::Incomplete, ""},
      {"short ipv6", {5, 1, 0, 4, 0, 0, 0}, SocksAnswer::Incomplete, ""},
      {"three bytes", {5, 1, 0}, SocksAnswer::Incomplete, ""},
  };
  for (const auto& c : cases) {
    const auto r = tunnel::parseSocksRequest(c.in);
    EXPECT_EQ(r.answer, c.answer) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
  }
}

TEST(Socks5Parse, DatagramBecomesTheFrameOfTheSameAddress) {
  // The header takes ten bytes: two reserved, fragment 0, type 1, four of address, two of port.
  // The payload therefore starts at offset 10.
  std::vector<std::uint8_t> d = {0, 0, 0, 1, 192, 0, 2, 1, 0, 53};
  for (int i = 0; i < 20; ++i) d.push_back(static_cast<std::uint8_t>(i));
  auto parsed = tunnel::parseSocksUDPDatagram(d);
  ASSERT_TRUE(parsed);
  std::vector<std::uint8_t> frame(tunnel::proxyUDPFrameMax);
  // The frame is written through a bare pointer, so the buffer has its full size first and is then
  // cut to the returned length.
  frame.resize(tunnel::putProxyUDPFrame(parsed->address, parsed->data, frame.data()));
  // The three leading bytes are gone, and a two-byte payload length follows the port: 0, 0x14 for
  // 20 bytes.
  std::vector<std::uint8_t> want = {1, 192, 0, 2, 1, 0, 0x35, 0, 0x14};
  want.insert(want.end(), d.begin() + 10, d.end());
  EXPECT_EQ(frame, want);

  auto frag = d;
  // A non-zero fragment number is refused; fragments are not reassembled.
  frag[2] = 1;
  EXPECT_FALSE(tunnel::parseSocksUDPDatagram(frag));
  EXPECT_FALSE(tunnel::parseSocksUDPDatagram(std::vector<std::uint8_t>{0, 0, 0, 1, 1, 2, 3, 4, 0}));  // no port
  EXPECT_FALSE(tunnel::parseSocksUDPDatagram(std::vector<std::uint8_t>{0, 0, 0, 2, 1, 2, 3, 4, 0, 1}));
  auto name = tunnel::parseSocksUDPDatagram(std::vector<std::uint8_t>{0, 0, 0, 3, 1, 'h', 0, 7});
  ASSERT_TRUE(name);
  // The address keeps its type and length bytes: 3, 1, 'h', 0, 7. Nothing follows the port, which
  // is a valid empty datagram.
  EXPECT_EQ(name->address.size(), 5u);
  EXPECT_TRUE(name->data.empty());
}

// Hands out a fixed byte string at most three bytes per call, so fields straddle reads, and then
// reports kEOF on every later call.
class Bytes : public mux::Reader {
 public:
  explicit Bytes(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  mux::IoResult Read(const base::Context&, std::uint8_t* p, std::size_t n) override {
    if (pos_ == b_.size()) return {0, mux::kEOF};
    const auto k = std::min<std::size_t>({n, b_.size() - pos_, 3});  // small pieces
    std::memcpy(p, b_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

TEST(Socks5Parse, FramesReadBackToBackThenEndOrFail) {
  const base::Context ctx;
  std::vector<std::uint8_t> wire = {3, 4, 'h', 'o', 's', 't', 0, 53, 0, 2, 'o', 'k',  // name frame
                                    1, 127, 0, 0, 1, 0, 7, 0, 0};                    // empty datagram
  auto scratch = std::make_unique<tunnel::proxyUDPScratch>();
  {
    Bytes r(wire);
    // All three calls share this reader, so each must consume exactly its own frame or the next
    // would start at the wrong byte.
    tunnel::bufferedReader in(r);
    ASSERT_FALSE(tunnel::readProxyUDPFrameInto(ctx, in, *scratch));
    EXPECT_EQ(std::vector<std::uint8_t>(scratch->prefix.begin(), scratch->prefix.begin() + scratch->prefixLen),
              (std::vector<std::uint8_t>{3, 4, 'h', 'o', 's', 't', 0, 53}));
    EXPECT_EQ(std::string(scratch->payload.begin(), scratch->payload.begin() + scratch->payloadLen), "ok");
    ASSERT_FALSE(tunnel::readProxyUDPFrameInto(ctx, in, *scratch));
    EXPECT_EQ(scratch->prefixLen, 7u);
    EXPECT_EQ(scratch->payloadLen, 0u);
    // Ending between frames is a plain kEOF.
    EXPECT_TRUE(tunnel::readProxyUDPFrameInto(ctx, in, *scratch).Is(mux::kEOF));
  }
  {
    // The length promises five bytes and one arrives, so the end falls inside a frame and is
    // kUnexpectedEOF instead.
    Bytes r({1, 127, 0, 0, 1, 0, 7, 0, 5, 'a'});
    EXPECT_TRUE(tunnel::readProxyUDPFrameInto(ctx, r, *scratch).Is(mux::kUnexpectedEOF));
  }
  {
    Bytes r({9, 1, 2});
    EXPECT_EQ(tunnel::readProxyUDPFrameInto(ctx, r, *scratch).Text(), "client: udp frame bad ATYP 9");
  }
}

TEST(Socks5Parse, RepliesAreTenBytes) {
  // The port is high byte first here too: 0x1234 ends the reply as 0x12, 0x34.
  const auto r = tunnel::socksReply(tunnel::socksRepSucceeded, {127, 0, 0, 1}, 0x1234);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()),
            (std::vector<std::uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
}

}  // namespace
