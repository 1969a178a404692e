/*
 * Checks NIP-44 key derivation, padding, encryption and decryption against JSON vector files,
 * hand-built padded buffers and freshly generated keys. The small helpers turn JSON strings and
 * hex into the crypto types and record a test failure on malformed hex. The vector tests count the
 * entries that pass and compare the count with a fixed total, so a shortened or extended vector
 * list fails as well as a wrong result. Internal functions are called directly where the public
 * ones hide a step or limit the length.
 */
#include <gtest/gtest.h>

#include <boost/json/src.hpp>  // header-only Boost.JSON for this test binary
#include <iostream>
#include <string>

#include "crypto/crypto.hpp"
#include "crypto/nip44_internal.hpp"
#include "support/vectors.hpp"

namespace tindrell::crypto {
namespace {

namespace json = boost::json;

// at() throws on a missing key, so a vector file with an unexpected layout fails the test instead
// of comparing empty strings.
std::string Str(const json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

// Bad hex records a failure and yields empty bytes, so the caller can carry on without touching an
// error result.
Bytes H(std::string_view hex) {
  auto r = base::HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : Bytes{};
}

Hash32 H32(std::string_view hex) {
  Bytes b = H(hex);
  Hash32 out{};
  EXPECT_EQ(b.size(), 32u) << hex;
  // The copy is capped at 32 bytes: longer input is cut and shorter input leaves zeros at the end,
  // in both cases after the size check has recorded the failure.
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), out.begin());
  return out;
}

std::string Hex(ByteView v) { return base::HexEncode(v.data, v.size); }

std::string Repeat(const std::string& pattern, std::size_t n) {
  std::string s;
  s.reserve(pattern.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += pattern;
  return s;
}

// For keys that must be valid. InvalidAllFail calls FromBytes itself, since there a refused key is
// a pass.
SecretKey Sk(std::string_view hex) {
  auto sk = SecretKey::FromBytes(H(hex));
  EXPECT_TRUE(sk.ok()) << hex;
  return sk.ok() ? *sk : SecretKey{};
}

class Nip44Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    // Skipping here also skips the test body, so the tests can rely on v2_ being loaded.
    if (!testsupport::ReadVector("nip44.vectors.json", &text)) GTEST_SKIP() << testsupport::kVectorSources;
    // v2_ owns its part of the document, so the arrays that Valid and Invalid return by reference
    // last as long as the fixture.
    v2_ = json::parse(text).at("v2");
  }
  const json::array& Valid(const char* name) { return v2_.at("valid").at(name).as_array(); }
  const json::array& Invalid(const char* name) { return v2_.at("invalid").at(name).as_array(); }
  json::value v2_;
};

TEST_F(Nip44Vectors, ValidKeysAndPadding) {
  int conv = 0;
  for (const auto& v : Valid("get_conversation_key")) {
    auto ck = Nip44ConversationKey(Sk(Str(v, "sec1")), H(Str(v, "pub2")));
    ASSERT_TRUE(ck.ok()) << ck.error().Text();
    if (Hex(*ck) == Str(v, "conversation_key")) ++conv;
    else ADD_FAILURE() << "conversation key for pub2 " << Str(v, "pub2");
  }

  int mk = 0;
  // This group is an object with one conversation key and a "keys" array, not a plain array, so
  // Valid() cannot be used for it.
  const auto& msg_keys = v2_.at("valid").at("get_message_keys");
  const Hash32 ck = H32(Str(msg_keys, "conversation_key"));
  for (const auto& v : msg_keys.at("keys").as_array()) {
    auto k = nip44::GetMessageKeys(ck, H(Str(v, "nonce")));
    ASSERT_TRUE(k.ok());
    const bool same = Hex(k->chacha_key) == Str(v, "chacha_key") && Hex(k->chacha_nonce) == Str(v, "chacha_nonce") &&
                      Hex(k->hmac_key) == Str(v, "hmac_key");
    if (same) ++mk;
    else ADD_FAILURE() << "message keys for nonce " << Str(v, "nonce");
  }

  int pad = 0;
  for (const auto& v : Valid("calc_padded_len")) {
    const auto& pair = v.as_array();
    // Each entry is a pair of message length and padded length. to_number accepts whichever number
    // type the parser stored, and a double holds integers of this size exactly.
    const auto n = static_cast<std::uint64_t>(pair[0].to_number<double>());
    const auto want = static_cast<std::uint64_t>(pair[1].to_number<double>());
    if (nip44::CalcPaddedLen(n) == want) ++pad;
    else ADD_FAILURE() << "padded length of " << n;
  }
  // The totals are the number of entries in each list; update them, and the printed ones, when the
  // vector file changes.
  EXPECT_EQ(conv, 35);
  EXPECT_EQ(mk, 32);
  EXPECT_EQ(pad, 24);
  std::cout << "[ vectors  ] NIP-44 get_conversation_key " << conv << "/35, get_message_keys " << mk
            << "/32, calc_padded_len " << pad << "/24\n";
}

