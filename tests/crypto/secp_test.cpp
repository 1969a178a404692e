/*
 * Checks the secp256k1 side of the crypto library: BIP-340 signing and verifying, key validation
 * and ECDH. The first test walks a CSV of vectors, recomputes the public key and signature of each
 * row that carries a secret key, and compares the verify result of every row with the expected
 * one. The second uses boundary values and freshly generated keys for the rules that fixed vectors
 * do not cover.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "support/vectors.hpp"

namespace tindrell::crypto {
namespace {

Bytes H(std::string_view hex) {
  auto r = base::HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : Bytes{};
}

// Splits on bare commas with no support for quoted fields. Empty fields are kept, which matters
// because an empty secret key column is how a verify-only row is recognised.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  // getline reports no field after a trailing comma, so "a,b," would give two fields. Adding the
  // empty one by hand keeps the column count at three.
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

TEST(Bip340, AllVectors) {
  TINDRELL_LOAD_VECTOR("bip340-test-vectors.csv", csv);
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);  // header
  int rows = 0, verified = 0, signed_ok = 0, with_key = 0;
  while (std::getline(lines, line)) {
    // In a file with CRLF line ends the carriage return would otherwise stay attached to the last
    // column.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto f = SplitCsv(line);
    // Columns as used below: 0 index, 1 secret key, 2 public key, 3 auxiliary randomness, 4
    // message, 5 signature, 6 expected verify result.
    ASSERT_GE(f.size(), 7u) << line;
    ++rows;
    const std::string& index = f[0];
    const Bytes pub = H(f[2]);
    const Bytes msg = H(f[4]);
    const Bytes sig = H(f[5]);
    const bool want = f[6] == "TRUE";

    if (!f[1].empty()) {
      ++with_key;
      auto sk = SecretKey::FromBytes(H(f[1]));
      ASSERT_TRUE(sk.ok()) << index;
      const Hash32 pk = XOnlyPublicKey(*sk);
      EXPECT_EQ(Bytes(pk.begin(), pk.end()), pub) << "public key, vector " << index;
      Hash32 aux{};
      const Bytes aux_b = H(f[3]);
      ASSERT_EQ(aux_b.size(), 32u);
      std::copy(aux_b.begin(), aux_b.end(), aux.begin());
      // With the auxiliary bytes fixed, signing is deterministic, so the result can be compared
      // byte for byte.
      const Sig64 got = SchnorrSignMessage(*sk, msg, &aux);
      if (Bytes(got.begin(), got.end()) == sig) {
        ++signed_ok;
      } else {
        ADD_FAILURE() << "signature differs, vector " << index;
      }
      // SchnorrSign takes a 32-byte hash, so only messages of that length can go through it too.
      // It must then agree with SchnorrSignMessage.
      if (msg.size() == 32) {
        Hash32 m{};
        std::copy(msg.begin(), msg.end(), m.begin());
        const Sig64 got32 = SchnorrSign(*sk, m, &aux);
        EXPECT_EQ(Bytes(got32.begin(), got32.end()), sig) << "SchnorrSign, vector " << index;
      }
    }
    // The public key is passed as raw bytes, so rows with an invalid key reach the verifier, which
    // has to answer false for them.
    if (SchnorrVerify(pub, msg, sig) == want) {
      ++verified;
    } else {
      ADD_FAILURE() << "verify gave " << !want << ", vector " << index << " (" << f[7] << ")";
    }
  }
  // Fixed counts keep a truncated or partly parsed file from passing just because fewer rows were
  // checked.
  EXPECT_EQ(rows, 19);
  EXPECT_EQ(with_key, 8);
  std::cout << "[ vectors  ] BIP-340: " << verified << "/" << rows << " verified as expected, " << signed_ok << "/"
            << with_key << " signatures reproduced\n";
}

TEST(Secp, KeysSignaturesAndEcdh) {
  // Secret keys: zero, the group order and above are refused, as are wrong
  // lengths; n-1 is the largest valid key.
  const char* bad[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0102",
  };
  for (const char* b : bad) EXPECT_FALSE(SecretKey::FromBytes(H(b)).ok()) << b;
  EXPECT_TRUE(SecretKey::FromBytes(H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")).ok());

  auto a = SecretKey::Generate();
  auto b = SecretKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  const Hash32 pa = XOnlyPublicKey(*a);
  const Hash32 pb = XOnlyPublicKey(*b);
  EXPECT_TRUE(ValidXOnlyPublicKey(pa));
  // An x of zero belongs to no point on the curve.
  EXPECT_FALSE(ValidXOnlyPublicKey(Hash32{}));
  EXPECT_FALSE(ValidXOnlyPublicKey(ByteView(pa.data(), 31)));

  // Fresh aux randomness: different signatures, both valid, bound to the
  // message and the key.
  const Hash32 msg = Sha256("event");
  const Sig64 s1 = SchnorrSign(*a, msg);
  const Sig64 s2 = SchnorrSign(*a, msg);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(SchnorrVerify(pa, msg, s1));
  EXPECT_TRUE(SchnorrVerify(pa, msg, s2));
  EXPECT_FALSE(SchnorrVerify(pb, msg, s1));
  EXPECT_FALSE(SchnorrVerify(pa, Sha256("other"), s1));
  EXPECT_FALSE(SchnorrVerify(pa, msg, ByteView(s1.data(), 63)));

  // A default (all-zero) key cannot sign anything that verifies.
  const SecretKey zero;
  // Neither call reports an error for the zero key. The failure shows only in the value: an
  // invalid public key here and an all-zero signature from SchnorrSign below.
  EXPECT_FALSE(ValidXOnlyPublicKey(XOnlyPublicKey(zero)));
  EXPECT_EQ(SchnorrSign(zero, msg), Sig64{});

  // ECDH is symmetric and yields the raw x coordinate.
  auto ab = EcdhX(*a, pb);
  auto ba = EcdhX(*b, pa);
  ASSERT_TRUE(ab.ok() && ba.ok());
  // Both sides reach the same point up to its sign, and a point and its negative share one x. That
  // is why public keys without a y coordinate are enough.
  EXPECT_EQ(*ab, *ba);
  EXPECT_TRUE(ValidXOnlyPublicKey(*ab));  // it is itself a curve x coordinate
  // A peer key that is not on the curve, or is one byte short, gives an error and no shared value.
  EXPECT_FALSE(EcdhX(*a, Hash32{}).ok());
  EXPECT_FALSE(EcdhX(*a, ByteView(pb.data(), 31)).ok());
}

}  // namespace
}  // namespace tindrell::crypto
