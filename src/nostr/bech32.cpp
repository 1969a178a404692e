/*
 * Converts between bytes and bech32 text. Encoding regroups the bytes into 5-bit values, computes
 * a checksum over the expanded prefix and those values, and maps the result to characters;
 * decoding runs the same steps backwards and regroups only after the checksum has matched. Both
 * directions share Polymod, HrpExpand and convertBits, and Wipe zeroes their working buffers on
 * every return.
 */
#include "nostr/bech32.hpp"

#include <array>
#include <cstdint>

namespace tindrell::nostr {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

constexpr char kAlphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kMinLen = 8;
constexpr std::size_t kMaxLen = 1024;
constexpr std::size_t kChecksumLen = 6;

// Reverse lookup of kAlphabet; -1 for characters outside it.
constexpr auto kCharValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Keeps a 30-bit remainder. Each step moves the low 25 bits up by five to admit the next 5-bit
// value, and the five bits pushed out choose which generators are XORed in.
std::uint32_t Polymod(const Bytes& values, std::uint32_t chk = 1) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// High bits first, then a zero, then the low five bits of each character: "ab" becomes 3, 3, 0, 1,
// 2.
Bytes HrpExpand(std::string_view hrp) {
  Bytes out;
  out.reserve(hrp.size() * 2 + 1);
  for (unsigned char c : hrp) out.push_back(static_cast<std::uint8_t>(c >> 5));
  out.push_back(0);
  for (unsigned char c : hrp) out.push_back(static_cast<std::uint8_t>(c & 31));
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// nsec texts carry secret keys; intermediate copies are wiped on the way out.
struct Wipe {
  // Either pointer may be null. Declare a Wipe after the buffer it points to: destructors run in
  // reverse order, so the buffer is still alive when it is zeroed.
  Bytes* b = nullptr;
  std::string* s = nullptr;
  ~Wipe() {
    if (b) base::SecureZero(*b);
    if (s) base::SecureZero(*s);
  }
};

}  // namespace

Result<Bytes> convertBits(const Bytes& values, unsigned from_bits, unsigned to_bits, bool pad) {
  // A zero to_bits would divide by zero in the reserve below and never leave the inner loop;
  // widths above 8 do not fit a byte.
  if (from_bits == 0 || to_bits == 0 || from_bits > 8 || to_bits > 8) {
    return Error::New("nostrx: bech32: unsupported bit widths");
  }
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const std::uint32_t max_v = (1u << to_bits) - 1;
  Bytes out;
  out.reserve(values.size() * from_bits / to_bits + 1);
  for (std::uint8_t v : values) {
    if ((v >> from_bits) != 0) {
      base::SecureZero(out);
      return Error::New("nostrx: bech32: value out of range");
    }
    acc = (acc << from_bits | v) & 0xffffu;  // at most 15 bits are ever pending
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max_v));
    }
  }
  // From 8 to 5 bits with padding, 0xff gives 31 and then 28, its last three ones followed by two
  // zeros. Going back, 31 and 28 leave two zero bits and pass, while 31 and 29 leave 01 and are
  // refused.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & max_v));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_v) != 0) {
    base::SecureZero(out);
    return Error::New("nostrx: bech32: invalid padding");
  }
  return out;
}

Result<std::string> bech32Encode(std::string_view hrp, const Bytes& data) {
  if (hrp.empty()) return Error::New("nostrx: bech32: empty hrp");
  auto five = convertBits(data, 8, 5, true);
  if (!five.ok()) return five.error();
  Bytes& values = *five;
  Wipe wipe{&values, nullptr};

  Bytes check_input = HrpExpand(hrp);
  check_input.insert(check_input.end(), values.begin(), values.end());
  // Six zero values hold the checksum's place. XORing the remainder with 1 makes the finished text
  // come out as exactly 1 in bech32Decode.
  check_input.insert(check_input.end(), kChecksumLen, 0);
  const std::uint32_t chk = Polymod(check_input) ^ 1;
  base::SecureZero(check_input);

  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + kChecksumLen);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(kAlphabet[v]);
  // Most significant group first: the shifts run 25, 20, 15, 10, 5, 0.
  for (std::size_t i = 0; i < kChecksumLen; ++i) out.push_back(kAlphabet[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

Result<Bech32Data> bech32Decode(std::string_view text) {
  if (text.size() < kMinLen || text.size() > kMaxLen) {
    return Error::New("nostrx: bech32: bad length " + std::to_string(text.size()));
  }
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (Lower(c) != c) has_upper = true;
    if (Upper(c) != c) has_lower = true;
  }
  if (has_lower && has_upper) return Error::New("nostrx: bech32: mixed case");

  std::string s(text);
  Wipe wipe_s{nullptr, &s};
  for (char& c : s) c = Lower(c);

  // The data alphabet has no '1', so the last one is the separator even when the prefix contains
  // others.
  const auto sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0 || s.size() - sep - 1 < kChecksumLen) {
    return Error::New("nostrx: bech32: no separator");
  }
  const std::string_view hrp(s.data(), sep);
  for (unsigned char c : hrp) {
    if (c < 33 || c > 126) return Error::New("nostrx: bech32: bad hrp character");
  }

  Bytes values;
  Wipe wipe_v{&values, nullptr};
  values.reserve(s.size() - sep - 1);
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes.
    const std::int8_t v = kCharValue[static_cast<unsigned char>(s[i])];
    if (v < 0) {
      return Error::New("nostrx: bech32: invalid character " + base::Quote(std::string_view(&s[i], 1)));
    }
    values.push_back(static_cast<std::uint8_t>(v));
  }

  Bytes check_input = HrpExpand(hrp);
  check_input.insert(check_input.end(), values.begin(), values.end());
  const bool ok = Polymod(check_input) == 1;
  base::SecureZero(check_input);
  if (!ok) return Error::New("nostrx: bech32: bad checksum");

  // The checksum has to go before regrouping, or its 30 bits would be read as payload.
  values.resize(values.size() - kChecksumLen);
  auto bytes = convertBits(values, 5, 8, false);
  if (!bytes.ok()) return bytes.error();
  // The prefix is a view into s, so it is copied here, before wipe_s zeroes that string.
  return Bech32Data{std::string(hrp), std::move(*bytes)};
}

}  // namespace tindrell::nostr
