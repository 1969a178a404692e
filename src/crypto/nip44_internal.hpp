// The building blocks of NIP-44 v2 payloads, exposed so tests can check
// each step against published vectors. Callers outside src/crypto use
// Nip44Encrypt / Nip44Decrypt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace tindrell::crypto::nip44 {

// Largest plaintext the extended length prefix (00 00, then a 4-byte
// big-endian length) can describe.
inline constexpr std::uint64_t kMaxExtendedPlaintext = 0xFFFFFFFFull;
// Largest plaintext the classic 2-byte prefix can describe, and the most
// Nip44Encrypt will produce.
inline constexpr std::uint64_t kMaxClassicPlaintext = 65535;

struct MessageKeys {
  Hash32 chacha_key{};
  std::array<std::uint8_t, 12> chacha_nonce{};
  Hash32 hmac_key{};
  MessageKeys() = default;
  MessageKeys(const MessageKeys&) = default;
  MessageKeys& operator=(const MessageKeys&) = default;
  ~MessageKeys();
};

// HKDF-expand(conversation_key, nonce, 76) split 32 / 12 / 32.
Result<MessageKeys> GetMessageKeys(const Hash32& conversation_key, ByteView nonce);

// Padded length of an unpadded plaintext length (>= 1), without the prefix.
std::uint64_t CalcPaddedLen(std::uint64_t unpadded_len);

// Length prefix + plaintext + zero padding. Plaintexts up to 65535 bytes
// get the 2-byte prefix, longer ones the 6-byte extended prefix.
Result<Bytes> Pad(std::string_view plaintext);
Result<std::string> Unpad(ByteView padded);

// Encryption without the 65535-byte ceiling of Nip44Encrypt: produces the
// extended prefix for longer plaintexts (what newer peers send).
Result<std::string> EncryptAnyLength(std::string_view plaintext, const Hash32& conversation_key, const Hash32& nonce);

}  // namespace tindrell::crypto::nip44
