// Byte buffers and their hex and base64 texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tindrell::base {

using Bytes = std::vector<std::uint8_t>;

std::string HexEncode(const std::uint8_t* p, std::size_t n);
inline std::string HexEncode(const Bytes& b) { return HexEncode(b.data(), b.size()); }
// Accepts either case; fails on odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view s);

std::string Base64Encode(const std::uint8_t* p, std::size_t n);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Standard alphabet with padding, strict: no white space, correct padding.
Result<Bytes> Base64Decode(std::string_view s);

inline std::string_view AsText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Wipes a buffer that held secret material.
void SecureZero(void* p, std::size_t n);
inline void SecureZero(Bytes& b) { SecureZero(b.data(), b.size()); }
inline void SecureZero(std::string& s) { SecureZero(s.data(), s.size()); }

}  // namespace tindrell::base
