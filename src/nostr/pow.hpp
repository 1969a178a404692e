// NIP-13 proof of work: mining a nonce tag until the event id has enough
// leading zero bits, and counting those bits.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event.hpp"

namespace tindrell::nostr {

// Called with the attempt number every 65536 attempts (never with 0).
using MineProgress = std::function<void(std::uint64_t attempts)>;

// Replaces any `nonce` tags with one ["nonce", n, target] placed last and
// searches n = 0, 1, 2, ... until the id has at least `target` leading zero
// bits; a target of 0 or less stops after n = 0. On success the tag holds the
// winning n and ev.id its id; created_at, pubkey and the other tags are left
// as they were and the signature is not touched (sign afterwards). The
// context is checked every 65536 attempts: "pow: mine aborted: <cause>".
base::Error Mine(const base::Context& ctx, Event& ev, int target, const MineProgress& progress = nullptr);

// Leading zero bits of a hex id; scanning stops at the first non-zero digit
// or at a character that is not a hex digit.
int Bits(std::string_view hex_id);

// Leading zero bits of a raw 32-byte hash.
int Bits(const crypto::Hash32& hash);

}  // namespace tindrell::nostr
