/*
 * Pins down which relay URLs are accepted, the exact error text for those refused, and how URLs
 * are normalized. Most tests are tables passed through RunCases, which compares the whole message,
 * so rewording an error in the validator breaks rows here. Several rows hold more than one fault
 * and thereby fix the order in which checks run. The host and address helpers behind the loopback
 * and private-address rules get tables of their own, aimed at the edges of each range.
 */
#include "nostr/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tindrell::nostr {
namespace {

// allow_private relaxes only the rules on private addresses and local names; the tables below show
// the plaintext and shorthand rules holding with it set.
struct Case {
  std::string url;
  bool allow_private;
  std::string want;  // empty: accepted
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const base::Error err = ValidateRelayURL(c.url, c.allow_private);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the URL is
    // quoted so that stray whitespace shows in the output.
    EXPECT_EQ(err.Text(), c.want) << "url=" << base::Quote(c.url) << " allow_private=" << c.allow_private;
  }
}

// Loopback hosts pass without the private flag, over ws and wss alike, while single-label names,
// .local names and 10.x addresses need it. Scheme and host match without regard to case, and a
// trailing dot on localhost is tolerated.
TEST(ValidateRelayURL, Accepts) {
  RunCases({
      {"wss://relay.damus.io", false, ""},
      {"wss://relay.damus.io/", false, ""},
      {"WSS://Relay.Example.COM:443/path?x=1", false, ""},
      {"wss://relay.example.com:65535", false, ""},
      {"wss://8.8.8.8", false, ""},
      {"wss://[2606:4700::1111]:443", false, ""},
      {"ws://localhost", false, ""},
      {"ws://localhost:7777", false, ""},
      {"ws://LOCALHOST.:7777", false, ""},
      {"ws://relay.localhost", false, ""},
      {"ws://127.0.0.1:8080", false, ""},
      {"ws://127.9.9.9", false, ""},
      {"ws://[::1]:7777", false, ""},
      {"wss://127.0.0.1", false, ""},
      {"wss://relay", true, ""},
      {"wss://relay.", true, ""},
      {"wss://nas.local", true, ""},
      {"wss://10.1.2.3", true, ""},
  });
}

// Blank input counts as empty before surrounding whitespace is considered, and credentials are
// reported ahead of a fragment when both are present. A bare "#" with nothing after it still
// counts as a fragment. The messages for credentials and inner whitespace leave the URL out,
// whereas several others quote it.
TEST(ValidateRelayURL, WhitespaceAndShape) {
  RunCases({
      {"", false, "nostrx: relay url is empty"},
      {"   ", false, "nostrx: relay url is empty"},
      {" wss://relay.example.com", false, "nostrx: relay url \" wss://relay.example.com\" has surrounding whitespace"},
      {"wss://relay.example.com\n", false, "nostrx: relay url \"wss://relay.example.com\\n\" has surrounding whitespace"},
      {"wss://relay example.com", false, "nostrx: relay url contains whitespace"},
      {"wss://relay.example.com/a\tb", false, "nostrx: relay url contains whitespace"},
      {"wss:relay.example.com", false, "nostrx: relay url \"wss:relay.example.com\" is not in host form"},
      {"relay.example.com", false, "nostrx: relay url \"relay.example.com\" is not in host form"},
      {"wss://user:pw@relay.example.com", false, "nostrx: relay url must not carry credentials"},
      {"wss://user@relay.example.com#x", false, "nostrx: relay url must not carry credentials"},
      {"wss://relay.example.com#", false, "nostrx: relay url must not carry a fragment"},
      {"wss://relay.example.com/#top", false, "nostrx: relay url must not carry a fragment"},
      {"https://relay.example.com", false, "nostrx: relay url scheme \"https\" is not ws or wss"},
      {"HTTP://relay.example.com", false, "nostrx: relay url scheme \"HTTP\" is not ws or wss"},
      {"//relay.example.com", false, "nostrx: relay url scheme \"\" is not ws or wss"},
      {"wss://", false, "nostrx: relay url \"wss://\" has no host"},
      {"wss://:443/", false, "nostrx: relay url \"wss://:443/\" has no host"},
  });
  const base::Error err = ValidateRelayURL("wss://re%lay.example.com", false);
  // Finding the text at position 0 makes this a starts-with test; the parser's own explanation
  // follows the prefix and is left unchecked.
  EXPECT_EQ(err.Text().rfind("nostrx: relay url \"wss://re%lay.example.com\" is not parseable: ", 0), 0u)
      << err.Text();
}

