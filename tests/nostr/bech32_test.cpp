/*
 * Tests the bech32 codec in both directions and the bit regrouping that belongs to it. Encoding
 * turns a prefix and bytes into text with a six-character checksum, and decoding gives the prefix
 * and bytes back or an error with an exact text. The limits differ by direction: decoding takes 8
 * to 1024 characters, while encoding has no upper limit. convertBits is also tested directly,
 * because its padding rules are easier to reach with raw five-bit groups than through checksummed
 * text.
 */
#include "nostr/bech32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tindrell::nostr {
namespace {

using base::Bytes;

TEST(Bech32, DecodesKnownValidStrings) {
  struct Case {
    const char* text;
    const char* hrp;
    std::size_t bytes;
  };
  // The byte counts follow from the groups between separator and checksum: 32 groups of five bits
  // are 160 bits, so 20 bytes, and 48 groups give 30. A string that is entirely upper case is as
  // valid as its lower-case form.
  const Case cases[] = {
      {"A12UEL5L", "a", 0},
      {"a12uel5l", "a", 0},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "abcdef", 20},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "split", 30},
      {"?1ezyfcl", "?", 0},
  };
  for (const auto& c : cases) {
    auto r = bech32Decode(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->hrp, c.hrp) << c.text;
    EXPECT_EQ(r->data.size(), c.bytes) << c.text;
  }
}

TEST(Bech32, DecodeErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The "no separator" error also covers a separator in an unusable place: at the very start,
  // which leaves an empty hrp, or with fewer than six characters after it, which leaves no room
  // for the checksum. The 0x7f literal is split in two because a hex escape would otherwise
  // swallow the digit 1 that follows.
  const Case cases[] = {
      {"a1qqqqq", "nostrx: bech32: bad length 7"},
      {std::string(1025, 'q'), "nostrx: bech32: bad length 1025"},
      {"a12uEL5L", "nostrx: bech32: mixed case"},
      {"pzry9x0s0muk", "nostrx: bech32: no separator"},
      {"1pzry9x0s0muk", "nostrx: bech32: no separator"},
      {"1qzzfhee", "nostrx: bech32: no separator"},
      {"li1dgmt3", "nostrx: bech32: no separator"},  // five characters after the separator
      {"a\x7f" "1qqqqqq", "nostrx: bech32: bad hrp character"},
      {"x1b4n0q5v", "nostrx: bech32: invalid character \"b\""},
      {"A1G7SGD8", "nostrx: bech32: bad checksum"},  // checksum made over the upper-case hrp
  };
  for (const auto& c : cases) {
    auto r = bech32Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
}

TEST(Bech32, LengthLimitsAreInclusive) {
  // One hrp character, the separator and six checksum characters make 8, the least a decodable
  // string can have.
  auto shortest = bech32Encode("a", {});
  ASSERT_TRUE(shortest.ok());
  ASSERT_EQ(shortest->size(), 8u);
  EXPECT_TRUE(bech32Decode(*shortest).ok());

  // 635 bytes are 1016 five-bit values: "a" + "1" + 1016 + 6 = 1024 characters.
  Bytes payload(635);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto longest = bech32Encode("a", payload);
  ASSERT_TRUE(longest.ok());
  ASSERT_EQ(longest->size(), 1024u);
  auto r = bech32Decode(*longest);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->data, payload);

  auto too_long = bech32Encode("ab", payload);  // encoding has no limit
  ASSERT_TRUE(too_long.ok());
  // The same payload with one more hrp character is 2 + 1 + 1016 + 6 = 1025, just over the limit.
  EXPECT_EQ(bech32Decode(*too_long).error().Text(), "nostrx: bech32: bad length 1025");
}

TEST(Bech32, UpperCaseInputDecodesToLowerHrp) {
  auto enc = bech32Encode("npub", Bytes(32, 0xab));
  ASSERT_TRUE(enc.ok());
  std::string upper = *enc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = bech32Decode(upper);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->hrp, "npub");
  EXPECT_EQ(r->data, Bytes(32, 0xab));
}

TEST(Bech32, RoundTripAndSingleCharacterCorruption) {
  for (int seed = 0; seed < 8; ++seed) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + 5);
    auto enc = bech32Encode("npub", key);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->rfind("npub1", 0), 0u);
    auto dec = bech32Decode(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    EXPECT_EQ(dec->hrp, "npub");
    EXPECT_EQ(dec->data, key);

    // Starting at 5 skips "npub1". The string has 63 characters, 5 + 52 data + 6 checksum, so the
    // steps hit 5, 14, 23, 32, 41, 50 and 59, the last one inside the checksum.
    for (std::size_t pos = 5; pos < enc->size(); pos += 9) {
      std::string bad = *enc;
      // Both 'q' and 'p' belong to the bech32 alphabet, so the damaged string gets past the
      // character check and has to be caught by the checksum. Choosing between them ensures that
      // the character really changes.
      bad[pos] = bad[pos] == 'q' ? 'p' : 'q';
      auto r = bech32Decode(bad);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(r.error().Text(), "nostrx: bech32: bad checksum") << bad;
    }
  }
}

TEST(Bech32, EncodeRejectsEmptyHrp) {
  EXPECT_EQ(bech32Encode("", Bytes{1, 2}).error().Text(), "nostrx: bech32: empty hrp");
}

TEST(ConvertBits, RegroupsAndChecksPadding) {
  auto five = convertBits(Bytes{0xff}, 8, 5, true);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(*five, (Bytes{31, 28}));  // 11111 111(00)

  // Two groups hold ten bits: eight form the byte, and the two left over are dropped because they
  // are zero.
  auto back = convertBits(Bytes{31, 28}, 5, 8, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes{0xff});

  struct Case {
    Bytes in;
    unsigned from, to;
    bool pad;
    const char* want;
  };
  // 32 needs six bits, so it is no five-bit value. 29 is 11101, which leaves the bits 01 after the
  // byte. Three groups are 15 bits, and the 7 left after one byte are too many to be padding, even
  // though they are zero.
  const Case errors[] = {
      {{32}, 5, 8, false, "nostrx: bech32: value out of range"},
      {{31, 29}, 5, 8, false, "nostrx: bech32: invalid padding"},      // leftover bits not zero
      {{31, 28, 0}, 5, 8, false, "nostrx: bech32: invalid padding"},   // a whole spare group left over
  };
  for (const auto& c : errors) {
    auto r = convertBits(c.in, c.from, c.to, c.pad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tindrell::nostr
