/*
 * Checks the conversions between hex keys, their bech32 forms npub and nsec, and the identity
 * object that pairs a secret key with its public key. Published vectors and fresh keys are taken
 * through the conversions and back, which must give the same text or key. The error tests feed
 * input that fails at one chosen step and compare the message, so the order of the checks and the
 * wording are both fixed here.
 */
#include "nostr/identity.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "nostr/bech32.hpp"
#include "support/vectors.hpp"

namespace tindrell::nostr {
namespace {

namespace json = boost::json;

// BIP-340 test vector 0: secret key 3 and its x-only public key.
constexpr const char* kSk3 = "0000000000000000000000000000000000000000000000000000000000000003";
// Kept in lower case, the form the functions return. Tests upper-case a copy to see which
// functions normalise and which refuse.
constexpr const char* kPk3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// BIP-340 test vector 5: an x that is not on the curve.
constexpr const char* kNotOnCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";

TEST(Identity, Nip19Vectors) {
  TINDRELL_LOAD_VECTOR("nip19.vectors.json", text);
  const json::value doc = json::parse(text);
  int checked = 0;
  for (const auto& v : doc.at("keys").as_array()) {
    const std::string hrp(v.at("hrp").as_string());
    const std::string b32(v.at("bech32").as_string());
    const std::string hex(v.at("hex").as_string());
    if (hrp == "npub") {
      auto pk = PubkeyFromNpub(b32);
      ASSERT_TRUE(pk.ok()) << pk.error().Text();
      EXPECT_EQ(*pk, hex);
      auto npub = EncodeNpub(hex);
      ASSERT_TRUE(npub.ok()) << npub.error().Text();
      EXPECT_EQ(*npub, b32);
    } else if (hrp == "nsec") {
      auto id = IdentityFromNsec(b32);
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(id->SecretKeyHex(), hex);
      // Starting again from hex must derive the same public key and encode to the same nsec, which
      // closes the loop from bech32 to hex and back.
      auto from_hex = IdentityFromHex(hex);
      ASSERT_TRUE(from_hex.ok());
      EXPECT_EQ(from_hex->PublicKey(), id->PublicKey());
      auto nsec = from_hex->Nsec();
      ASSERT_TRUE(nsec.ok());
      EXPECT_EQ(*nsec, b32);
    } else {
      continue;
    }
    ++checked;
  }
  // Entries with another prefix are skipped uncounted. The fixed total keeps the test from passing
  // when the vector file has no usable keys.
  EXPECT_EQ(checked, 3);
}

TEST(Identity, FromHexNormalisesAndDerives) {
  // Whitespace around the key is trimmed before its length is checked.
  auto id = IdentityFromHex("  \t" + std::string(kSk3) + "\n");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->SecretKeyHex(), kSk3);
  EXPECT_EQ(id->PublicKey(), kPk3);
  EXPECT_TRUE(ValidPublicKey(id->PublicKey()));

  auto up = IdentityFromHex("67DEA2ED018072D675F5415ECFAED7D2597555E202D85B3D65EA4E58D2D92FFA");
  ASSERT_TRUE(up.ok()) << up.error().Text();
  // Upper-case input is accepted but kept in lower case.
  EXPECT_EQ(up->SecretKeyHex(), "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  auto npub = up->Npub();
  ASSERT_TRUE(npub.ok());
  EXPECT_EQ(npub->rfind("npub1", 0), 0u);
}

TEST(Identity, FromHexErrors) {
  const std::string zero(64, '0');
  // The order of the curve's group, one above the largest secret key. Like zero, it passes the
  // length and hex checks and fails only when the public key is derived.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  struct Case {
    std::string in;
    std::string want_prefix;
  };
  // Lengths are counted after trimming, so three spaces give 0. The last three inputs have 64
  // characters and so reach the later checks.
  const Case cases[] = {
      {std::string(63, 'a'), "nostrx: secret key must be 64 hex chars, got 63"},
      {std::string(65, 'a'), "nostrx: secret key must be 64 hex chars, got 65"},
      {"   ", "nostrx: secret key must be 64 hex chars, got 0"},
      {std::string(63, 'a') + "g", "nostrx: secret key is not hex: "},
      {zero, "nostrx: derive public key: "},
      {order, "nostrx: derive public key: "},
  };
  for (const auto& c : cases) {
    auto r = IdentityFromHex(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    const std::string& msg = r.error().Text();
    // Only the start is compared, as these prefixes may be followed by the detail of the
    // underlying error.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    // Inputs of 64 characters get past the length check and may be real keys, so no message may
    // repeat them.
    if (c.in.size() == 64) { EXPECT_EQ(msg.find(c.in), std::string::npos) << "secret leaked: " << msg; }
  }
}

TEST(Identity, NewIdentityIsUsableAndFresh) {
  auto a = NewIdentity();
  auto b = NewIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->SecretKeyHex(), b->SecretKeyHex());
  EXPECT_TRUE(ValidPublicKey(a->PublicKey()));
  auto again = IdentityFromHex(a->SecretKeyHex());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublicKey(), a->PublicKey());
  auto nsec = a->Nsec();
  ASSERT_TRUE(nsec.ok());
  auto back = IdentityFromNsec(*nsec);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PublicKey(), a->PublicKey());
}