// Valid ports run from 1 to 65535, so 0 and 65536 are the nearest refusals. The twenty-digit port
// does not fit in 64 bits and must be refused rather than wrap into range. Credentials are
// reported before a bad port.
TEST(ValidateRelayURL, Ports) {
  RunCases({
      {"wss://relay.example.com:0", false, "nostrx: relay url has an invalid port \"0\""},
      {"wss://relay.example.com:65536", false, "nostrx: relay url has an invalid port \"65536\""},
      {"wss://relay.example.com:99999999999999999999", false,
       "nostrx: relay url has an invalid port \"99999999999999999999\""},
      {"wss://relay.example.com:abc", false, "nostrx: relay url has an invalid port \"abc\""},
      {"wss://relay.example.com:44x/path", false, "nostrx: relay url has an invalid port \"44x\""},
      {"wss://[2606:4700::1111]:x1", false, "nostrx: relay url has an invalid port \"x1\""},
      {"wss://u@relay.example.com:abc", false, "nostrx: relay url must not carry credentials"},
      {"wss://relay.example.com:65535", false, ""},
  });
}

TEST(ValidateRelayURL, PlaintextOnlyForLoopback) {
  const char* want = "nostrx: plaintext ws:// is only allowed for a loopback host, got ";
  RunCases({
      {"ws://relay.example.com", false, std::string(want) + "\"relay.example.com\""},
      {"ws://relay.example.com", true, std::string(want) + "\"relay.example.com\""},
      {"ws://10.0.0.1:7777", true, std::string(want) + "\"10.0.0.1\""},
      {"ws://[fe80::1]", true, std::string(want) + "\"fe80::1\""},
      {"ws://localhost.example.com", false, std::string(want) + "\"localhost.example.com\""},
      {"ws://notlocalhost", false, std::string(want) + "\"notlocalhost\""},
  });
}

TEST(ValidateRelayURL, PrivateAddressesAndNames) {
  RunCases({
      {"wss://10.1.2.3", false, "nostrx: relay url address 10.1.2.3 is not a public address"},
      {"wss://100.64.0.1", false, "nostrx: relay url address 100.64.0.1 is not a public address"},
      {"wss://[2001:db8::1]:443", false, "nostrx: relay url address 2001:db8::1 is not a public address"},
      {"wss://[::ffff:192.168.1.1]", false, "nostrx: relay url address 192.168.1.1 is not a public address"},
      {"wss://[2001:db8::1]:443", true, ""},
      {"wss://relay", false, "nostrx: relay host \"relay\" is a single-label name; use a fully qualified host"},
      {"wss://relay.", false, "nostrx: relay host \"relay.\" is a single-label name; use a fully qualified host"},
      {"wss://NAS.Local", false, "nostrx: relay host \"NAS.Local\" is a link-local name"},
      {"wss://router.home.arpa", false, "nostrx: relay host \"router.home.arpa\" is a link-local name"},
      {"wss://db.internal", false, "nostrx: relay host \"db.internal\" is a link-local name"},
      {"wss://box.localdomain.", false, "nostrx: relay host \"box.localdomain.\" is a link-local name"},
      {"wss://notlocal", true, ""},
      {"wss://mylocal.example", false, ""},
  });
}

