// Process-wide library state shared by the crypto sources. Not for use
// outside src/crypto.
#pragma once

struct secp256k1_context_struct;

namespace tindrell::crypto::detail {

// The one secp256k1 context, created and randomized on first use. Every
// operation we call on it is safe from several threads at once.
const secp256k1_context_struct* Secp();

// libsodium initialised (idempotent, thread-safe).
void EnsureSodium();

}  // namespace tindrell::crypto::detail