TEST(Identity, FromNsecErrors) {
  auto npub = EncodeNpub(kPk3);
  ASSERT_TRUE(npub.ok());
  // Encoding 31 bytes gives a correct checksum, so decoding succeeds and the payload length check
  // is what refuses it.
  auto short_payload = bech32Encode("nsec", base::Bytes(31, 1));
  ASSERT_TRUE(short_payload.ok());
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {*npub, "nostrx: expected an nsec, got \"npub\""},
      {*short_payload, "nostrx: nsec payload is 31 bytes, want 32"},
      {"nsec1", "nostrx: decode nsec: nostrx: bech32: bad length 5"},
  };
  for (const auto& c : cases) {
    auto r = IdentityFromNsec(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Identity, ValidPublicKey) {
  EXPECT_TRUE(ValidPublicKey(kPk3));
  std::string upper = kPk3;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No normalising here, unlike PubkeyFromNpub and EncodeNpub: callers must pass lower case.
  EXPECT_FALSE(ValidPublicKey(upper));
  EXPECT_FALSE(ValidPublicKey(kNotOnCurve));
  // Dropping two digits leaves 62, one byte short.
  EXPECT_FALSE(ValidPublicKey(std::string(kPk3).substr(2)));
  // This is p + 1, which would reduce to x = 1, a point on the curve, so only a range check can
  // refuse it.
  EXPECT_FALSE(ValidPublicKey("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30"));  // x >= p
}

TEST(PubkeyFromNpub, AcceptsHexAndNpub) {
  std::string upper = kPk3;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hex form is trimmed and lower-cased before it is checked.
  auto r = PubkeyFromNpub(" " + upper + " ");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, kPk3);

  auto npub = EncodeNpub(upper);  // EncodeNpub lower-cases too
  ASSERT_TRUE(npub.ok());
  auto back = PubkeyFromNpub("\n" + *npub);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kPk3);
}

TEST(PubkeyFromNpub, Errors) {
  auto nsec = bech32Encode("nsec", base::Bytes(32, 7));
  auto long_payload = bech32Encode("npub", base::Bytes(34, 7));
  // The same bad point is tried as npub and as plain hex. The two paths give different messages,
  // and only the hex one quotes the input.
  auto off_curve = bech32Encode("npub", *base::HexDecode(kNotOnCurve));
  // The table below dereferences all three results, so they must be checked first.
  ASSERT_TRUE(nsec.ok() && long_payload.ok() && off_curve.ok());
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {*nsec, "nostrx: expected an npub, got \"nsec\""},
      {*long_payload, "nostrx: npub payload is 34 bytes, want 32"},
      {*off_curve, "nostrx: npub did not decode to a valid public key"},
      {kNotOnCurve, std::string("nostrx: \"") + kNotOnCurve + "\" is not a valid public key"},
      {"npub1qqqqqqqq", "nostrx: decode npub: nostrx: bech32: bad checksum"},
  };
  for (const auto& c : cases) {
    auto r = PubkeyFromNpub(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(EncodeNpub, QuotesInputAsGiven) {
  std::string upper = kNotOnCurve;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = EncodeNpub(upper);
  ASSERT_FALSE(r.ok());
  // The message must quote the caller's upper-case text, not the lower-cased copy used for the
  // check.
  EXPECT_EQ(r.error().Text(), "nostrx: \"" + upper + "\" is not a valid public key");
}

}  // namespace
}  // namespace tindrell::nostr
