/*
 * Hashes a 32-byte public key with SHA-256 behind a fixed prefix, spells the digest's first 95
 * bits as 19 base-32 characters and appends a check character hashed from those 19. DeriveHex
 * normalises hex text and passes the bytes to Derive, so both routes give one ID. Format only
 * regroups text and checks nothing but its length.
 */
#include "nostr/accountid.hpp"

namespace tindrell::nostr::accountid {

using base::Error;
using base::Result;

namespace {
constexpr std::string_view kDomain = "tindrell-account-v1";
constexpr std::string_view kCheckDomain = "tindrell-account-check-v1";
constexpr std::size_t kBodyLen = 19;
}  // namespace

char CheckChar(std::string_view body) {
  crypto::Sha256Hasher h;
  h.Update(kCheckDomain);
  h.Update(body);
  const crypto::Hash32 c = h.Final();
  // The top five bits of the first digest byte give 0 to 31, so the index stays inside the
  // alphabet.
  return kAlphabet[c[0] >> 3];
}

Result<std::string> Derive(crypto::ByteView pk) {
  if (pk.size != 32) {
    return Error::New("accountid: public key is " + std::to_string(pk.size) + " bytes, want 32");
  }
  crypto::Sha256Hasher h;
  h.Update(kDomain);
  h.Update(pk);
  const crypto::Hash32 d = h.Final();

  std::string id;
  id.reserve(kLength);
  for (std::size_t i = 0; i < kBodyLen; ++i) {
    // Value i is bits 5i..5i+4 of d, bit 0 being the top bit of d[0]; read the
    // two bytes that hold them as one 16-bit window.
    const std::size_t bit = 5 * i;
    const unsigned window = static_cast<unsigned>(d[bit / 8]) << 8 | d[bit / 8 + 1];
    // For i = 18, bit is 90: the window is d[11] and d[12], shifted right by 9.
    id.push_back(kAlphabet[(window >> (11 - bit % 8)) & 31]);
  }
  id.push_back(CheckChar(id));
  return id;
}

Result<std::string> DeriveHex(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kWs = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kWs);
  const auto e = s.find_last_not_of(kWs);
  // Blank text has no first character to keep, and substr would throw at npos.
  const std::string_view trimmed = b == std::string::npos ? std::string_view() : std::string_view(s).substr(b, e - b + 1);
  auto raw = base::HexDecode(trimmed);
  if (!raw.ok()) return Error::Wrap("accountid: decode public key", raw.error());
  return Derive(*raw);
}

std::string Format(std::string_view id) {
  if (id.size() != kLength) return std::string(id);
  std::string out;
  out.reserve(kLength + 4);
  for (std::size_t i = 0; i < kLength; i += 4) {
    if (i > 0) out.push_back('-');
    out.append(id.substr(i, 4));
  }
  return out;
}

}  // namespace tindrell::nostr::accountid
