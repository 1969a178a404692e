// NIP-44 version 2 payloads:
//   base64(0x02 || nonce[32] || chacha20(padded) || hmac-sha256[32])
// with keys from HKDF over the ECDH x coordinate. Decryption also reads the
// extended length prefix that newer peers use for plaintexts above 65535
// bytes; encryption stays within 65535 so every deployed peer can read us.
#include <bit>
#include <cstring>

#include "crypto/crypto.hpp"
#include "crypto/nip44_internal.hpp"

namespace tindrell::crypto {

namespace nip44 {

namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kNonceLen = 32;
constexpr std::size_t kMacLen = 32;
constexpr std::size_t kMinPayload = 132;  // base64 of the smallest message
constexpr std::size_t kMinData = 99;      // 1 + 32 + (2 + 32) + 32

// Length of padded base64, rounding up to whole groups of three bytes: 99 bytes give 132
// characters, 100 give 136.
constexpr std::uint64_t Base64Len(std::uint64_t n) { return (n + 2) / 3 * 4; }

// The largest message the extended prefix allows.
constexpr std::uint64_t kMaxData = 1 + kNonceLen + 6 + (kMaxExtendedPlaintext + 1) + kMacLen;
constexpr std::uint64_t kMaxPayload = Base64Len(kMaxData);

Error Fail(std::string_view what) { return Error::New("nip44: " + std::string(what)); }

}  // namespace

// Every MessageKeys wipes itself when it goes out of scope, so the early returns in the functions
// below need no cleanup for it.
MessageKeys::~MessageKeys() {
  base::SecureZero(chacha_key.data(), chacha_key.size());
  base::SecureZero(chacha_nonce.data(), chacha_nonce.size());
  base::SecureZero(hmac_key.data(), hmac_key.size());
}

// The conversation key is the HKDF pseudorandom key and the message nonce is the info input, so
// each nonce yields its own set of keys.
Result<MessageKeys> GetMessageKeys(const Hash32& conversation_key, ByteView nonce) {
  if (nonce.size != kNonceLen) return Fail("invalid nonce length " + std::to_string(nonce.size));
  // 76 is 32 + 12 + 32: bytes 0 to 31 are the cipher key, 32 to 43 the cipher nonce and 44 to 75
  // the MAC key. Changing these offsets breaks compatibility with other peers.
  auto okm = HkdfExpand(conversation_key, nonce, 76);
  if (!okm.ok()) return Error::Wrap("nip44: message keys", okm.error());
  MessageKeys k;
  std::memcpy(k.chacha_key.data(), okm->data(), 32);
  std::memcpy(k.chacha_nonce.data(), okm->data() + 32, 12);
  std::memcpy(k.hmac_key.data(), okm->data() + 44, 32);
  base::SecureZero(*okm);
  return k;
}

// Rounds the length up to a step that grows with the message, so the ciphertext size shows a range
// and not the exact length. Up to 256 bytes the step is 32, above that an eighth of the next power
// of two. For 300 bytes the next power is 512, the step 64 and the result 320.
std::uint64_t CalcPaddedLen(std::uint64_t unpadded_len) {
  if (unpadded_len <= 32) return 32;
  // Subtracting 1 keeps exact powers of two in place: 64 stays 64 and does not move up to the next
  // step.
  const std::uint64_t next_power = std::uint64_t{1} << std::bit_width(unpadded_len - 1);
  const std::uint64_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded_len - 1) / chunk + 1);
}

Result<Bytes> Pad(std::string_view plaintext) {
  const std::uint64_t n = plaintext.size();
  // An empty plaintext has to be refused, since a classic prefix of 00 00 would read as the
  // extended form.
  if (n == 0 || n > kMaxExtendedPlaintext) return Fail("invalid plaintext length " + std::to_string(n));
  const std::size_t prefix = n <= kMaxClassicPlaintext ? 2 : 6;
  // The zero fill provides the padding behind the text. The prefix comes on top of the padded
  // length, so 300 bytes of text make 322.
  Bytes out(prefix + CalcPaddedLen(n), 0);
  if (prefix == 2) {
    // Big-endian, so 300 becomes 01 2C; in the extended form 70,000 becomes 00 00 00 01 11 70.
    out[0] = static_cast<std::uint8_t>(n >> 8);
    out[1] = static_cast<std::uint8_t>(n);
  } else {
    // out[0..1] stay zero: that marks the extended form.
    out[2] = static_cast<std::uint8_t>(n >> 24);
    out[3] = static_cast<std::uint8_t>(n >> 16);
    out[4] = static_cast<std::uint8_t>(n >> 8);
    out[5] = static_cast<std::uint8_t>(n);
  }
  std::memcpy(out.data() + prefix, plaintext.data(), n);
  return out;
}

Result<std::string> Unpad(ByteView padded) {
  if (padded.size < 2) return Fail("invalid padding");
  std::uint64_t n = std::uint64_t{padded.data[0]} << 8 | padded.data[1];
  std::size_t prefix = 2;
  if (n == 0) {
    // Extended form. It exists only for lengths the classic prefix cannot
    // express, so anything shorter is a malformed message.
    if (padded.size < 6) return Fail("invalid padding");
    n = std::uint64_t{padded.data[2]} << 24 | std::uint64_t{padded.data[3]} << 16 |
        std::uint64_t{padded.data[4]} << 8 | padded.data[5];
    if (n <= kMaxClassicPlaintext) return Fail("invalid padding");
    prefix = 6;
  }
  // The size must match what Pad would have produced for n. Because the padded length is at least
  // n, this also keeps the string built below inside the buffer, whatever length the prefix
  // claims.
  if (padded.size - prefix != CalcPaddedLen(n)) return Fail("invalid padding");
  return std::string(reinterpret_cast<const char*>(padded.data) + prefix, n);
}

