/*
 * Seals an envelope in nested encrypted layers and opens them again. WrapPoW puts the envelope
 * into an unsigned rumor, encrypts that under a key shared by sender and recipient, signs the
 * result as the seal, then encrypts the seal under a key shared by a one-time key and the
 * recipient. Unwrap checks the outer event, leaves both decryptions to UnwrapRumor, then tests the
 * rumor's size, kind, envelope and time in that order. Both directions get their keys from
 * DeriveKey, and a layer must be complete before the next, because its whole JSON is what gets
 * encrypted.
 */
#include "nostr/wrap.hpp"

#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <utility>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/pow.hpp"

namespace tindrell::nostr {

using base::Error;

const Error kNotGiftWrap = Error::Sentinel("nostrx: event is not a gift wrap");

namespace {

// A conversation key that is wiped when it goes out of scope.
struct ConversationKey {
  crypto::Hash32 key{};
  ~ConversationKey() { base::SecureZero(key.data(), key.size()); }
};

// Writes `out` only on success. One side's secret key with the other's public key gives the same
// result as the reverse pairing, so sealing and opening can both use this.
Error DeriveKey(const crypto::SecretKey& sk, std::string_view pub_hex, ConversationKey* out) {
  auto pub = base::HexDecode(pub_hex);
  if (!pub.ok() || pub->size() != 32) return Error::New("invalid pubkey");
  auto ck = crypto::Nip44ConversationKey(sk, *pub);
  if (!ck.ok()) return ck.error();
  out->key = *ck;
  return {};
}

// Uppercase digits are refused, so a key that passes has exactly one spelling and can be compared
// as text.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decrypts a payload from `counterparty` to the holder of `sk`. The key
// derivation itself rejects a point that is not on the curve, so the full
// public-key test is not repeated here (it costs a square root per call).
base::Result<std::string> DecryptFrom(const crypto::SecretKey& sk, std::string_view counterparty,
                                      std::string_view payload) {
  ConversationKey ck;
  // The cheap text test runs first. Either failure gives the same message, and the detail from
  // DeriveKey is dropped.
  if (!IsLowerHex64(counterparty) || DeriveKey(sk, counterparty, &ck)) {
    return Error::New("invalid counterparty pubkey");
  }
  return crypto::Nip44Decrypt(payload, ck.key);
}

// |a - b| <= limit without overflow for any pair of 64-bit times: the
// unsigned difference of the larger and the smaller is exact.
bool Within(std::int64_t a, std::int64_t b, std::int64_t limit) {
  // A negative time wraps in the cast, but the subtraction wraps back: for a = 5 and b = -3, `lo`
  // is 2^64 - 3 and the difference is 8. `limit` must not be negative, since its cast would make
  // it a huge bound.
  const auto hi = static_cast<std::uint64_t>(a >= b ? a : b);
  const auto lo = static_cast<std::uint64_t>(a >= b ? b : a);
  return hi - lo <= static_cast<std::uint64_t>(limit);
}

// A rumor time as a point in time. Values beyond a few centuries are pinned
// so that time arithmetic on the result (nanosecond ticks) cannot overflow.
base::WallTime RumorTime(std::int64_t unix_seconds) {
  // About 126 years either side of 1970. In nanoseconds this is 4e18, and even the distance
  // between the two extremes, 8e18, stays below the signed 64-bit maximum of about 9.2e18.
  constexpr std::int64_t kLimit = 4'000'000'000;
  if (unix_seconds > kLimit) unix_seconds = kLimit;
  if (unix_seconds < -kLimit) unix_seconds = -kLimit;
  return base::FromUnixSeconds(unix_seconds);
}

Error WrapErr(std::string_view what, const Error& cause) {
  return Error::Wrap("nostrx: wrap: " + std::string(what), cause);
}

// The "rid" member of a rumor that is a JSON object, matched without regard
// to case as envelopes are read; empty when there is none. Rumors beyond
// what any envelope could be are not parsed at all.
std::string TopLevelRID(std::string_view content) {
  // 1 MiB lies well above kMaxRumorContent, so an id can still be found in a rumor refused for its
  // size, such as one of 70000 bytes.
  constexpr std::size_t kMaxParsed = 1 << 20;
  if (content.size() > kMaxParsed) return {};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(content, ec);
  if (ec || !v.is_object()) return {};
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    if (key.size() != 3) continue;
    std::string lower(key);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A matching member that is not a string is passed over and the search goes on, so the first
    // string among several spellings wins.
    if (lower == "rid" && member.value().is_string()) return std::string(member.value().get_string());
  }
  return {};
}

}  // namespace

