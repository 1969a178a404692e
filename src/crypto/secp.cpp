/*
 * Wraps libsecp256k1 for secret keys, x-only public keys, Schnorr signatures and ECDH. Each
 * library call uses the one context that Secp() builds on first use. FromBytes range-checks a
 * secret before it becomes a SecretKey, and Generate feeds random bytes through that same check.
 * Public keys stay raw bytes and are parsed again on each use. Bad input comes back as an Error,
 * false or an all-zero array, while a failed context setup aborts.
 */
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.hpp"
#include "crypto/detail.hpp"

namespace tindrell::crypto {

namespace detail {
// The static initialiser runs once even when several threads make the first call together. The
// context is never destroyed, so the pointer stays valid until the process ends.
const secp256k1_context* Secp() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) {
      std::fputs("tindrell: secp256k1 context creation failed\n", stderr);
      std::abort();
    }
    // Blinding against side channels in signing and key generation.
    std::uint8_t seed[32];
    RandomFill(seed, sizeof seed);
    // Randomizing modifies the context, so it has to finish before the pointer is shared with
    // other threads.
    const int ok = secp256k1_context_randomize(c, seed);
    // Wiped before the result is tested, so the seed is gone on the abort path too.
    base::SecureZero(seed, sizeof seed);
    if (!ok) {
      std::fputs("tindrell: secp256k1 context randomization failed\n", stderr);
      std::abort();
    }
    return c;
  }();
  return ctx;
}
}  // namespace detail

namespace {

// Holds a keypair (which embeds the secret) and wipes it on scope exit.
struct Keypair {
  secp256k1_keypair kp;
  bool ok = false;
  // Test ok before using kp: creation fails when the secret is zero or not below the group order.
  explicit Keypair(const SecretKey& sk) { ok = secp256k1_keypair_create(detail::Secp(), &kp, sk.bytes().data()) == 1; }
  ~Keypair() { base::SecureZero(&kp, sizeof kp); }
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
};

// Replaces the library's default ECDH hash, so the caller gets the bare x coordinate. Returning 0
// here would make secp256k1_ecdh report failure.
int CopyX(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/) {
  std::memcpy(output, x32, 32);
  return 1;
}

}  // namespace

Result<SecretKey> SecretKey::FromBytes(ByteView b) {
  if (b.size != 32) {
    return Error::New("crypto: secret key must be 32 bytes, got " + std::to_string(b.size));
  }
  // The library reads exactly 32 bytes, so the size check above must come first.
  if (secp256k1_ec_seckey_verify(detail::Secp(), b.data) != 1) {
    return Error::New("crypto: secret key is zero or not below the group order");
  }
  SecretKey sk;
  std::memcpy(sk.bytes_.data(), b.data, 32);
  return sk;
}

Result<SecretKey> SecretKey::Generate() {
  Hash32 buf;
  // A draw is rejected with a chance of roughly 1 in 2^128, so a second pass is practically never
  // needed. A failing random source aborts in RandomFill and cannot keep this loop spinning.
  for (;;) {
    RandomFill(buf.data(), buf.size());
    auto sk = FromBytes(buf);
    if (sk.ok()) {
      base::SecureZero(buf.data(), buf.size());
      return sk;
    }
  }
}

bool ValidXOnlyPublicKey(ByteView pub) {
  if (pub.size != 32) return false;
  secp256k1_xonly_pubkey pk;
  return secp256k1_xonly_pubkey_parse(detail::Secp(), &pk, pub.data) == 1;
}

Hash32 XOnlyPublicKey(const SecretKey& sk) {
  // A default-constructed (all-zero) key has no public key; the zero result
  // is not a curve x coordinate, so it fails every later validity check.
  Hash32 out{};
  Keypair kp(sk);
  if (!kp.ok) return out;
  secp256k1_xonly_pubkey pub;
  // The null argument discards the y parity. A secret and its negation therefore give the same
  // public key.
  if (secp256k1_keypair_xonly_pub(detail::Secp(), &pub, nullptr, &kp.kp) != 1) return out;
  secp256k1_xonly_pubkey_serialize(detail::Secp(), out.data(), &pub);
  return out;
}

Sig64 SchnorrSign(const SecretKey& sk, const Hash32& msg, const Hash32* aux) {
  return SchnorrSignMessage(sk, msg, aux);
}

Sig64 SchnorrSignMessage(const SecretKey& sk, ByteView msg, const Hash32* aux) {
  // An invalid (all-zero) key yields an all-zero signature, which never
  // verifies, rather than a crash.
  Sig64 sig{};
  Keypair kp(sk);
  if (!kp.ok) return sig;
  Hash32 fresh;
  if (aux == nullptr) {
    RandomFill(fresh.data(), fresh.size());
    aux = &fresh;
  }
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // The field is a non-const pointer, hence the cast. It must point to 32 bytes that outlive the
  // signing call, which is why fresh is declared at function scope.
  params.ndata = const_cast<std::uint8_t*>(aux->data());
  static const std::uint8_t kEmpty = 0;
  if (secp256k1_schnorrsig_sign_custom(detail::Secp(), sig.data(), msg.size ? msg.data : &kEmpty, msg.size, &kp.kp,
                                       &params) != 1) {
    sig.fill(0);
  }
  return sig;
}

bool SchnorrVerify(ByteView pub, ByteView msg, ByteView sig) {
  if (pub.size != 32 || sig.size != 64) return false;
  secp256k1_xonly_pubkey pk;
  if (secp256k1_xonly_pubkey_parse(detail::Secp(), &pk, pub.data) != 1) return false;
  static const std::uint8_t kEmpty = 0;
  return secp256k1_schnorrsig_verify(detail::Secp(), sig.data, msg.size ? msg.data : &kEmpty, msg.size, &pk) == 1;
}

Result<Hash32> EcdhX(const SecretKey& sk, ByteView pub_xonly) {
  if (pub_xonly.size != 32) {
    return Error::New("crypto: ecdh: public key must be 32 bytes, got " + std::to_string(pub_xonly.size));
  }
  std::uint8_t compressed[33];
  // Either y would do: negating the point only negates the product, and CopyX keeps just x.
  compressed[0] = 0x02;  // the even-y point for this x
  std::memcpy(compressed + 1, pub_xonly.data, 32);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(detail::Secp(), &point, compressed, sizeof compressed) != 1) {
    return Error::New("crypto: ecdh: public key is not a point on the curve");
  }
  Hash32 x{};
  if (secp256k1_ecdh(detail::Secp(), x.data(), &point, sk.bytes().data(), CopyX, nullptr) != 1) {
    return Error::New("crypto: ecdh: secret key is invalid");
  }
  Result<Hash32> out(x);
  base::SecureZero(x.data(), x.size());
  return out;
}

}  // namespace tindrell::crypto
