// Cryptographic primitives: hashing and MACs, key derivation, ciphers, the
// OS random source, secp256k1 keys with BIP-340 signatures and ECDH, and
// NIP-44 version 2 payload encryption. Implementations sit on OpenSSL 3,
// libsecp256k1 and libsodium; nothing else in the tree links them directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace tindrell::crypto {

using base::Bytes;
using base::Error;
using base::Result;

using Hash32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;

// Thin views so callers can pass Bytes, std::string, std::array alike.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ByteView() = default;
  ByteView(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT
  template <std::size_t N>
  ByteView(const std::array<std::uint8_t, N>& a) : data(a.data()), size(N) {}  // NOLINT
  ByteView(std::string_view s)  // NOLINT
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}  // NOLINT
  ByteView(const char* s) : ByteView(std::string_view(s)) {}  // NOLINT
};

// ---- random ----------------------------------------------------------------

// Fills from the OS CSPRNG. Failure of the OS source is unrecoverable:
// it aborts the process with a message rather than return weak bytes.
void RandomFill(std::uint8_t* p, std::size_t n);
Bytes RandomBytes(std::size_t n);
// Uniform integer in [0, n) from the CSPRNG (n > 0).
std::uint64_t RandomUniform(std::uint64_t n);

// ---- hashes, MACs, KDFs ----------------------------------------------------

Hash32 Sha256(ByteView data);

// Incremental SHA-256 (used by proof-of-work mining to hash a shared prefix
// once).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  void Update(ByteView data);
  Hash32 Final();  // the hasher must not be used after Final

 private:
  alignas(8) std::uint8_t state_[128];
};

Hash32 HmacSha256(ByteView key, ByteView data);
std::array<std::uint8_t, 20> HmacSha1(ByteView key, ByteView data);
Hash32 HkdfExtract(ByteView salt, ByteView ikm);
// length <= 255*32
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, std::size_t length);

// scrypt as in RFC 7914. logN is log2 of N.
Result<Bytes> Scrypt(ByteView password, ByteView salt, unsigned logN, unsigned r, unsigned p, std::size_t length);

// Constant-time comparison; false when lengths differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

// ---- ciphers ---------------------------------------------------------------

// ChaCha20 (RFC 8439 block function, initial counter 0) with a 12-byte nonce.
Bytes ChaCha20(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView data);

// AES-256-GCM; the output of Seal is ciphertext || 16-byte tag.
Bytes AesGcmSeal(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView plaintext, ByteView aad);
Result<Bytes> AesGcmOpen(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView sealed,
                         ByteView aad);

// XChaCha20-Poly1305 (IETF); output ciphertext || 16-byte tag.
Bytes XChaChaSeal(const Hash32& key, const std::array<std::uint8_t, 24>& nonce, ByteView plaintext, ByteView aad);
Result<Bytes> XChaChaOpen(const Hash32& key, const std::array<std::uint8_t, 24>& nonce, ByteView sealed,
                          ByteView aad);

// ---- secp256k1 -------------------------------------------------------------

// A secret scalar. It wipes itself, has no text form and no stream operator,
// so it cannot end up in a log line or an error text by accident.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey() { base::SecureZero(bytes_.data(), bytes_.size()); }
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  // Fails when the bytes are zero or not below the group order.
  static Result<SecretKey> FromBytes(ByteView b);
  static Result<SecretKey> Generate();

  const Hash32& bytes() const { return bytes_; }

 private:
  Hash32 bytes_{};
};

// True when the 32 bytes are the x coordinate of a curve point.
bool ValidXOnlyPublicKey(ByteView pub);
// The BIP-340 x-only public key of a secret key.
Hash32 XOnlyPublicKey(const SecretKey& sk);

// BIP-340 signature over a 32-byte message. aux is the auxiliary randomness
// (fresh random bytes when null).
Sig64 SchnorrSign(const SecretKey& sk, const Hash32& msg, const Hash32* aux = nullptr);
// The same over a message of any length (BIP-340 with variable-length
// messages); SchnorrSign is this with a 32-byte message.
Sig64 SchnorrSignMessage(const SecretKey& sk, ByteView msg, const Hash32* aux = nullptr);
// Accepts messages of any length (BIP-340 with variable-length messages).
bool SchnorrVerify(ByteView pub, ByteView msg, ByteView sig);

// ECDH on secp256k1 returning the unhashed 32-byte x coordinate of sk*P,
// where P is the even-y point with the given x. Fails on an invalid point.
Result<Hash32> EcdhX(const SecretKey& sk, ByteView pub_xonly);

// ---- NIP-44 version 2 -------------------------------------------------------

// conversation_key = HKDF-extract(salt "nip44-v2", shared_x).
Result<Hash32> Nip44ConversationKey(const SecretKey& sk, ByteView pub_xonly);

// Plaintext length 1..65535 bytes; longer fails with "nip44: plaintext too
// long" (every deployed peer accepts up to 65535). nonce is random when null.
Result<std::string> Nip44Encrypt(std::string_view plaintext, const Hash32& conversation_key,
                                 const Hash32* nonce = nullptr);
// Reads both the classic 2-byte length prefix and the extended one
// (00 00 then a 4-byte big-endian length) for plaintexts above 65535 bytes.
Result<std::string> Nip44Decrypt(std::string_view payload, const Hash32& conversation_key);

}  // namespace tindrell::crypto
