// Debian's aiortc answers the Windows build's offer and echoes on "pk0", as
// in peerconn_posix_test.cpp; a program under Wine cannot start the Linux
// peer, so scripts/test-windows.sh starts tests/rtc/aiortc_echo.py --listen
// and names its port in TINDRELL_AIORTC_PORT, and the offer and answer lines
// go over that connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "net/socket.hpp"
#include "rtc/peerconn.hpp"
#include "rtc/peerconn_fixture.hpp"

namespace tindrell::rtc {
namespace {

using namespace peertest;

// One line from the connection, without its line break; nothing when it
// ends first.
std::optional<std::string> ReadLine(net::TCPConn& c, const base::Context& ctx) {
  std::string line;
  std::uint8_t b = 0;
  for (;;) {
    mux::IoResult r = c.Read(ctx, &b, 1);
    if (r.n == 1) {
      if (b == '\n') return line;
      line.push_back(static_cast<char>(b));
    }
    if (r.err) return std::nullopt;
  }
}

TEST(PeerConnAiortc, AnswersAndEchoesOverTheBridge) {
  const char* port = std::getenv("TINDRELL_AIORTC_PORT");
  ASSERT_NE(port, nullptr) << "TINDRELL_AIORTC_PORT is not set: scripts/test-windows.sh runs this test";
  auto ctx = Guard();
  auto peer = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)));
  ASSERT_TRUE(peer.ok()) << peer.error().Text();

  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  auto pc = PeerConn::New(cfg, true);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto offer = (*pc)->CreateOffer(ctx);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  const std::string out = base::Base64Encode(*offer) + "\n";
  ASSERT_FALSE((*peer)->Write(ctx, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()).err);
  auto line = ReadLine(**peer, ctx);
  ASSERT_TRUE(line.has_value()) << "aiortc gave no answer";
  ASSERT_EQ(line->rfind("answer ", 0), 0u) << *line;
  auto answer = base::Base64Decode(line->substr(7));
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE((*pc)->SetAnswer(std::string(base::AsText(*answer))));

  auto ch = (*pc)->Channel(ctx);
  ASSERT_TRUE(ch.ok()) << ch.error().Text();
  EXPECT_NE((*pc)->SelectedCandidatePair(), "");
  // Sizes around the multiplexer's frame limits, sent back to back.
  const std::vector<std::size_t> sizes = {1, 12, 100, 4096, 16384, 16396, 9000, 2};
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(RandomBytes(sizes[i], static_cast<std::uint32_t>(i + 7)));
    ASSERT_FALSE(ch->transport->Send(sent.back().data(), sent.back().size()));
  }
  std::vector<std::uint8_t> buf(mux::kReadBufferSize);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    mux::IoResult r = ch->transport->Recv(ctx, buf.data(), buf.size());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), sent[i]) << "message " << i;
  }
  (void)(*peer)->Close();  // the peer ends when its input does
  EXPECT_FALSE((*pc)->Close());
}

}  // namespace
}  // namespace tindrell::rtc
