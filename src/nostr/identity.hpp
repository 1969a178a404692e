// The account key pair and its text forms: lowercase hex, and the bech32
// `npub`/`nsec` forms. An Identity is built only by the factory functions
// below and never changes afterwards, so one instance can be shared read-only
// (typically as IdentityPtr) by everything that signs or decrypts.
//
// The secret never has an implicit text form: there is no stream operator,
// and SecretKeyHex()/Nsec() exist only for the store and the export screens.
// Error texts produced here quote at most a public key, an hrp or a length.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace tindrell::nostr {

class Identity {
 public:
  Identity(const Identity&) = default;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(const Identity&) = default;
  Identity& operator=(Identity&&) noexcept = default;
  ~Identity() = default;

  // The x-only public key, 64 lowercase hex characters.
  const std::string& PublicKey() const { return pk_; }

  // The secret key as 64 lowercase hex characters. Only the store should
  // call this (it writes the text protected); wipe the copy when done.
  std::string SecretKeyHex() const;

  // The secret for signing, ECDH and NIP-44.
  const crypto::SecretKey& Secret() const { return sk_; }

  base::Result<std::string> Npub() const;
  // The secret key as an nsec text; as sensitive as SecretKeyHex().
  base::Result<std::string> Nsec() const;

 private:
  Identity(crypto::SecretKey sk, std::string pk) : sk_(std::move(sk)), pk_(std::move(pk)) {}
  friend base::Result<Identity> IdentityFromSecretKey(const crypto::SecretKey& sk);

  crypto::SecretKey sk_;
  std::string pk_;
};

using IdentityPtr = std::shared_ptr<const Identity>;

// A fresh key pair from the OS random source.
base::Result<Identity> NewIdentity();
// Secret key as hex; surrounding white space and upper case are accepted.
base::Result<Identity> IdentityFromHex(std::string_view text);
// Secret key as an nsec text.
base::Result<Identity> IdentityFromNsec(std::string_view text);
// The key pair of an already parsed secret (e.g. one just decrypted).
base::Result<Identity> IdentityFromSecretKey(const crypto::SecretKey& sk);

// True when `hex` is 64 lowercase hex characters naming the x coordinate of a
// curve point. Upper-case hex is not valid here; callers that take operator
// input lower-case it first.
bool ValidPublicKey(std::string_view hex);

// The npub text of a public key given as hex (either case).
base::Result<std::string> EncodeNpub(std::string_view pk);

// A public key given as npub or as 64 hex characters, returned as lowercase hex.
base::Result<std::string> PubkeyFromNpub(std::string_view text);

}  // namespace tindrell::nostr
