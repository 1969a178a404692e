/*
 * Converts bytes to and from hexadecimal and padded Base64, and wipes memory. The encoders cannot
 * report failure, while the decoders return an Error for a bad length or character and no partial
 * output. Both decoders rely on a digit function that returns -1 for characters outside its
 * alphabet.
 */
#include "base/hex.hpp"

#include <cstring>

namespace tindrell::base {

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay the exact inverse of kB64, or encoded data would not decode to the same bytes.
int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string HexEncode(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexVal(s[2 * i]);
    const int lo = HexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? s[2 * i] : s[2 * i + 1];
      return Error::New("encoding/hex: invalid byte: " + Quote(std::string_view(&bad, 1)));
    }
    // Upper and lower case both decode: "4a" and "4A" give 4 << 4 | 10, which is 74.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    // v holds 24 bits, so the top six need no mask.
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over fills two characters: 0x4d gives indexes 19 and 16, so the output is
  // "TQ==".
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + j];
      // Padding is accepted only in the last two places of the final group.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun no other character may follow, so "TQ=a" fails at input byte 3.
      if (pad > 0 || (v[j] = B64Val(c)) < 0) {
        return Error::New("illegal base64 data at input byte " + std::to_string(i + j));
      }
    }
    const std::uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Each padding character removes one output byte: "TQ==" has two and yields just 0x4d.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

void SecureZero(void* p, std::size_t n) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them even
  // if the buffer is not read again.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace tindrell::base
