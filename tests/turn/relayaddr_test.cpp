#include "turn/relayaddr.hpp"

#include <gtest/gtest.h>

#include "rtc/peerconn.hpp"
#include "turn/config.hpp"

namespace tindrell::turn {
namespace {

using namespace std::chrono_literals;

struct Good {
  std::string in;
  std::string canonical;
};
const Good kGood[] = {
    {"turn:relay.example.com:3478", "turn:relay.example.com:3478"},
    {"  TURN:relay.example.com:3478 ", "turn:relay.example.com:3478"},
    {"TuRnS:Relay.Example.com:5349?Transport=TCP", "turns:Relay.Example.com:5349?transport=tcp"},
    {"turn:relay.example.com", "turn:relay.example.com"},
    {"turn:relay.example.com?transport=udp", "turn:relay.example.com?transport=udp"},
    {"turn:10.0.0.1:03478", "turn:10.0.0.1:3478"},
    {"turn:[::1]:3478", "turn:[::1]:3478"},
    {"turns:[2001:db8::7]:443?transport=tcp", "turns:[2001:db8::7]:443?transport=tcp"},
    {"turn:[::ffff:192.0.2.1]", "turn:[::ffff:192.0.2.1]"},
    {"turn:_turn-1.example:1", "turn:_turn-1.example:1"},
    {"turn:localhost:65535", "turn:localhost:65535"},
};

struct Bad {
  std::string in;
  std::string why;
};
const Bad kBad[] = {
    {"stun:relay.example.com:3478", "it must start with turn: or turns:"},
    {"relay.example.com:3478", "it must start with turn: or turns:"},
    {"turn:", "it has no host"},
    {"turn::3478", "it has no host"},
    {"turn:relay.example.com:99999", "the port must be a number from 1 to 65535"},
    {"turn:relay.example.com:0", "the port must be a number from 1 to 65535"},
    {"turn:relay.example.com:", "the port must be a number from 1 to 65535"},
    {"turn:relay.example.com:34x8", "the port must be a number from 1 to 65535"},
    {"turn:relay.example.com:3478:1", "the port must be a number from 1 to 65535"},
    {"turn:user@relay.example.com:3478", "a user name or password does not belong in the address"},
    {"turn:relay.example.com:3478/turn", "a path does not belong in the address"},
    {"turn://relay.example.com", "a path does not belong in the address"},
    {"turns:relay.example.com:5349?transport=tls", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay.example.com?", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay.example.com?transport=", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay.example.com?transport=udp&x=1", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay.example.com?proto=udp", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay.example.com?transport=udp?transport=tcp", "the only setting it may carry is transport=udp or transport=tcp"},
    {"turn:relay..example.com", "the host is not a name or an IP address"},
    {"turn:relay example.com", "the host is not a name or an IP address"},
    {"turn:relay.example.com#x", "the host is not a name or an IP address"},
    {"turn:1.2.3.999", "the host is not a name or an IP address"},
    {"turn:[::1", "the host is not a name or an IP address"},
    {"turn:[1::2::3]:3478", "the host is not a name or an IP address"},
    {"turn:[fe80::1%eth0]:3478", "the host is not a name or an IP address"},
    {"turn:[::1]x", "the host is not a name or an IP address"},
    {"turn:::1", "it has no host"},
    {"turn:" + std::string(600, 'a'), "it is too long"},
};

TEST(RelayAddress, UsableAddressesComeOutCanonical) {
  for (const auto& c : kGood) {
    auto a = ParseRelayAddress(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->Text(), c.canonical) << c.in;
    EXPECT_TRUE(IsRelayURL(c.in)) << c.in;
    EXPECT_EQ(normaliseRelayScheme(c.in).value_or("-"), c.canonical) << c.in;
    // The canonical text reads back as itself.
    EXPECT_EQ(ParseRelayAddress(c.canonical)->Text(), c.canonical);
  }
}

TEST(RelayAddress, UnusableAddressesSayWhy) {
  for (const auto& c : kBad) {
    auto a = ParseRelayAddress(c.in);
    ASSERT_FALSE(a) << c.in << " parsed as " << a->Text();
    EXPECT_EQ(a.error().Text(), c.why) << c.in;
    EXPECT_FALSE(IsRelayURL(c.in)) << c.in;
  }
}

// The stack's own verdict on the same addresses: each one it refuses takes
// the whole server list down with it, and each one the parser lets through
// it takes.
TEST(RelayAddress, TheWebRTCStackTakesWhatTheParserLetsThrough) {
  const auto stackTakes = [](const std::string& url) {
    auto pc = rtc::PeerConn::NewOfferer(std::vector<std::string>{}, {rtc::TURNServer{{url}, "u", "c"}}, 0s, nullptr);
    if (pc.ok()) (*pc)->Close();
    return pc.ok();
  };
  for (const auto& c : kGood) EXPECT_TRUE(stackTakes(ParseRelayAddress(c.in)->Text())) << c.in;
  for (const char* refused : {"TURN:relay.example.com:3478", "turns:relay.example.com:5349?transport=tls",
                              "turn:relay.example.com:99999", "turn:user@relay.example.com:3478",
                              "turn:relay.example.com:3478/turn", "turn:"}) {
    EXPECT_FALSE(stackTakes(refused)) << refused;
    // Refused here too, or mended into a form the stack takes.
    auto a = ParseRelayAddress(refused);
    if (a) { EXPECT_TRUE(stackTakes(a->Text())) << refused; }
  }
  EXPECT_EQ(ParseRelayAddress("TURN:relay.example.com:3478")->Text(), "turn:relay.example.com:3478");
}

TEST(RelayAddress, ShownWithoutUserPartOrControlCharacters) {
  EXPECT_EQ(ShownRelayAddress(" turn:op:hunter2@relay.example.com "), "turn:…@relay.example.com");
  EXPECT_EQ(ShownRelayAddress("turn:a\x1b[2Jb"), "turn:a\u241b[2Jb");
  // Found by the fuzzer: a tab inside passed as visible.
  EXPECT_EQ(ShownRelayAddress("turns:h:5?349\tx=tls"), "turns:h:5?349 x=tls");
  const std::string shown = ShownRelayAddress("turn:" + std::string(300, 'x'));
  EXPECT_EQ(shown.size(), 80 + std::string("…").size());
}

TEST(RelayAddress, SettingsListsSkipUnusableAddressesAndSayWhich) {
  RelayNotes notes;
  const auto got = ParseTurnURLs(
      "TURN:a.example:3478, stun:s.example, turn:a.example:99999\nturns:a.example:5349?transport=tls\n"
      "turn:b.example?transport=UDP, words",
      &notes);
  EXPECT_EQ(got, (std::vector<std::string>{"turn:a.example:3478", "turn:b.example?transport=udp"}));
  EXPECT_EQ(notes.skipped, 2u);
  EXPECT_EQ(notes.Text(),
            "2 addresses skipped: \"turn:a.example:99999\" (the port must be a number from 1 to 65535), "
            "\"turns:a.example:5349?transport=tls\" (the only setting it may carry is transport=udp or transport=tcp)");
}

TEST(RelayAddress, NotesNameTheFirstFewAndCountTheRest) {
  struct Case {
    std::size_t skipped;
    std::size_t overLimit;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "1 address skipped: \"turn:x1\" (why)"},
      {5, 0, "5 addresses skipped: \"turn:x1\" (why), \"turn:x2\" (why), \"turn:x3\" (why) and 2 more"},
      {0, 7, "7 more left out: one answer may give at most 16 servers and 64 addresses"},
      {1, 2, "1 address skipped: \"turn:x1\" (why); 2 more left out: one answer may give at most 16 servers and 64 "
             "addresses"},
  };
  for (const auto& c : cases) {
    RelayNotes n;
    for (std::size_t i = 1; i <= c.skipped; ++i) n.skip("turn:x" + std::to_string(i), base::Error::New("why"));
    n.overLimit = c.overLimit;
    EXPECT_EQ(n.Text(), c.want);
    EXPECT_EQ(n.empty(), c.want.empty());
  }
}

}  // namespace
}  // namespace tindrell::turn
