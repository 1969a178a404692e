/*
 * Encrypts and decrypts whole buffers in memory with ChaCha20, AES-256-GCM and XChaCha20-Poly1305.
 * The first two share the OpenSSL helpers here, which feed data of any size through an int-sized
 * interface; the third goes to libsodium in one call. The sealing functions append a 16-byte tag,
 * and the opening functions return plaintext once that tag has verified, or an Error with the
 * output buffer wiped. When OpenSSL fails while encrypting, the process aborts, because those
 * functions have no error result.
 */
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.hpp"
#include "crypto/detail.hpp"

namespace tindrell::crypto {

namespace {

// Lets unique_ptr release the context on each return path, including the early error returns in
// AesGcmOpen. Freeing it also clears the key schedule it holds.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are int; longer inputs go through in slices.
constexpr std::size_t kSlice = 1u << 30;

// Advances out by what OpenSSL reports and in by what was consumed; for these stream-like modes
// the two are equal, so out needs n bytes of room. An input of 2.5 GiB goes through as 1, 1 and
// 0.5 GiB. With n == 0 OpenSSL is not called, so null pointers are fine for empty input.
bool UpdateAll(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    const std::size_t take = n < kSlice ? n : kSlice;
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(take))
                           : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(take));
    if (ok != 1) return false;
    out += outl;
    in += take;
    n -= take;
  }
  return true;
}

// A null output pointer is how GCM tells associated data from message data. It must run after the
// key and nonce are set and before the first UpdateAll, since GCM authenticates the associated
// data first.
bool AadAll(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView aad) {
  std::size_t n = aad.size;
  const std::uint8_t* p = aad.data;
  while (n > 0) {
    const std::size_t take = n < kSlice ? n : kSlice;
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, p, static_cast<int>(take))
                           : EVP_DecryptUpdate(ctx, nullptr, &outl, p, static_cast<int>(take));
    if (ok != 1) return false;
    p += take;
    n -= take;
  }
  return true;
}

[[noreturn]] void CipherFailure(const char* what) {
  // Only allocation failure inside OpenSSL gets here with valid key and
  // nonce sizes; handing back unencrypted or partial output is not an option.
  std::fprintf(stderr, "tindrell: %s failed inside OpenSSL\n", what);
  std::abort();
}

}  // namespace

// The cipher XORs a keystream into the data, so the same call also decrypts; Nip44Decrypt relies
// on that. The output has the same length as the input, and nothing here authenticates it.
Bytes ChaCha20(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView data) {
  // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter followed
  // by the 96-bit nonce.
  std::uint8_t iv[16] = {0, 0, 0, 0};
  // Bytes 0 to 3 stay zero as the starting counter, and the nonce fills bytes 4 to 15.
  std::memcpy(iv + 4, nonce.data(), nonce.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(data.size);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1 ||
      !UpdateAll(ctx.get(), true, out.data(), data.data, data.size)) {
    CipherFailure("ChaCha20");
  }
  return out;
}

// A nonce must not be used twice with one key: GCM would then leak the XOR of the plaintexts and
// allow forged tags.
Bytes AesGcmSeal(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView plaintext, ByteView aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size + 16);
  int outl = 0;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce, then
  // associated data, then plaintext. The tag can be read once Final has run. Final itself adds no
  // bytes in GCM, so the tag lands directly behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !AadAll(ctx.get(), true, aad) || !UpdateAll(ctx.get(), true, out.data(), plaintext.data, plaintext.size) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size) != 1) {
    CipherFailure("AES-256-GCM");
  }
  return out;
}

Result<Bytes> AesGcmOpen(const Hash32& key, const std::array<std::uint8_t, 12>& nonce, ByteView sealed,
                         ByteView aad) {
  if (sealed.size < 16) return Error::New("crypto: aes-gcm: ciphertext shorter than its tag");
  // The size check above keeps this from wrapping. A sealed input of exactly 16 bytes is a tag
  // over an empty message and gives n == 0.
  const std::size_t n = sealed.size - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data + n, 16);
  int outl = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !AadAll(ctx.get(), false, aad) || !UpdateAll(ctx.get(), false, out.data(), sealed.data, n) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) {
    // Decryption may already have written plaintext when a later step in this chain fails, so the
    // buffer is wiped here too.
    base::SecureZero(out);
    return Error::New("crypto: aes-gcm: cipher setup failed");
  }
  // This is the step that compares the tag; until it succeeds, out holds unverified plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &outl) != 1) {
    // Unauthenticated plaintext must not linger.
    base::SecureZero(out);
    return Error::New("crypto: aes-gcm: message authentication failed");
  }
  return out;
}

Bytes XChaChaSeal(const Hash32& key, const std::array<std::uint8_t, 24>& nonce, ByteView plaintext, ByteView aad) {
  detail::EnsureSodium();
  Bytes out(plaintext.size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long outl = 0;
  // The null argument is the secret nonce slot, which this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &outl, plaintext.data, plaintext.size, aad.data, aad.size,
                                             nullptr, nonce.data(), key.data());
  out.resize(static_cast<std::size_t>(outl));
  return out;
}

Result<Bytes> XChaChaOpen(const Hash32& key, const std::array<std::uint8_t, 24>& nonce, ByteView sealed,
                          ByteView aad) {
  detail::EnsureSodium();
  if (sealed.size < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Error::New("crypto: xchacha20-poly1305: ciphertext shorter than its tag");
  }
  // One spare byte keeps the output pointer valid for an empty message.
  Bytes out(sealed.size - crypto_aead_xchacha20poly1305_ietf_ABYTES + 1);
  unsigned long long outl = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &outl, nullptr, sealed.data, sealed.size, aad.data,
                                                 aad.size, nonce.data(), key.data()) != 0) {
    base::SecureZero(out);
    return Error::New("crypto: xchacha20-poly1305: message authentication failed");
  }
  // Drops the spare byte: 40 sealed bytes give a 25-byte buffer, and outl is 24.
  out.resize(static_cast<std::size_t>(outl));
  return out;
}

}  // namespace tindrell::crypto
