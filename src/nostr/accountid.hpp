// The Account ID: a short, typeable, checksummed text derived from the
// account's public key, read out or copied when a machine is set up to ask
// this account to join. 19 characters from a hash of the key, then one check
// character, in Crockford's base-32 alphabet (no I, L, O, U).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace tindrell::nostr::accountid {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kLength = 20;

// The 20-character ID of a 32-byte x-only public key.
base::Result<std::string> Derive(crypto::ByteView pk);

// Derive of a public key given as hex (either case, surrounding white space allowed).
base::Result<std::string> DeriveHex(std::string_view text);

// The check character for a 19-character body.
char CheckChar(std::string_view body);

// Display form: five groups of four joined by dashes. Texts that are not
// exactly 20 characters are returned unchanged.
std::string Format(std::string_view id);

}  // namespace tindrell::nostr::accountid