bool Verified::Fresh(base::WallTime now) const {
  // Subtracts the earlier time from the later, so the distance is never negative. A CreatedAt set
  // by Unwrap has been pinned by RumorTime, which keeps this subtraction in range.
  const auto d = now > CreatedAt ? now - CreatedAt : CreatedAt - now;
  return d <= kFreshWindow;
}

std::int64_t jitterPast(base::WallTime t) {
  return base::UnixSeconds(t) - static_cast<std::int64_t>(crypto::RandomUniform(kJitterSeconds));
}

std::int64_t FilterSince(base::WallTime now, std::chrono::seconds window) {
  // A negative window counts as zero. The jitter is added because a wrap sent at the start of the
  // window may be dated almost two days earlier: a window of 3600 s starts 3600 + 172800 = 176400
  // s before now.
  const std::int64_t w = window.count() < 0 ? 0 : window.count();
  return base::UnixSeconds(now) - w - kJitterSeconds;
}

base::Result<Event> WrapPoW(const base::Context& ctx, const Identity* sender, std::string_view recipient, int kind,
                            const proto::Envelope* env, int difficulty, base::WallTime created) {
  if (sender == nullptr) return Error::New("nostrx: wrap: nil sender identity");
  if (env == nullptr) return Error::New("nostrx: wrap: nil envelope");
  if (!ValidPublicKey(recipient)) return Error::New("nostrx: wrap: invalid recipient pubkey");

  // A nonzero kind is used as passed. It has to agree with the envelope type's own kind, where
  // there is one, because Unwrap refuses a mismatch.
  if (kind == 0) {
    auto k = proto::KindOf(env->Type);
    if (!k) return Error::New("nostrx: wrap: no kind for type " + base::Quote(env->Type));
    kind = *k;
  }
  if (auto perr = proto::Validate(env)) return Error::Wrap("nostrx: wrap", proto::AsError(*perr));

  auto env_json = proto::MarshalEnvelope(*env);
  if (!env_json.ok()) return WrapErr("marshal envelope", env_json.error());
  // The limit applies to the serialized bytes and equals kMaxRumorContent, so an envelope that
  // passes here is not too large for Unwrap.
  if (env_json->size() > kMaxEnvelopeJSON) {
    return Error::New("nostrx: wrap: envelope is " + std::to_string(env_json->size()) + " bytes, max " +
                      std::to_string(kMaxEnvelopeJSON));
  }

  Event rumor;
  rumor.pubkey = sender->PublicKey();
  rumor.created_at = base::UnixSeconds(created);
  rumor.kind = kind;
  rumor.content = std::move(*env_json);
  // Has to follow the assignments above, since an event id is a hash over those fields. The rumor
  // gets no signature; its authorship rests on the seal around it.
  rumor.id = ComputeID(rumor);

  std::string sealed_rumor;
  {
    // The inner scope ends the key's life, and so wipes it, as soon as the rumor is encrypted.
    ConversationKey ck;
    if (auto err = DeriveKey(sender->Secret(), recipient, &ck)) return WrapErr("conversation key", err);
    auto ct = crypto::Nip44Encrypt(rumor.ToJSON(), ck.key);
    if (!ct.ok()) return WrapErr("encrypt rumor", ct.error());
    sealed_rumor = std::move(*ct);
  }

  Event seal;
  seal.created_at = jitterPast(created);
  seal.kind = kKindSeal;
  seal.content = std::move(sealed_rumor);
  if (auto err = Sign(seal, sender->Secret())) return WrapErr("sign seal", err);

  // A new key for each wrap keeps the sender's public key out of the visible event; only the
  // recipient finds it, inside the seal.
  auto one_time = crypto::SecretKey::Generate();
  if (!one_time.ok()) return Error::New("nostrx: wrap: generating ephemeral key failed");

  Event wrap;
  {
    ConversationKey ck;
    if (auto err = DeriveKey(*one_time, recipient, &ck)) return WrapErr("ephemeral conversation key", err);
    auto ct = crypto::Nip44Encrypt(seal.ToJSON(), ck.key);
    if (!ct.ok()) return WrapErr("encrypt seal", ct.error());
    wrap.content = std::move(*ct);
  }
  // Drawn separately from the seal's time, so the two usually differ. The true time is kept only
  // in the encrypted rumor.
  wrap.created_at = jitterPast(created);
  wrap.kind = kKindGiftWrap;
  wrap.tags = {Tag{"p", std::string(recipient)}};

  if (difficulty > 0) {
    // The mined id covers the pubkey, so the one-time public key must be set before mining.
    // Signing comes afterwards because the nonce changes the id that is signed.
    const auto pub = crypto::XOnlyPublicKey(*one_time);
    wrap.pubkey = base::HexEncode(pub.data(), pub.size());
    if (auto err = Mine(ctx, wrap, difficulty)) return WrapErr("mine pow", err);
  }
  if (auto err = Sign(wrap, *one_time)) return WrapErr("sign gift wrap", err);
  return wrap;
}