// The resolver reads these as IPv4 addresses (127.0.0.1, 10.0.0.1, ...), so
// the address checks above would never see what they connect to; refused
// whatever the private flag says.
TEST(ValidateRelayURL, NumericShorthandHosts) {
  const auto want = [](const std::string& host) {
    return "nostrx: relay host \"" + host +
           "\" is an address in shorthand form; write an IPv4 address as four decimal numbers";
  };
  RunCases({
      {"wss://127.1", false, want("127.1")},
      {"wss://10.1", false, want("10.1")},
      {"wss://10.1", true, want("10.1")},
      {"wss://0x7f.0.0.1", false, want("0x7f.0.0.1")},
      {"wss://0X7F.1", false, want("0X7F.1")},
      {"wss://0177.0.0.1", false, want("0177.0.0.1")},
      {"wss://2130706433", false, want("2130706433")},
      {"wss://0x7f000001:443/", false, want("0x7f000001")},
      {"wss://192.168.1", false, want("192.168.1")},
      {"wss://127.1.", false, want("127.1.")},
      {"wss://relay.example.0x1", false, want("relay.example.0x1")},
      {"wss://%31%32%37.1", false, want("127.1")},
      {"ws://127.1:7777", false, want("127.1")},
      // Names with digits in them, or a label that only starts like a number, stay names.
      {"wss://1.2.3.example.com", false, ""},
      {"wss://relay1.example.com", false, ""},
      {"wss://relay.example.0xg", false, ""},
      {"wss://8.8.8.8", false, ""},
  });
}

TEST(IsLoopbackHost, Table) {
  struct C {
    const char* host;
    bool want;
  };
  const C cases[] = {
      {"localhost", true},   {"LocalHost.", true},  {"a.b.localhost", true}, {"127.0.0.1", true},
      {"127.255.0.9", true}, {"::1", true},         {"::ffff:127.0.0.1", true},
      {"localhost..", false}, {"localhostx", false}, {"xlocalhost", false},  {"128.0.0.1", false},
      {"::2", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
}

TEST(IsGlobalUnicast, Table) {
  struct C {
    const char* addr;
    bool want;
  };
  const C cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},   {"172.32.0.1", true},        {"100.128.0.1", true},
      {"0.0.0.0", false},         {"0.1.2.3", false},          {"127.0.0.1", false},
      {"10.0.0.1", false},        {"172.16.0.1", false},       {"172.31.255.255", false},
      {"192.168.0.1", false},     {"100.64.0.1", false},       {"100.127.255.255", false},
      {"169.254.1.1", false},     {"224.0.0.1", false},        {"239.255.255.255", false},
      {"240.0.0.1", false},       {"255.255.255.255", false},  {"192.0.0.8", false},
      {"192.0.2.1", false},       {"198.18.0.1", false},       {"198.19.255.255", false},
      {"198.51.100.1", false},    {"203.0.113.1", false},      {"::ffff:10.0.0.1", false},
      {"::", false},              {"::1", false},              {"fc00::1", false},
      {"fdff::1", false},         {"fe80::1", false},          {"febf::1", false},
      {"ff02::1", false},         {"ff0e::1", false},          {"2001:db8::1", false},
      {"2001:db9::1", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.addr);
    // ASSERT is needed because the next line dereferences the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(ip.has_value()) << c.addr;
    EXPECT_EQ(isGlobalUnicast(*ip), c.want) << c.addr;
  }
  EXPECT_FALSE(ParseIP("relay.example.com").has_value());
  // The strict parser does not take shorthand, so such a host never reaches the range checks as an
  // address and needs its own refusal.
  EXPECT_FALSE(ParseIP("127.1").has_value());
}

// Scheme and host are lowercased and outer whitespace is trimmed, while path and query keep their
// case. Only one trailing slash is dropped from the path, so /Path// becomes /Path/, and the slash
// goes even when a query follows. An explicit :443 is kept, so URLs with and without it stay
// distinct.
TEST(NormalizeRelayURL, Table) {
  struct C {
    const char* in;
    const char* want;
  };
  const C cases[] = {
      {"WSS://Relay.Example.COM/", "wss://relay.example.com"},
      {"  wss://relay.example.com  ", "wss://relay.example.com"},
      {"wss://relay.example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/Path//", "wss://relay.example.com/Path/"},
      {"wss://Relay.Example.com:443/nostr/?Q=A", "wss://relay.example.com:443/nostr?Q=A"},
      {"ws://[::1]:7777/", "ws://[::1]:7777"},
      {"wss://relay.example.com:abc/", "wss://relay.example.com:abc/"},  // unparseable: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRelayURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tindrell::nostr