TEST_F(Nip44Vectors, ValidEncryptDecrypt) {
  int ok = 0;
  for (const auto& v : Valid("encrypt_decrypt")) {
    const SecretKey s1 = Sk(Str(v, "sec1"));
    const SecretKey s2 = Sk(Str(v, "sec2"));
    const std::string want_ck = Str(v, "conversation_key");
    // Either side's secret key with the other's public key must give the same conversation key, so
    // both directions are derived.
    auto ck12 = Nip44ConversationKey(s1, XOnlyPublicKey(s2));
    auto ck21 = Nip44ConversationKey(s2, XOnlyPublicKey(s1));
    ASSERT_TRUE(ck12.ok() && ck21.ok());
    EXPECT_EQ(Hex(*ck12), want_ck);
    EXPECT_EQ(Hex(*ck21), want_ck);

    // Taken from the vector, not from the derivation above, so an error there does not also show
    // up as an encryption error.
    const Hash32 ck = H32(want_ck);
    const Hash32 nonce = H32(Str(v, "nonce"));
    const std::string plaintext = Str(v, "plaintext");
    const std::string payload = Str(v, "payload");
    // Passing the nonce makes the payload repeatable, so it can be compared byte for byte.
    // Decryption starts from the vector's payload instead of this result, which tests the two
    // separately.
    auto enc = Nip44Encrypt(plaintext, ck, &nonce);
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    auto dec = Nip44Decrypt(payload, ck);
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    if (*enc == payload && *dec == plaintext && Hex(*ck12) == want_ck) ++ok;
    else ADD_FAILURE() << "encrypt_decrypt for " << base::Quote(plaintext);
  }

  int long_ok = 0;
  for (const auto& v : Valid("encrypt_decrypt_long_msg")) {
    const Hash32 ck = H32(Str(v, "conversation_key"));
    const Hash32 nonce = H32(Str(v, "nonce"));
    const std::string plaintext =
        Repeat(Str(v, "pattern"), static_cast<std::size_t>(v.at("repeat").to_number<double>()));
    // Shows that the message was rebuilt correctly from pattern and repeat count before the
    // payload's hash is judged.
    EXPECT_EQ(Hex(Sha256(plaintext)), Str(v, "plaintext_sha256"));
    auto enc = Nip44Encrypt(plaintext, ck, &nonce);
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    // These vectors hold only a hash of the payload, so the payload just made is the one
    // decrypted.
    auto dec = Nip44Decrypt(*enc, ck);
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    if (Hex(Sha256(*enc)) == Str(v, "payload_sha256") && *dec == plaintext) ++long_ok;
    else ADD_FAILURE() << "long message of " << plaintext.size() << " bytes";
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(long_ok, 3);
  std::cout << "[ vectors  ] NIP-44 encrypt_decrypt " << ok << "/10, encrypt_decrypt_long_msg " << long_ok << "/3\n";
}

TEST_F(Nip44Vectors, InvalidAllFail) {
  // Every listed length is refused; 65536 and above because we only send
  // what every deployed peer can read.
  int lengths = 0;
  const Hash32 ck = H32("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
  for (const auto& v : Invalid("encrypt_msg_lengths")) {
    const auto n = static_cast<std::size_t>(v.to_number<double>());
    auto r = Nip44Encrypt(std::string(n, 'a'), ck);
    // rfind with position 0 matches only at the start, so this is a prefix test: the refusal must
    // come from NIP-44's own checks.
    if (!r.ok() && r.error().Text().rfind("nip44: ", 0) == 0) ++lengths;
    else ADD_FAILURE() << "encrypt of " << n << " bytes was accepted";
    if (n > 65535) {
      EXPECT_EQ(r.error().Text().rfind("nip44: plaintext too long", 0), 0u) << r.error().Text();
    }
  }

  int conv = 0;
  for (const auto& v : Invalid("get_conversation_key")) {
    auto sk = SecretKey::FromBytes(H(Str(v, "sec1")));
    // A bad pair may be refused at either step: when the secret key is read or when it is combined
    // with the public key. The || also keeps a refused key from being dereferenced.
    const bool refused = !sk.ok() || !Nip44ConversationKey(*sk, H(Str(v, "pub2"))).ok();
    if (refused) ++conv;
    else ADD_FAILURE() << Str(v, "note");
  }

  // Each payload must fail for the reason the vector names.
  int dec = 0;
  for (const auto& v : Invalid("decrypt")) {
    const std::string note = Str(v, "note");
    // Maps the vector's note to the text our error must contain. A note starting with "invalid
    // MAC" expects "invalid MAC", one starting with "unknown encryption version" expects "unknown
    // version", and a note that matches no entry expects "invalid payload size".
    std::string reason = "invalid payload size";
    for (const char* r : {"unknown version", "invalid base64", "invalid MAC", "invalid padding"}) {
      if (note.rfind(r == std::string("unknown version") ? "unknown encryption version" : r, 0) == 0) reason = r;
    }
    auto r = Nip44Decrypt(Str(v, "payload"), H32(Str(v, "conversation_key")));
    if (r.ok()) {
      ADD_FAILURE() << "accepted: " << note;
    } else if (r.error().Text().find(reason) == std::string::npos) {
      ADD_FAILURE() << note << ": failed with " << r.error().Text();
    } else {
      ++dec;
    }
  }
  EXPECT_EQ(lengths, 4);
  EXPECT_EQ(conv, 8);
  EXPECT_EQ(dec, 12);
  std::cout << "[ vectors  ] NIP-44 invalid encrypt_msg_lengths " << lengths << "/4, get_conversation_key " << conv
            << "/8, decrypt " << dec << "/12 refused\n";
}

TEST(Nip44, ExtendedPrefixDecrypts) {
  TINDRELL_LOAD_VECTOR("nip44.extended-prefix.vectors.json", text);
  const json::value doc = json::parse(text);
  const Hash32 ck = H32(Str(doc, "conversation_key"));
  const Hash32 nonce = H32(Str(doc, "nonce"));
  const std::string pattern = Str(doc, "pattern");
  int ok = 0, total = 0;
  for (const auto& v : doc.at("vectors").as_array()) {
    ++total;
    const auto n = static_cast<std::size_t>(v.at("plaintext_len").to_number<double>());
    // n serves as the repeat count here and as the message length below, so the pattern has to be
    // a single byte.
    const std::string plaintext = Repeat(pattern, n);
    EXPECT_EQ(Hex(Sha256(plaintext)), Str(v, "plaintext_sha256"));
    EXPECT_EQ(nip44::CalcPaddedLen(n), static_cast<std::uint64_t>(v.at("padded_len").to_number<double>()));
    // The vectors give only the payload's hash, so the payload is rebuilt
    // with the length-unlimited encoder and must hash the same.
    auto payload = nip44::EncryptAnyLength(plaintext, ck, nonce);
    ASSERT_TRUE(payload.ok()) << payload.error().Text();
    EXPECT_EQ(Hex(Sha256(*payload)), Str(v, "payload_sha256")) << n;
    auto dec = Nip44Decrypt(*payload, ck);
    ASSERT_TRUE(dec.ok()) << n << ": " << dec.error().Text();
    if (Hex(Sha256(*payload)) == Str(v, "payload_sha256") && *dec == plaintext) ++ok;
    // The public encoder stops at 65535 bytes although decryption accepts the longer messages
    // above; this holds that limit in place.
    EXPECT_EQ(Nip44Encrypt(plaintext, ck, &nonce).ok(), n <= 65535) << n;
  }
  EXPECT_EQ(ok, 3);
  std::cout << "[ vectors  ] NIP-44 extended prefix " << ok << "/" << total << " decrypted\n";
}

TEST(Nip44, UnpadRejectsMalformedPrefixes) {
  // Builds a length prefix followed by `body` filler bytes; `body` does not count the prefix.
  auto padded = [](std::initializer_list<std::uint8_t> prefix, std::size_t body) {
    Bytes b(prefix);
    b.resize(b.size() + body, 'a');
    return b;
  };
  // The classic prefix is a two-byte length, high byte first: {0, 5} means 5 bytes, padded to 32,
  // while 33 bytes need 64. The extended form is two zero bytes and a four-byte length, and is
  // refused for a length as short as 5. The padded size must match the length exactly, so both too
  // little and too much filler fail.
  struct Case {
    const char* name;
    Bytes padded;
    bool ok;
  } cases[] = {
      {"classic 5 bytes in 32", padded({0, 5}, 32), true},
      {"classic 33 bytes in 64", padded({0, 33}, 64), true},
      {"classic, body too short for the length", padded({0, 33}, 32), false},
      {"classic, body padded too far", padded({0, 5}, 64), false},
      {"zero length, nothing after", padded({0, 0}, 0), false},
      {"extended prefix for a short message", padded({0, 0, 0, 0, 0, 5}, 32), false},
      {"extended prefix truncated", padded({0, 0, 0}, 0), false},
      {"one byte", padded({5}, 0), false},
  };
  for (const auto& c : cases) {
    auto r = nip44::Unpad(c.padded);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().Text(), "nip44: invalid padding") << c.name;
    }
  }
  // Only the 5 bytes named by the prefix come back, not the 27 filler bytes after them.
  EXPECT_EQ(*nip44::Unpad(padded({0, 5}, 32)), "aaaaa");
}

TEST(Nip44, RoundTripWithFreshKeys) {
  auto a = SecretKey::Generate();
  auto b = SecretKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto ck = Nip44ConversationKey(*a, XOnlyPublicKey(*b));
  auto ck_other = Nip44ConversationKey(*b, XOnlyPublicKey(*a));
  ASSERT_TRUE(ck.ok() && ck_other.ok());
  auto p1 = Nip44Encrypt("hello", *ck);
  auto p2 = Nip44Encrypt("hello", *ck);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_NE(*p1, *p2);  // fresh nonce each time
  // Decrypts with the key derived from the other side, as a real recipient would.
  EXPECT_EQ(*Nip44Decrypt(*p1, *ck_other), "hello");
  Hash32 wrong = *ck;
  // One flipped bit changes the message keys derived from the conversation key, so the MAC check
  // must fail and no garbled plaintext is returned.
  wrong[0] ^= 1;
  auto r = Nip44Decrypt(*p1, wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "nip44: invalid MAC");
}

}  // namespace
}  // namespace tindrell::crypto