base::Result<Event> UnwrapRumor(const crypto::SecretKey& recipient, const Event& wrap) {
  // Each layer opens with the recipient's secret and that layer's author: the one-time key for the
  // seal, then the seal signer for the rumor.
  auto seal_json = DecryptFrom(recipient, wrap.pubkey, wrap.content);
  if (!seal_json.ok()) return Error::Wrap("failed to decrypt seal", seal_json.error());
  auto seal = EventFromJSON(std::string_view(*seal_json));
  if (!seal.ok()) return Error::Wrap("seal is invalid json", seal.error());
  // Must pass before seal->pubkey is taken as the sender below.
  if (!VerifyEvent(*seal)) return Error::New("seal signature is invalid");

  auto rumor_json = DecryptFrom(recipient, seal->pubkey, seal->content);
  if (!rumor_json.ok()) return Error::Wrap("failed to decrypt rumor", rumor_json.error());
  auto rumor = EventFromJSON(std::string_view(*rumor_json));
  if (!rumor.ok()) return Error::Wrap("rumor is invalid json", rumor.error());
  // Overrides whatever author the rumor claims for itself. The id covers the pubkey, so it is
  // recomputed afterwards.
  rumor->pubkey = seal->pubkey;
  rumor->id = ComputeID(*rumor);
  return rumor;
}

base::Result<Verified> Unwrap(const Identity* recipient, const Event& ev, Unreadable* unreadable) {
  if (recipient == nullptr) return Error::New("nostrx: unwrap: nil recipient identity");
  if (ev.kind != kKindGiftWrap) return kNotGiftWrap;
  if (ev.sig.empty()) return Error::New("nostrx: unwrap: gift wrap is unsigned");
  if (auto err = CheckSignature(ev)) return Error::Wrap("nostrx: unwrap: gift wrap signature", err);

  auto rumor = UnwrapRumor(recipient->Secret(), ev);
  if (!rumor.ok()) return Error::Wrap("nostrx: unwrap", rumor.error());
  // The full key test that DecryptFrom leaves out, made once on the key that becomes Author.
  // Failures up to here leave `unreadable` untouched.
  if (!ValidPublicKey(rumor->pubkey)) return Error::New("nostrx: unwrap: seal author is not a valid pubkey");
  // From here on the sender is known.
  auto unusable = [&](Error why) {
    // Reads `rumor` by reference, so it may be called only before the fields are moved into the
    // result at the end.
    if (unreadable != nullptr) {
      unreadable->Author = rumor->pubkey;
      unreadable->RID = TopLevelRID(rumor->content);
      unreadable->CreatedAt = RumorTime(rumor->created_at);
      unreadable->Why = why;
    }
    return why;
  };
  if (rumor->content.size() > kMaxRumorContent) {
    return unusable(Error::New("nostrx: unwrap: rumor content is " + std::to_string(rumor->content.size()) +
                               " bytes, max " + std::to_string(kMaxRumorContent)));
  }
  if (rumor->kind < kMinRumorKind || rumor->kind > kMaxRumorKind) {
    return unusable(Error::New("nostrx: unwrap: unexpected rumor kind " + std::to_string(rumor->kind)));
  }
  auto env = proto::UnmarshalEnvelope(rumor->content);
  if (!env.ok()) return unusable(Error::Wrap("nostrx: unwrap: rumor content is not an envelope", env.error()));
  // A type that has no kind passes here; only a known kind that differs is refused.
  if (auto k = proto::KindOf(env->Type); k && *k != rumor->kind) {
    return unusable(Error::New("nostrx: unwrap: type " + base::Quote(env->Type) + " does not belong in kind " +
                               std::to_string(rumor->kind)));
  }
  // A TS of zero or less skips the comparison. Otherwise 300 s is the last accepted distance: TS
  // 1000 with created_at 1300 passes, 1301 does not. The raw created_at is used, not the pinned
  // one, as Within copes with extreme values.
  if (env->TS > 0 && !Within(env->TS, rumor->created_at, kFreshWindow.count())) {
    return unusable(Error::New("nostrx: unwrap: envelope ts does not mirror the rumor created_at"));
  }

  Verified v;
  v.Author = std::move(rumor->pubkey);
  v.Kind = rumor->kind;
  v.CreatedAt = RumorTime(rumor->created_at);
  v.Envelope = std::move(*env);
  v.WrapID = ev.id;
  return v;
}

}  // namespace tindrell::nostr
