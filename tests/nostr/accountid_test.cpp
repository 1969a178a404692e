/*
 * Checks account ID derivation against fixed answers, then the error texts, the alphabet and the
 * grouped display form. Derive takes raw key bytes and DeriveHex takes hex text, and for the known
 * keys both have to give the same 20-character ID. The last character is a check character that
 * CheckChar computes from the 19 before it. Format works on a finished ID and has no error result.
 */
#include "nostr/accountid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tindrell::nostr::accountid {
namespace {

// Expected IDs computed independently (Python hashlib) from the published
// derivation: SHA-256 over the domain texts, 5-bit groups, check character.
struct Known {
  const char* pk;
  const char* id;
};
constexpr Known kKnown[] = {
    {"3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d", "VTXR4GKEFGBJQHNGH6T6"},
    {"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9", "ATQYWPG2RXR3QP3ZMBEA"},
};

TEST(AccountID, KnownAnswers) {
  for (const auto& k : kKnown) {
    auto raw = base::HexDecode(k.pk);
    ASSERT_TRUE(raw.ok());
    auto id = Derive(*raw);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(*id, k.id);
    EXPECT_EQ((*id)[19], CheckChar(id->substr(0, 19)));

    std::string upper = k.pk;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The space, the newline and the upper-case digits have to be normalised away, so that pasted
    // text gives the same ID as the raw bytes.
    auto from_hex = DeriveHex(" " + upper + "\n");
    ASSERT_TRUE(from_hex.ok()) << from_hex.error().Text();
    EXPECT_EQ(*from_hex, k.id);
  }
}

TEST(AccountID, Errors) {
  EXPECT_EQ(Derive(base::Bytes(33, 1)).error().Text(), "accountid: public key is 33 bytes, want 32");
  EXPECT_EQ(Derive(base::Bytes{}).error().Text(), "accountid: public key is 0 bytes, want 32");
  EXPECT_EQ(DeriveHex(std::string(64, 'z')).error().Text().rfind("accountid: decode public key: ", 0), 0u);
  // 62 digits are valid hex for 31 bytes, so this input passes decoding and fails at the length
  // check instead.
  EXPECT_EQ(DeriveHex(std::string(62, 'a')).error().Text(), "accountid: public key is 31 bytes, want 32");
}

TEST(AccountID, UsesOnlyTheAlphabet) {
  for (int seed = 0; seed < 16; ++seed) {
    base::Bytes pk(32);
    // The cast wraps modulo 256: seed 15 starts at 255 and carries on with 0, 1, 2.
    for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(seed * 17 + i);
    auto id = Derive(pk);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), kLength);
    EXPECT_EQ(id->find_first_not_of(kAlphabet), std::string::npos) << *id;
  }
}

TEST(AccountID, Format) {
  EXPECT_EQ(Format("VTXR4GKEFGBJQHNGH6T6"), "VTXR-4GKE-FGBJ-QHNG-H6T6");
  // Only exactly 20 characters are grouped; 19, 21 or none come back unchanged.
  EXPECT_EQ(Format("VTXR4GKEFGBJQHNGH6T"), "VTXR4GKEFGBJQHNGH6T");
  EXPECT_EQ(Format("VTXR4GKEFGBJQHNGH6T6X"), "VTXR4GKEFGBJQHNGH6T6X");
  EXPECT_EQ(Format(""), "");
}

}  // namespace
}  // namespace tindrell::nostr::accountid
