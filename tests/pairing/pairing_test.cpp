// Pairing codes, derivation, tags and SAS, checked against the agent
// simulator's JavaScript implementation (pure-JS @noble crypto) as well as on
// their own rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "nostr/identity.hpp"
#include "pairing/pairing.hpp"
#include "support/process.hpp"

using namespace tindrell;
namespace json = boost::json;

namespace {

std::string Hex(const crypto::Hash32& h) { return base::HexEncode(h.data(), h.size()); }

// The hex must decode to at most five bytes, since std::copy does not check the size of the array.
// Fewer bytes would leave zeros at the end.
pairing::Code CodeOf(const std::string& hex) {
  auto b = *base::HexDecode(hex);
  std::array<std::uint8_t, 5> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return pairing::Code(a);
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One set of inputs for both implementations, all as hex text, so it can go into JSON and into the
// C++ calls unchanged.
struct Case {
  std::string code, client_pk, device_pk, nonce_c, nonce_d;
};

// Runs the simulator's derivation over the cases; empty on failure.
json::array RunNode(const std::vector<Case>& cases) {
  json::array in;
  for (const auto& c : cases) {
    in.push_back(json::object{{"code", c.code},
                              {"client_pk", c.client_pk},
                              {"device_pk", c.device_pk},
                              {"nonce_c", c.nonce_c},
                              {"nonce_d", c.nonce_d}});
  }
  // Only hex digits reach the command line.
  const std::string cmd = "node '" + (testsupport::SourceDir() / "tests/agent/pairing-derive.mjs").string() + "' '" +
                          json::serialize(in) + "'";
  // popen passes the line to a shell, so the JSON sits in single quotes; its double quotes then
  // arrive intact, and nothing inside may contain a single quote.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero status discards the output even if it would parse, so a script that broke off
  // halfway is not taken for a result.
  if (pclose(p) != 0) return {};
  boost::system::error_code ec;
  auto v = json::parse(out, ec);
  if (ec || !v.is_array()) return {};
  return v.as_array();
}

std::string Str(const json::value& o, const char* key) { return std::string(o.at(key).as_string()); }

TEST(PairingCrossCheck, SimulatorDerivesTheSameValues) {
  // Missing Node packages fail the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  if (auto missing = testsupport::MissingNodePeers("agent"); !missing.empty()) FAIL() << missing;
  const std::string client = nostr::NewIdentity()->PublicKey();
  const std::string device = nostr::NewIdentity()->PublicKey();
  const std::string nc = "00112233445566778899aabbccddeeff";
  std::vector<Case> cases;
  // All bits clear, all bits set, only the lowest bit, only the highest bit, and two mixed values.
  // The single-bit codes would expose a wrong bit or byte order.
  for (const char* code : {"0000000000", "ffffffffff", "0000000001", "8000000000", "a3c91f07e2", "1234567890"}) {
    cases.push_back({code, client, device, nc, "ffeeddccbbaa99887766554433221100"});
  }
  // A SAS with three leading zeros: search the device nonce until one turns
  // up (about one in a thousand), so both sides must keep the zeros.
  const auto d0 = *pairing::Derive(CodeOf("0000000000"));
  for (int i = 0;; ++i) {
    // Room for 32 hex digits, the text of a 16-byte nonce, and the terminating zero. With i = 10
    // the nonce is thirty zeros followed by "0a".
    char nd[33];
    std::snprintf(nd, sizeof nd, "%032x", i);
    auto s = *pairing::SAS(client, device, nc, nd, d0.KSAS);
    if (s.rfind("000", 0) == 0) {
      cases.push_back({"0000000000", client, device, nc, nd});
      break;
    }
    // At one hit in a thousand, 100000 misses in a row are practically impossible, so reaching
    // this limit means the SAS is wrong and ends the loop.
    ASSERT_LT(i, 100000);
  }

  const json::array js = RunNode(cases);
  // RunNode returns an empty array on failure, which is caught here. The check must stop the test,
  // as the loop indexes js by the positions in cases.
  ASSERT_EQ(js.size(), cases.size()) << "node pairing-derive.mjs failed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& j = js[i];
    SCOPED_TRACE("code " + c.code + " nonce_d " + c.nonce_d);
    const auto code = CodeOf(c.code);
    const auto d = *pairing::Derive(code);
    EXPECT_EQ(code.Body(), Str(j, "body"));
    EXPECT_EQ(code.String(), Str(j, "text"));
    // Closes the circle on the simulator's side: the value it reports as parsed must be the hex
    // that was sent.
    EXPECT_EQ(c.code, Str(j, "parsed"));
    EXPECT_EQ(Hex(d.KPair), Str(j, "k_pair"));
    EXPECT_EQ(Hex(d.KSAS), Str(j, "k_sas"));
    EXPECT_EQ(d.SKRendezvousHex(), Str(j, "sk_rendezvous"));
    EXPECT_EQ(d.PKRendezvous, Str(j, "pk_rendezvous"));
    EXPECT_EQ(*pairing::BeaconAuth(c.client_pk, c.nonce_c, d.KPair), Str(j, "auth_c"));
    EXPECT_EQ(*pairing::HelloAuth(c.device_pk, c.nonce_c, c.nonce_d, d.KPair), Str(j, "auth_d"));
    const auto sas = *pairing::SAS(c.client_pk, c.device_pk, c.nonce_c, c.nonce_d, d.KSAS);
    EXPECT_EQ(sas, Str(j, "sas"));
    // The SAS must not depend on which key is named first, as each device may put its own first.
    // This checks the simulator's swapped result, the next line this side's.
    EXPECT_EQ(sas, Str(j, "sas_swapped"));
    EXPECT_EQ(*pairing::SAS(c.device_pk, c.client_pk, c.nonce_c, c.nonce_d, d.KSAS), sas);
    // The verifier is given the tag computed by the simulator, not the one from HelloAuth above,
    // so acceptance is tested across the two implementations.
    EXPECT_TRUE(pairing::VerifyHelloAuth(c.device_pk, c.nonce_c, c.nonce_d, Str(j, "auth_d"), d.KPair));
  }
  // The case from the search was added last. Printing the SAS as a plain number would have lost
  // these zeros.
  EXPECT_EQ(Str(js.back(), "sas").substr(0, 3), "000");
}

// The body has eight characters of five bits each for the 40-bit code, plus a ninth that the test
// takes from Body() without fixing its value.
TEST(PairingCode, TextForm) {
  const auto zero = CodeOf("0000000000");
  const std::string body = zero.Body();
  ASSERT_EQ(body.size(), 9u);
  EXPECT_EQ(body.substr(0, 8), "00000000");
  EXPECT_EQ(zero.String(), "PK1-0000-0000-" + body.substr(8));
  // 40 bits map onto 8 characters most significant first: 0x0000000001 ends
  // in "1", 0xffffffffff is all "Z".
  EXPECT_EQ(CodeOf("0000000001").Body().substr(0, 8), "00000001");
  EXPECT_EQ(CodeOf("ffffffffff").Body().substr(0, 8), "ZZZZZZZZ");
  for (const char* hex : {"0000000000", "ffffffffff", "5a5a5a5a5a"}) {
    const std::string s = CodeOf(hex).String();
    // PK1, two groups of four and the last character, joined by three dashes: 3 + 4 + 4 + 1 + 3 =
    // 15.
    ASSERT_EQ(s.size(), 15u);
    EXPECT_EQ(s.substr(0, 3), "PK1");
    EXPECT_EQ(s[3], '-');
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
  }
  EXPECT_TRUE(CodeOf("a3c91f07e2").Equal(CodeOf("a3c91f07e2")));
  // The two codes differ in the lowest bit of the last byte, so a comparison that stopped early
  // would call them equal.
  EXPECT_FALSE(CodeOf("a3c91f07e2").Equal(CodeOf("a3c91f07e3")));
}

TEST(PairingCode, GenerateAndNonceReadFullyFromTheSource) {
  // A source that hands out one byte per read, counting up.
  std::uint8_t next = 1;
  // A source may return fewer bytes than asked for, so the reader has to loop until it has enough.
  // This one ignores the requested size and always gives one byte.
  pairing::RandomSource trickle = [&](std::uint8_t* p, std::size_t) -> base::Result<std::size_t> {
    *p = next++;
    return std::size_t{1};
  };
  EXPECT_EQ(pairing::Generate(trickle)->Secret(), (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
  // Generate took exactly bytes 1 to 5, so the nonce starts at 6 and its 16 bytes end at 21, which
  // is 0x15. Reading ahead would shift these values.
  EXPECT_EQ(*pairing::NewNonce(trickle), "060708090a0b0c0d0e0f101112131415");

  pairing::RandomSource broken = [](std::uint8_t*, std::size_t) -> base::Result<std::size_t> {
    return base::Error::New("device gone");
  };
  EXPECT_EQ(pairing::Generate(broken).error().Text(), "pairing: read entropy: device gone");
  EXPECT_EQ(pairing::NewNonce(broken).error().Text(), "pairing: read nonce: device gone");
  int reads = 0;
  // One byte and then a count of zero, which means the end of the source. The partly filled code
  // must be reported as an error and not returned.
  pairing::RandomSource short_then_eof = [&](std::uint8_t* p, std::size_t) -> base::Result<std::size_t> {
    if (reads++ > 0) return std::size_t{0};
    *p = 7;
    return std::size_t{1};
  };
  EXPECT_EQ(pairing::Generate(short_then_eof).error().Text(), "pairing: read entropy: unexpected EOF");

  const auto a = *pairing::Generate(), b = *pairing::Generate();
  EXPECT_FALSE(a.Equal(b));  // 2^-40 chance of a false failure
  const auto n = *pairing::NewNonce();
  // A nonce is 16 bytes, written as 32 hex digits.
  EXPECT_EQ(n.size(), 32u);
  EXPECT_TRUE(base::HexDecode(n).ok());
}

// Both devices derive everything from the code alone, so the same code must always give the same
// values. The neighbouring code differs by a single bit and must still change each one.
TEST(PairingDerive, DeterministicAndUnrelatedForNeighbouringCodes) {
  const auto a1 = *pairing::Derive(CodeOf("a3c91f07e2"));
  const auto a2 = *pairing::Derive(CodeOf("a3c91f07e2"));
  const auto b = *pairing::Derive(CodeOf("a3c91f07e3"));
  EXPECT_EQ(a1.KPair, a2.KPair);
  EXPECT_EQ(a1.KSAS, a2.KSAS);
  EXPECT_EQ(a1.SKRendezvousHex(), a2.SKRendezvousHex());
  EXPECT_EQ(a1.PKRendezvous, a2.PKRendezvous);
  EXPECT_NE(a1.KPair, b.KPair);
  EXPECT_NE(a1.KSAS, b.KSAS);
  EXPECT_NE(a1.PKRendezvous, b.PKRendezvous);
  // The key for the tags and the key for the SAS come from the same code but must differ, so that
  // one cannot stand in for the other.
  EXPECT_NE(a1.KPair, a1.KSAS);
  EXPECT_TRUE(nostr::ValidPublicKey(a1.PKRendezvous));
}

// The code is fixed, while keys and nonces are new for each test, so the checks hold for arbitrary
// handshake values and not just for chosen ones.
class PairingTags : public ::testing::Test {
 protected:
  pairing::Derived d = *pairing::Derive(CodeOf("0102030405"));
  std::string device = nostr::NewIdentity()->PublicKey();
  std::string nc = *pairing::NewNonce();
  std::string nd = *pairing::NewNonce();
};

TEST_F(PairingTags, VerifyHelloAuthRejectsAnythingButTheExactTag) {
  const std::string good = *pairing::HelloAuth(device, nc, nd, d.KPair);
  EXPECT_TRUE(pairing::VerifyHelloAuth(device, nc, nd, good, d.KPair));
  // The tag is accepted in upper case as well, so letter case does not count as a difference.
  EXPECT_TRUE(pairing::VerifyHelloAuth(device, nc, nd, Upper(good), d.KPair));
  std::string flipped = good;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  const crypto::Hash32 other_key = pairing::Derive(CodeOf("0102030406"))->KPair;
  // A valid tag is 64 hex digits. The entries cover a wrong value, a tag one byte too short, one
  // too long, text that is not hex, and nothing at all; each must give false.
  for (const auto& [tag, why] : std::vector<std::pair<std::string, const char*>>{
           {flipped, "one hex digit changed"},
           {good.substr(0, 62), "62 hex characters"},
           {"zz" + good.substr(2), "not hex"},
           {good + "00", "one byte longer"},
           {"", "empty"}}) {
    EXPECT_FALSE(pairing::VerifyHelloAuth(device, nc, nd, tag, d.KPair)) << why;
  }
  EXPECT_FALSE(pairing::VerifyHelloAuth(device, nc, nd, good, other_key));
  EXPECT_FALSE(pairing::VerifyHelloAuth(device, nd, nc, good, d.KPair));  // nonces swapped
  // A device key that is one byte short also makes the verifier answer false, although HelloAuth
  // reports such input as an error.
  EXPECT_FALSE(pairing::VerifyHelloAuth(device.substr(2), nc, nd, good, d.KPair));
}

TEST_F(PairingTags, UpperCaseInputsGiveTheSameTagsAndSAS) {
  const std::string client = nostr::NewIdentity()->PublicKey();
  EXPECT_EQ(*pairing::BeaconAuth(client, nc, d.KPair), *pairing::BeaconAuth(Upper(client), Upper(nc), d.KPair));
  EXPECT_EQ(*pairing::HelloAuth(device, nc, nd, d.KPair),
            *pairing::HelloAuth(Upper(device), Upper(nc), Upper(nd), d.KPair));
  // Swaps the keys and changes the case of only one. Sorting the raw text would go wrong here,
  // since "B" sorts before "a" although b is the larger digit, so the order must not depend on
  // letter case.
  EXPECT_EQ(*pairing::SAS(client, device, nc, nd, d.KSAS),
            *pairing::SAS(Upper(device), client, Upper(nc), Upper(nd), d.KSAS));
}

TEST_F(PairingTags, BadInputsNameTheFieldAndLengthOnly) {
  // 62 hex digits are 31 bytes, one short of a key.
  const std::string key31(62, 'a');
  auto e = pairing::BeaconAuth(key31, nc, d.KPair);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "pairing: bad handshake input: client_pk is 31 bytes, want 32");
  EXPECT_TRUE(e.error().Is(pairing::kBadHandshakeInput));

  struct Bad {
    base::Result<std::string> got;
    std::string want_prefix;
  };
  // The SAS errors say pk_a and pk_b, by position, since that function does not know which key
  // belongs to which device. "abc" is refused for its odd number of digits, while an empty string
  // is valid hex of 0 bytes and fails on length.
  const std::vector<Bad> bad = {
      {pairing::HelloAuth(device, nc.substr(2), nd, d.KPair), "pairing: bad handshake input: nonce_c is 15 bytes, want 16"},
      {pairing::HelloAuth(device, nc, "xyz0", d.KPair), "pairing: bad handshake input: nonce_d is not hex: "},
      {pairing::HelloAuth("abc", nc, nd, d.KPair), "pairing: bad handshake input: device_pk is not hex: "},
      {pairing::SAS(device, device + "00", nc, nd, d.KSAS), "pairing: bad handshake input: pk_b is 33 bytes, want 32"},
      {pairing::SAS("", device, nc, nd, d.KSAS), "pairing: bad handshake input: pk_a is 0 bytes, want 32"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.got.ok()) << b.want_prefix;
    // Only the start is compared, because the hex errors go on with the decoder's own reason.
    EXPECT_EQ(b.got.error().Text().rfind(b.want_prefix, 0), 0u) << b.got.error().Text();
    EXPECT_TRUE(b.got.error().Is(pairing::kBadHandshakeInput));
  }
}

TEST_F(PairingTags, SASIsSixDigitsAndSymmetric) {
  const std::string client = nostr::NewIdentity()->PublicKey();
  const auto s = *pairing::SAS(client, device, nc, nd, d.KSAS);
  ASSERT_EQ(s.size(), 6u);
  // No character outside 0 to 9 is found, so neither a sign nor padding with spaces can slip in.
  EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(*pairing::SAS(device, client, nc, nd, d.KSAS), s);
  // Equal keys take the same path either way round.
  EXPECT_EQ(pairing::SAS(client, client, nc, nd, d.KSAS)->size(), 6u);
  EXPECT_NE(*pairing::SAS(client, device, nd, nc, d.KSAS), s);  // 1 in a million false failure
}

}  // namespace
