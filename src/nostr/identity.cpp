/*
 * Converts keys between raw bytes, hex and bech32 and builds the key pair from them. Generated,
 * hex and nsec secrets all go through IdentityFromHex, which checks the text and passes the parsed
 * key to IdentityFromSecretKey, where the public key is derived. Local strings and buffers that
 * held a secret are overwritten on the way out. Public keys must pass ValidPublicKey before they
 * are encoded or returned.
 */
#include "nostr/identity.hpp"

#include "nostr/ascii.hpp"
#include "nostr/bech32.hpp"

namespace tindrell::nostr {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

constexpr std::size_t kKeyHexLen = 64;
constexpr std::size_t kKeyLen = 32;

using ascii::ToLower;
using ascii::TrimSpace;

// An empty string passes, so the caller has to check the length too.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string Identity::SecretKeyHex() const { return base::HexEncode(sk_.bytes().data(), sk_.bytes().size()); }

Result<std::string> Identity::Npub() const { return EncodeNpub(pk_); }

Result<std::string> Identity::Nsec() const {
  // A second copy of the secret, needed only for the encoder and wiped once the text exists. The
  // returned text is the caller's to wipe.
  Bytes raw(sk_.bytes().begin(), sk_.bytes().end());
  auto out = bech32Encode("nsec", raw);
  base::SecureZero(raw);
  return out;
}

// Deriving the public key here, next to the private constructor, keeps the two halves of an
// identity from disagreeing.
Result<Identity> IdentityFromSecretKey(const crypto::SecretKey& sk) {
  const crypto::Hash32 pub = crypto::XOnlyPublicKey(sk);
  return Identity(sk, base::HexEncode(pub.data(), pub.size()));
}

Result<Identity> NewIdentity() {
  auto sk = crypto::SecretKey::Generate();
  if (!sk.ok()) return Error::New("nostrx: generating private key failed");
  std::string hex = base::HexEncode(sk->bytes().data(), sk->bytes().size());
  auto id = IdentityFromHex(hex);
  base::SecureZero(hex);
  return id;
}

Result<Identity> IdentityFromHex(std::string_view text) {
  std::string hex = ToLower(TrimSpace(text));
  // Declared after hex, so it is destroyed first and wipes the text on the error returns as well
  // as on success.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { base::SecureZero(s); }
  } wipe{hex};

  if (hex.size() != kKeyHexLen) {
    return Error::New("nostrx: secret key must be 64 hex chars, got " + std::to_string(hex.size()));
  }
  auto raw = base::HexDecode(hex);
  if (!raw.ok()) return Error::Wrap("nostrx: secret key is not hex", raw.error());
  auto sk = crypto::SecretKey::FromBytes(*raw);
  // Wiped before the result is tested, so a rejected key leaves no decoded bytes behind.
  base::SecureZero(*raw);
  if (!sk.ok()) return Error::Wrap("nostrx: derive public key", sk.error());
  return IdentityFromSecretKey(*sk);
}

Result<Identity> IdentityFromNsec(std::string_view text) {
  auto dec = bech32Decode(TrimSpace(text));
  if (!dec.ok()) return Error::Wrap("nostrx: decode nsec", dec.error());
  struct WipeOnExit {
    Bytes& b;
    ~WipeOnExit() { base::SecureZero(b); }
  } wipe{dec->data};

  // The prefix is checked before the length because an npub also carries 32 bytes and would
  // otherwise be taken for a secret key.
  if (dec->hrp != "nsec") return Error::New("nostrx: expected an nsec, got " + base::Quote(dec->hrp));
  if (dec->data.size() != kKeyLen) {
    return Error::New("nostrx: nsec payload is " + std::to_string(dec->data.size()) + " bytes, want 32");
  }
  std::string hex = base::HexEncode(dec->data);
  auto id = IdentityFromHex(hex);
  base::SecureZero(hex);
  return id;
}

bool ValidPublicKey(std::string_view hex) {
  if (hex.size() != kKeyHexLen || !IsLowerHex(hex)) return false;
  auto raw = base::HexDecode(hex);
  // Correct hex is not enough: roughly half of all 32-byte values are not the x coordinate of a
  // curve point.
  return raw.ok() && crypto::ValidXOnlyPublicKey(*raw);
}

Result<std::string> EncodeNpub(std::string_view pk) {
  const std::string lower = ToLower(pk);
  if (!ValidPublicKey(lower)) return Error::New("nostrx: " + base::Quote(pk) + " is not a valid public key");
  auto raw = base::HexDecode(lower);
  if (!raw.ok()) return raw.error();
  return bech32Encode("npub", *raw);
}

Result<std::string> PubkeyFromNpub(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  // Length alone tells the forms apart. An npub of 32 bytes has 63 characters: 4 for the prefix, 1
  // separator, 52 for the data and 6 for the checksum.
  if (trimmed.size() == kKeyHexLen) {
    std::string lower = ToLower(trimmed);
    if (!ValidPublicKey(lower)) return Error::New("nostrx: " + base::Quote(trimmed) + " is not a valid public key");
    return lower;
  }
  auto dec = bech32Decode(trimmed);
  if (!dec.ok()) return Error::Wrap("nostrx: decode npub", dec.error());
  if (dec->hrp != "npub") {
    // Most likely an nsec pasted into the wrong field.
    base::SecureZero(dec->data);
    return Error::New("nostrx: expected an npub, got " + base::Quote(dec->hrp));
  }
  if (dec->data.size() != kKeyLen) {
    return Error::New("nostrx: npub payload is " + std::to_string(dec->data.size()) + " bytes, want 32");
  }
  std::string hex = base::HexEncode(dec->data);
  if (!ValidPublicKey(hex)) return Error::New("nostrx: npub did not decode to a valid public key");
  return hex;
}

}  // namespace tindrell::nostr
