// The bech32 text codec used for npub/nsec keys (BIP-173 checksum, constant 1).
// Nostr texts such as NIP-49 encrypted keys exceed BIP-173's 90-character
// limit, so decoding accepts up to 1024 characters instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace tindrell::nostr {

struct Bech32Data {
  std::string hrp;   // lower-cased
  base::Bytes data;  // payload, regrouped to 8-bit bytes
};

// Encodes `data` under `hrp`. No length limit applies when encoding.
base::Result<std::string> bech32Encode(std::string_view hrp, const base::Bytes& data);

// Decodes a bech32 text of 8 to 1024 characters, all lower or all upper case.
base::Result<Bech32Data> bech32Decode(std::string_view text);

// Regroups a bit string from `from_bits`-wide values to `to_bits`-wide
// values, most significant bit first. With `pad`, leftover bits are emitted
// as a final zero-filled group; without it they must be fewer than
// `from_bits` and all zero.
base::Result<base::Bytes> convertBits(const base::Bytes& values, unsigned from_bits, unsigned to_bits, bool pad);

}  // namespace tindrell::nostr
