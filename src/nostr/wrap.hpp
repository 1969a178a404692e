// Sealing envelopes for the relays (NIP-59 gift wraps over NIP-44) and
// opening them again.
//
// rumor (unsigned, kind of the envelope type, content = envelope JSON)
//   -> seal (kind 13, signed by the sender, content = NIP-44 of the rumor)
//   -> gift wrap (kind 1059, signed by a one-time key, one `p` tag,
//      content = NIP-44 of the seal, optionally a NIP-13 nonce)
//
// The authenticated sender of a received envelope is the seal signer, never
// anything the envelope itself claims.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "proto/proto.hpp"

namespace tindrell::nostr {

inline constexpr int kKindSeal = 13;
inline constexpr int kKindGiftWrap = 1059;
inline constexpr int kMinRumorKind = 20100;
inline constexpr int kMaxRumorKind = 20105;
// Largest envelope JSON we seal, and largest rumor content we open.
inline constexpr std::size_t kMaxEnvelopeJSON = 65536;
inline constexpr std::size_t kMaxRumorContent = 65536;
// Seal and wrap times are pushed up to this far into the past.
inline constexpr std::int64_t kJitterSeconds = 172800;
inline constexpr std::chrono::seconds kFreshWindow{300};

// Returned as is (compare with Is) for an event whose kind is not 1059.
extern const base::Error kNotGiftWrap;  // "nostrx: event is not a gift wrap"

struct Verified {
  std::string Author;  // the seal signer, 64 lowercase hex
  int Kind = 0;        // the rumor's kind
  base::WallTime CreatedAt;
  proto::Envelope Envelope;
  std::string WrapID;

  // CreatedAt within 300 s of now, either way (300 s itself is fresh).
  bool Fresh(base::WallTime now) const;
};

// Seals `env` from `sender` for `recipient` (64 lowercase hex). kind 0 takes
// the kind of the envelope's type; difficulty > 0 mines a NIP-13 nonce on the
// wrap (ctx bounds only the mining); created is written into the rumor
// (callers pass the envelope's ts).
base::Result<Event> WrapPoW(const base::Context& ctx, const Identity* sender, std::string_view recipient, int kind,
                            const proto::Envelope* env, int difficulty, base::WallTime created);
inline base::Result<Event> WrapPoW(const base::Context& ctx, const IdentityPtr& sender, std::string_view recipient,
                                   int kind, const proto::Envelope& env, int difficulty, base::WallTime created) {
  return WrapPoW(ctx, sender.get(), recipient, kind, &env, difficulty, created);
}

// What is known of a wrap whose seal opened and verified (so its sender is
// known) but whose rumor is no envelope that can be used: too large, of the
// wrong kind, not an envelope, or with a time that does not match. It lets a
// waiting request tell "the machine answered and the answer could not be
// read" from silence.
struct Unreadable {
  std::string Author;         // the seal signer, 64 lowercase hex
  std::string RID;            // the rumor's top-level "rid" text, when it has one
  base::WallTime CreatedAt;   // the rumor's time
  base::Error Why;
};

// Opens a gift wrap addressed to `recipient` and binds the envelope to the
// seal signer. Kind other than 1059 returns exactly kNotGiftWrap. When the
// seal verified but the rumor was unusable and `unreadable` is given, it is
// filled in as well as the error returned.
base::Result<Verified> Unwrap(const Identity* recipient, const Event& ev, Unreadable* unreadable = nullptr);
inline base::Result<Verified> Unwrap(const IdentityPtr& recipient, const Event& ev,
                                     Unreadable* unreadable = nullptr) {
  return Unwrap(recipient.get(), ev, unreadable);
}

// The NIP-59 layering step on its own: decrypts the seal from the wrap,
// checks the seal's signature, decrypts the rumor, sets the rumor's pubkey to
// the seal signer and recomputes its id. No check on the rumor's kind or
// content; Unwrap adds those.
base::Result<Event> UnwrapRumor(const crypto::SecretKey& recipient, const Event& wrap);

// Start time (Unix seconds) for a gift-wrap subscription that should cover
// `window` back from now, allowing for the randomised wrap times.
std::int64_t FilterSince(base::WallTime now, std::chrono::seconds window);

// t minus a uniformly random whole number of seconds in [0, 172800), as Unix
// seconds.
std::int64_t jitterPast(base::WallTime t);

}  // namespace tindrell::nostr