// Accepts plaintexts above the classic limit, which Nip44Encrypt refuses. A one-byte text pads to
// 34 bytes, giving 1 + 32 + 34 + 32 = 99 bytes and 132 characters, the minimum Nip44Decrypt
// accepts.
Result<std::string> EncryptAnyLength(std::string_view plaintext, const Hash32& conversation_key, const Hash32& nonce) {
  auto keys = GetMessageKeys(conversation_key, nonce);
  if (!keys.ok()) return keys.error();
  auto padded = Pad(plaintext);
  if (!padded.ok()) return padded.error();
  Bytes ct = ChaCha20(keys->chacha_key, keys->chacha_nonce, *padded);
  base::SecureZero(*padded);

  Bytes data;
  data.reserve(1 + kNonceLen + ct.size() + kMacLen);
  data.push_back(kVersion);
  data.insert(data.end(), nonce.begin(), nonce.end());
  data.insert(data.end(), ct.begin(), ct.end());
  // The MAC covers nonce || ciphertext, not the version byte.
  const Hash32 mac = HmacSha256(keys->hmac_key, ByteView(data.data() + 1, data.size() - 1));
  data.insert(data.end(), mac.begin(), mac.end());
  return base::Base64Encode(data);
}

}  // namespace nip44

// ECDH gives both sides the same x coordinate, so each derives the same key from its own secret
// key and the other's public key.
Result<Hash32> Nip44ConversationKey(const SecretKey& sk, ByteView pub_xonly) {
  auto shared = EcdhX(sk, pub_xonly);
  if (!shared.ok()) return Error::Wrap("nip44: conversation key", shared.error());
  Hash32 key = HkdfExtract("nip44-v2", *shared);
  base::SecureZero(shared->data(), shared->size());
  // The result must be built before the local key is wiped, or the caller would receive zeros.
  Result<Hash32> out(key);
  base::SecureZero(key.data(), key.size());
  return out;
}

Result<std::string> Nip44Encrypt(std::string_view plaintext, const Hash32& conversation_key, const Hash32* nonce) {
  if (plaintext.empty()) return Error::New("nip44: invalid plaintext length 0");
  if (plaintext.size() > nip44::kMaxClassicPlaintext) {
    return Error::New("nip44: plaintext too long: " + std::to_string(plaintext.size()) + " bytes, at most 65535");
  }
  // Declared outside the if because nonce may point to it until EncryptAnyLength returns.
  Hash32 fresh;
  // A caller that passes its own nonce must not repeat it under one conversation key, as that
  // would repeat the keystream.
  if (nonce == nullptr) {
    RandomFill(fresh.data(), fresh.size());
    nonce = &fresh;
  }
  return nip44::EncryptAnyLength(plaintext, conversation_key, *nonce);
}

// Checks run from cheap to costly: size, base64, version, MAC, then decryption and padding. No
// byte is decrypted before the MAC matches.
Result<std::string> Nip44Decrypt(std::string_view payload, const Hash32& conversation_key) {
  using nip44::Fail;
  if (payload.empty()) return Fail("invalid payload size 0");
  // '#' is reserved to mark payloads of a future, non-base64 format.
  if (payload[0] == '#') return Fail("unknown version");
  // Checked before decoding, so an oversized payload is refused without allocating memory for its
  // decoded form.
  if (payload.size() < nip44::kMinPayload || payload.size() > nip44::kMaxPayload) {
    return Fail("invalid payload size " + std::to_string(payload.size()));
  }
  auto decoded = base::Base64Decode(payload);
  if (!decoded.ok()) return Error::Wrap("nip44: invalid base64", decoded.error());
  const Bytes& data = *decoded;
  // The character count alone is not enough: 132 characters ending in two padding signs decode to
  // 97 bytes. This check keeps the ct_len subtraction from wrapping; at 99 bytes ct_len is 34.
  if (data.size() < nip44::kMinData || data.size() > nip44::kMaxData) {
    return Fail("invalid data size " + std::to_string(data.size()));
  }
  if (data[0] != nip44::kVersion) return Fail("unknown version " + std::to_string(data[0]));

  // This view and the two after it point into decoded and copy nothing, so decoded must outlive
  // them.
  const ByteView nonce(data.data() + 1, nip44::kNonceLen);
  const std::size_t ct_len = data.size() - 1 - nip44::kNonceLen - nip44::kMacLen;
  const ByteView ct(data.data() + 1 + nip44::kNonceLen, ct_len);
  const ByteView mac(data.data() + data.size() - nip44::kMacLen, nip44::kMacLen);

  auto keys = nip44::GetMessageKeys(conversation_key, nonce);
  if (!keys.ok()) return keys.error();
  // Covers the same range as in EncryptAnyLength, the nonce and ciphertext without the version
  // byte.
  const Hash32 expected = HmacSha256(keys->hmac_key, ByteView(data.data() + 1, nip44::kNonceLen + ct_len));
  if (!ConstantTimeEqual(expected, mac)) return Fail("invalid MAC");

  Bytes padded = ChaCha20(keys->chacha_key, keys->chacha_nonce, ct);
  auto plain = nip44::Unpad(padded);
  // plain owns its own copy of the text, so the padded buffer can be wiped whether or not Unpad
  // succeeded.
  base::SecureZero(padded);
  return plain;
}

}  // namespace tindrell::crypto
