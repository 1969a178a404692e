/*
 * Checks the hash, MAC, key derivation, cipher, AEAD and random helpers against fixed vectors and
 * against each other. H and A turn hex literals into inputs and Hex turns results back into text,
 * so a mismatch prints as two readable strings. The tests share only constants and these helpers,
 * so they can run in any order. A vector summary line is printed at the end of a test only if
 * nothing in it has failed, because EXPECT checks record a failure and let the test run on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace tindrell::crypto {
namespace {

// A malformed literal records a non-fatal failure and yields empty bytes, so the calling test
// keeps going. ASSERT macros cannot be used here, since they need a function that returns void.
Bytes H(std::string_view hex) {
  auto r = base::HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : Bytes{};
}

// The length check is non-fatal, so the copy is bounded by the shorter of the two sizes: a short
// literal leaves trailing zeros and a long one is cut at N, with a failure recorded either way.
template <std::size_t N>
std::array<std::uint8_t, N> A(std::string_view hex) {
  Bytes b = H(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << hex;
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

std::string Hex(ByteView v) { return base::HexEncode(v.data, v.size); }

// Being a char array, this includes the terminating NUL in sizeof. Code that copies it by size has
// to subtract one, while a string_view built from it stops before the NUL.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Primitives, HashMacKdfVectors) {
  // RFC 5869 test case 1.
  const Hash32 prk = HkdfExtract(H("000102030405060708090a0b0c"), H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(Hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two rounds of SHA-256 output, 32 from the first and 10 from the second, so this
  // also covers the chaining between rounds and the final cut.
  auto okm = HkdfExpand(prk, H("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(Hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF numbers its output blocks with one byte, so 255 * 32 = 8160 bytes is the most it can
  // give. 8161 must be refused and 8160 must still work.
  EXPECT_FALSE(HkdfExpand(prk, {}, 255 * 32 + 1).ok());
  EXPECT_EQ(HkdfExpand(prk, {}, 255 * 32)->size(), 255u * 32);

  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 2202 test case 2.
  EXPECT_EQ(Hex(HmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

  // FIPS 180-2 "abc", one shot and incremental.
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The split falls inside a block, so the hasher has to buffer "a" until more input or Final()
  // arrives.
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(Hex(h.Final()), Hex(Sha256("abc")));
  if (!HasFailure()) std::cout << "[ vectors  ] RFC 5869 tc1, RFC 4231 tc2, RFC 2202 tc2, FIPS 180-2 abc: 4 passed\n";
}

TEST(Primitives, Sha256HasherCopyKeepsPrefix) {
  // Proof-of-work mining hashes a shared prefix once and copies the state.
  const std::string prefix(150, 'p');  // crosses a block boundary
  // With 64-byte blocks, 150 bytes are two full blocks plus 22 left over. A copy is therefore
  // right only if it carries the chaining state, the buffered bytes and the total length.
  Sha256Hasher base;
  base.Update(prefix);
  Sha256Hasher assigned;
  // Feeding other data first shows that assignment replaces the old state instead of adding to it.
  assigned.Update("something else");
  assigned = base;
  // Each tail starts from a new copy of the same base, so a copy that shared state with it would
  // spoil the later rounds and the last check on base.
  for (const std::string tail : {"1", "22", "nonce-123456789"}) {
    Sha256Hasher copy(base);
    copy.Update(tail);
    EXPECT_EQ(Hex(copy.Final()), Hex(Sha256(prefix + tail))) << tail;
  }
  assigned.Update("x");
  EXPECT_EQ(Hex(assigned.Final()), Hex(Sha256(prefix + "x")));
  EXPECT_EQ(Hex(base.Final()), Hex(Sha256(prefix)));  // the original is untouched by its copies
}

TEST(Primitives, Scrypt) {
  // RFC 7914 section 12.
  struct Case {
    const char* password;
    const char* salt;
    // The cost is given as a base-2 logarithm: 4 means N = 16 and 10 means N = 1024.
    unsigned logN, r, p;
    const char* want;
  } cases[] = {
      {"", "", 4, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628"
       "cf35e20c38d18906"},
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d"
       "8360cbdfa2cc0640"},
  };
  for (const auto& c : cases) {
    auto out = Scrypt(c.password, c.salt, c.logN, c.r, c.p, 64);
    // The assertion has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(Hex(*out), c.want) << c.password;
  }
  // Zero for logN or r is refused. In the third call r * p is 2^15 * 2^15 = 2^30, just past
  // scrypt's limit, which requires the product to be below 2^30.
  EXPECT_FALSE(Scrypt("pw", "salt", 0, 8, 1, 32).ok());
  EXPECT_FALSE(Scrypt("pw", "salt", 10, 0, 1, 32).ok());
  EXPECT_FALSE(Scrypt("pw", "salt", 10, 1 << 15, 1 << 15, 32).ok());
  if (!HasFailure()) std::cout << "[ vectors  ] scrypt RFC 7914: 2 passed\n";
}

TEST(Primitives, ChaCha20) {
  const Hash32 key = A<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = A<12>("000000000000004a00000000");
  // RFC 8439 2.4.2 starts at block counter 1; our counter starts at 0, so a
  // zero first block shifts the message into place.
  Bytes in(64, 0);
  // The minus one leaves out the terminating NUL, which is not part of the RFC message.
  in.insert(in.end(), kSunscreen, kSunscreen + sizeof kSunscreen - 1);
  Bytes out = ChaCha20(key, nonce, in);
  // The first 64 output bytes are the keystream of block 0, as zeros were encrypted there. The RFC
  // ciphertext starts after them, at block 1.
  EXPECT_EQ(Hex(ByteView(out.data() + 64, out.size() - 64)),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d6"
            "24e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35b"
            "e6b40b8eedf2785e42874d");
  // RFC 8439 A.1 #1: all-zero key and nonce, counter 0.
  EXPECT_EQ(Hex(ChaCha20(Hash32{}, {}, Bytes(64, 0))),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f4"
            "1518a11cc387b669b2ee6586");
  // It is its own inverse.
  EXPECT_EQ(ChaCha20(key, nonce, ChaCha20(key, nonce, in)), in);
  if (!HasFailure()) std::cout << "[ vectors  ] ChaCha20 RFC 8439 2.4.2 and A.1#1: 2 passed\n";
}

TEST(Primitives, AeadVectorsAndTampering) {
  // McGrew-Viega GCM test case 16 (AES-256, with associated data).
  const Hash32 gk = A<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto gn = A<12>("cafebabefacedbaddecaf888");
  const Bytes gp = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const Bytes gaad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The sealed form is the ciphertext followed by the 16-byte tag: 60 bytes of plaintext give 76
  // bytes here. The tampering checks below rely on that layout.
  const Bytes gsealed = AesGcmSeal(gk, gn, gp, gaad);
  EXPECT_EQ(Hex(gsealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
            "93ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");

  // draft-irtf-cfrg-xchacha A.3.1.
  const Hash32 xk = A<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto xn = A<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes xaad = H("50515253c0c1c2c3c4c5c6c7");
  const Bytes xsealed = XChaChaSeal(xk, xn, std::string_view(kSunscreen), xaad);
  EXPECT_EQ(Hex(xsealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812"
            "f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");

  // Both open their own output, and refuse a flipped bit, wrong associated
  // data or a truncated message.
  struct Aead {
    const char* name;
    // Each entry binds its own key and nonce, so the loop can vary just the sealed bytes and the
    // associated data for both ciphers. The lambdas capture by reference and must not outlive this
    // test.
    std::function<Result<Bytes>(const Bytes& sealed, const Bytes& aad)> open;
    Bytes sealed, aad, plain;
  };
  std::vector<Aead> aeads = {
      {"aes-gcm", [&](const Bytes& s, const Bytes& a) { return AesGcmOpen(gk, gn, s, a); }, gsealed, gaad, gp},
      {"xchacha", [&](const Bytes& s, const Bytes& a) { return XChaChaOpen(xk, xn, s, a); }, xsealed, xaad,
       base::ToBytes(kSunscreen)},
  };
  for (const auto& c : aeads) {
    auto ok = c.open(c.sealed, c.aad);
    // The untouched message has to open first. Otherwise the refusals below would prove nothing,
    // as an open that fails on everything would pass them.
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().Text();
    EXPECT_EQ(*ok, c.plain) << c.name;
    Bytes flipped = c.sealed;
    // Byte 3 lies in the ciphertext, while the last byte, changed further down, lies in the tag.
    // Both regions must be covered by authentication.
    flipped[3] ^= 0x01;
    EXPECT_FALSE(c.open(flipped, c.aad).ok()) << c.name;
    Bytes tag_flipped = c.sealed;
    tag_flipped.back() ^= 0x80;
    EXPECT_FALSE(c.open(tag_flipped, c.aad).ok()) << c.name;
    EXPECT_FALSE(c.open(c.sealed, Bytes{}).ok()) << c.name;
    // 15 bytes cannot even hold the 16-byte tag, so the length has to be checked before the tag is
    // split off.
    EXPECT_FALSE(c.open(Bytes(c.sealed.begin(), c.sealed.begin() + 15), c.aad).ok()) << c.name;
  }
  // Empty messages round-trip too.
  auto empty_gcm = AesGcmOpen(gk, gn, AesGcmSeal(gk, gn, Bytes{}, Bytes{}), Bytes{});
  // Sealing nothing leaves a tag alone, so 16 bytes is the shortest input that Open has to accept.
  ASSERT_TRUE(empty_gcm.ok());
  EXPECT_TRUE(empty_gcm->empty());
  auto empty_x = XChaChaOpen(xk, xn, XChaChaSeal(xk, xn, Bytes{}, Bytes{}), Bytes{});
  ASSERT_TRUE(empty_x.ok());
  EXPECT_TRUE(empty_x->empty());
  if (!HasFailure()) std::cout << "[ vectors  ] AES-256-GCM McGrew-Viega tc16, XChaCha20-Poly1305 A.3.1: 2 passed\n";
}

TEST(Primitives, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A common prefix is not enough: inputs of different length are unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));

  // Two 32-byte draws colliding means the source is broken.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  // The bound is exclusive, so a bound of 1 leaves 0 as the sole result.
  EXPECT_EQ(RandomUniform(1), 0u);
  bool seen[3] = {};
  for (int i = 0; i < 200; ++i) {
    const auto v = RandomUniform(3);
    // This must be an ASSERT, because v indexes a three-element array on the next line.
    ASSERT_LT(v, 3u);
    seen[v] = true;
  }
  // The chance that 200 fair draws miss one of the three values is about 3 * (2/3)^200, below
  // 1e-34, so a failure here points to the generator and not to bad luck.
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

}  // namespace
}  // namespace tindrell::crypto
