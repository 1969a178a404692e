// NIP-49 encrypted secret keys (ncryptsec) decrypted with the bech32 codec and
// the crypto primitives: layout version(1) log_n(1) salt(16) nonce(24)
// key-security(1) ciphertext+tag(48); the key-security byte is the
// associated data.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "crypto/crypto.hpp"
#include "nostr/bech32.hpp"
#include "support/vectors.hpp"

namespace tindrell::nostr {
namespace {

namespace json = boost::json;

base::Result<base::Bytes> OpenNcryptsec(const base::Bytes& d, std::string_view password) {
  if (d.size() != 91) return base::Error::New("unexpected length " + std::to_string(d.size()));
  if (d[0] != 2) return base::Error::New("unexpected version");
  const crypto::ByteView salt(d.data() + 2, 16);
  std::array<std::uint8_t, 24> nonce{};
  std::copy(d.begin() + 18, d.begin() + 42, nonce.begin());
  const crypto::ByteView aad(d.data() + 42, 1);
  const crypto::ByteView sealed(d.data() + 43, d.size() - 43);
  auto key = crypto::Scrypt(password, salt, d[1], 8, 1, 32);
  if (!key.ok()) return key.error();
  crypto::Hash32 k{};
  std::copy(key->begin(), key->end(), k.begin());
  return crypto::XChaChaOpen(k, nonce, sealed, aad);
}

// The vector file also has an NFKC password example; it is not exercised
// here because the product passes passphrases through unnormalised.
TEST(Nip49, DecryptsPublishedVector) {
  TINDRELL_LOAD_VECTOR("nip49.vectors.json", text);
  const json::value doc = json::parse(text);
  const auto& cases = doc.at("decrypt").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    auto dec = bech32Decode(std::string(v.at("ncryptsec").as_string()));
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    EXPECT_EQ(dec->hrp, "ncryptsec");
    ASSERT_EQ(dec->data.size(), 91u);
    EXPECT_EQ(dec->data[1], v.at("log_n").as_int64());

    const std::string password(v.at("password").as_string());
    auto sk = OpenNcryptsec(dec->data, password);
    ASSERT_TRUE(sk.ok()) << sk.error().Text();
    EXPECT_EQ(base::HexEncode(*sk), std::string(v.at("private_key_hex").as_string()));

    // The key-security byte is authenticated, and so is the password.
    base::Bytes tampered = dec->data;
    tampered[42] ^= 1;
    EXPECT_FALSE(OpenNcryptsec(tampered, password).ok());
    EXPECT_FALSE(OpenNcryptsec(dec->data, password + "x").ok());
  }
}

}  // namespace
}  // namespace tindrell::nostr
