// SHA-256 runs on OpenSSL's low-level interface: the EVP path fetches the
// algorithm on every context, which costs more than hashing an event, and
// proof-of-work mining hashes hundreds of thousands of times per beacon.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <new>

#include "crypto/crypto.hpp"
#include "crypto/detail.hpp"

namespace tindrell::crypto {

// Sha256Hasher keeps its context as raw bytes so that the header needs no OpenSSL type. These
// checks stop the build if the context outgrows that buffer or needs stricter alignment.
static_assert(sizeof(SHA256_CTX) <= 128, "Sha256Hasher state too small for SHA256_CTX");
static_assert(alignof(SHA256_CTX) <= 8, "Sha256Hasher state under-aligned for SHA256_CTX");

namespace {
SHA256_CTX* Ctx(std::uint8_t* state) { return reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

Hash32 Sha256(ByteView data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data, data.size);
  Hash32 out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

Sha256Hasher::Sha256Hasher() {
  new (state_) SHA256_CTX;
  SHA256_Init(Ctx(state_));
}

// Wipes the state because it may have absorbed secret input. SHA256_CTX is a plain C struct, so it
// needs no destructor call of its own.
Sha256Hasher::~Sha256Hasher() { base::SecureZero(state_, sizeof(SHA256_CTX)); }

// A byte copy is a full copy because the context holds no pointers. A hasher that has absorbed a
// shared prefix can thus be copied for each attempt and continued from there.
Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) { std::memcpy(state_, other.state_, sizeof(SHA256_CTX)); }

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  // memcpy on overlapping memory is undefined, so self-assignment is skipped.
  if (this != &other) std::memcpy(state_, other.state_, sizeof(SHA256_CTX));
  return *this;
}

void Sha256Hasher::Update(ByteView data) { SHA256_Update(Ctx(state_), data.data, data.size); }

// Appends the SHA-256 padding and consumes the state. To get a digest and keep hashing, copy the
// hasher first and finish the copy.
Hash32 Sha256Hasher::Final() {
  Hash32 out;
  SHA256_Final(out.data(), Ctx(state_));
  return out;
}

// The key length is narrowed to int for OpenSSL, so callers must keep keys below 2 GiB.
Hash32 HmacSha256(ByteView key, ByteView data) {
  Hash32 out{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.size ? key.data : &kEmpty, static_cast<int>(key.size), data.size ? data.data : &kEmpty,
       data.size, out.data(), &len);
  return out;
}

std::array<std::uint8_t, 20> HmacSha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.size ? key.data : &kEmpty, static_cast<int>(key.size), data.size ? data.data : &kEmpty,
       data.size, out.data(), &len);
  return out;
}

// RFC 5869, written over HMAC so extract and expand stay separate steps.
Hash32 HkdfExtract(ByteView salt, ByteView ikm) {
  // An absent salt means HashLen zero bytes.
  if (salt.size == 0) {
    static const Hash32 kZero{};
    return HmacSha256(kZero, ikm);
  }
  // The salt is the HMAC key and the input keying material is the message; swapping them gives a
  // different result.
  return HmacSha256(salt, ikm);
}

// Each 32-byte block is the HMAC of the previous block, info and a counter byte starting at 1. For
// 76 bytes it makes three blocks, 96 bytes, and cuts the result to 76. A length of 0 gives an
// empty result.
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  // The counter is one byte, so 255 blocks of 32 bytes is the limit.
  if (length > 255 * 32) {
    return Error::New("crypto: hkdf: requested " + std::to_string(length) + " bytes, at most 8160");
  }
  Bytes out;
  // Room for the overshoot of the last block avoids a reallocation, which would leave a copy of
  // key material in freed memory.
  out.reserve(length + 32);
  Bytes block;
  block.reserve(32 + info.size + 1);
  Hash32 t{};
  std::size_t tlen = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    // tlen is 0 in the first round, so the first block starts with info and not with 32 zero
    // bytes.
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tlen));
    block.insert(block.end(), info.data, info.data + info.size);
    block.push_back(i);
    t = HmacSha256(prk, block);
    tlen = t.size();
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  base::SecureZero(block);
  base::SecureZero(t.data(), t.size());
  return out;
}

Result<Bytes> Scrypt(ByteView password, ByteView salt, unsigned logN, unsigned r, unsigned p, std::size_t length) {
  detail::EnsureSodium();
  // The upper bound keeps the 64-bit shift below defined; far smaller values already run out of
  // memory. scrypt needs about 128 * r * N bytes, so logN 14 with r 8 takes 16 MiB.
  if (logN < 1 || logN > 63) return Error::New("crypto: scrypt: cost exponent " + std::to_string(logN) + " out of range");
  if (r == 0 || p == 0) return Error::New("crypto: scrypt: r and p must be positive");
  // Widening r first keeps the product from wrapping in 32 bits and slipping under the limit.
  if (static_cast<std::uint64_t>(r) * p >= (1ull << 30)) return Error::New("crypto: scrypt: r*p too large");
  if (length == 0) return Error::New("crypto: scrypt: output length is zero");
  Bytes out(length);
  static const std::uint8_t kEmpty = 0;
  const int rc = crypto_pwhash_scryptsalsa208sha256_ll(password.size ? password.data : &kEmpty, password.size,
                                                       salt.size ? salt.data : &kEmpty, salt.size,
                                                       std::uint64_t{1} << logN, r, p, out.data(), out.size());
  if (rc != 0) {
    // libsodium reports both parameters it rejects and memory it cannot get.
    return Error::New("crypto: scrypt: parameters rejected or out of memory (N=2^" + std::to_string(logN) +
                      ", r=" + std::to_string(r) + ", p=" + std::to_string(p) + ")");
  }
  return out;
}

// Unequal lengths return early, so the time taken can reveal the length but not where the contents
// differ.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size != b.size) return false;
  if (a.size == 0) return true;
  return CRYPTO_memcmp(a.data, b.data, a.size) == 0;
}

}  // namespace tindrell::crypto
