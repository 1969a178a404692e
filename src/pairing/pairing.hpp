// Pairing codes and what both ends derive from them.
//
// The client shows a one-time code of 40 random bits ("PK1-XXXX-XXXX-C");
// the operator types it on the machine. From the code both sides derive a
// key for the handshake's authentication tags, a key for the six-digit
// comparison code (SAS) and a "rendezvous" key pair whose public half is
// where the client's beacon is addressed, so the machine can find the beacon
// knowing only the code. Nothing here keeps state.
//
// The code, KPair, KSAS and the rendezvous secret never appear in an error
// text: errors name only a field and lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace tindrell::pairing {

// Values 0..31 in this order; no I, L, O or U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kCheckPrefix = "PK1";
// HKDF salt of Derive; both ends of a pairing must use the same text, so it
// names the scheme and its version. Exactly 16 ASCII bytes.
inline constexpr std::string_view kSalt = "tindrell-pair-v1";
static_assert(kSalt.size() == 16);

inline constexpr std::size_t kCodeBytes = 5;
inline constexpr std::size_t kNonceBytes = 16;
inline constexpr int kRendezvousTries = 8;

// Every Derive failure reads "pairing: key derivation failed: ..." and Is()
// this; every rejected key, nonce or tag input Is() kBadHandshakeInput.
extern const base::Error kDerivationFailed;   // "pairing: key derivation failed"
extern const base::Error kBadHandshakeInput;  // "pairing: bad handshake input"

// A source of random bytes: fills up to n bytes at p and returns how many it
// wrote (it may write fewer), or an error. Reading 0 bytes without an error
// counts as the end of the source. An empty function means the system's
// cryptographic random source.
using RandomSource = std::function<base::Result<std::size_t>(std::uint8_t* p, std::size_t n)>;

// The pairing secret: exactly 5 bytes.
class Code {
 public:
  Code() = default;
  explicit Code(const std::array<std::uint8_t, kCodeBytes>& secret) : b_(secret) {}
  Code(const Code&) = default;
  Code& operator=(const Code&) = default;
  ~Code() { base::SecureZero(b_.data(), b_.size()); }

  const std::array<std::uint8_t, kCodeBytes>& Secret() const { return b_; }
  // Constant time.
  bool Equal(const Code& other) const;
  // 8 characters carrying the 40 bits, then the check character.
  std::string Body() const;
  // "PK1-XXXX-XXXX-C": 15 characters.
  std::string String() const;

 private:
  std::array<std::uint8_t, kCodeBytes> b_{};
};

// A new code from 5 bytes of `rnd` (the system source when empty).
// Failure: "pairing: read entropy: <cause>".
base::Result<Code> Generate(const RandomSource& rnd = nullptr);

struct Derived {
  crypto::Hash32 KPair{};
  crypto::Hash32 KSAS{};
  crypto::SecretKey SKRendezvous;
  std::string PKRendezvous;  // x-only, 64 lowercase hex

  Derived() = default;
  Derived(const Derived&) = default;
  Derived& operator=(const Derived&) = default;
  ~Derived() {
    base::SecureZero(KPair.data(), KPair.size());
    base::SecureZero(KSAS.data(), KSAS.size());
  }

  // As secret as the code itself; for the machine's side and for tests.
  std::string SKRendezvousHex() const;
};

base::Result<Derived> Derive(const Code& code);

// 16 random bytes as 32 lowercase hex characters. Failure:
// "pairing: read nonce: <cause>".
base::Result<std::string> NewNonce(const RandomSource& rnd = nullptr);

// Keys and nonces are hex in either case; keys 32 bytes, nonces 16.
base::Result<std::string> BeaconAuth(std::string_view client_pk, std::string_view nonce_c,
                                     const crypto::Hash32& k_pair);
base::Result<std::string> HelloAuth(std::string_view device_pk, std::string_view nonce_c, std::string_view nonce_d,
                                    const crypto::Hash32& k_pair);
// Constant-time comparison; false for any input that does not decode.
bool VerifyHelloAuth(std::string_view device_pk, std::string_view nonce_c, std::string_view nonce_d,
                     std::string_view auth_d, const crypto::Hash32& k_pair);
// Six decimal digits, leading zeros kept; the same whichever key is A.
base::Result<std::string> SAS(std::string_view pk_a, std::string_view pk_b, std::string_view nonce_c,
                              std::string_view nonce_d, const crypto::Hash32& k_sas);

}  // namespace tindrell::pairing
