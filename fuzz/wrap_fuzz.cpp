// Opening gift wraps from the relays. Anyone can address a wrap to the
// account, so every layer is outside input; signatures and MACs would stop
// a blind fuzzer at the outermost one, so the first input byte picks the
// layer the rest of the input stands for, and the harness builds the layers
// around it with valid signatures and encryption:
//   0: the wrap event's JSON text,
//   1: the seal's JSON text (inside a valid wrap),
//   2: the rumor's JSON text (inside a valid seal and wrap),
//   3: the envelope text carried by a rumor of a kind picked by the next
//      byte (inside a valid rumor, seal and wrap).
// Whatever opens must name the seal's signer as its author, and so must the
// record of a wrap whose rumor could not be used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "nostr/wrap.hpp"

namespace {

using namespace tindrell;

constexpr std::int64_t kNow = 1767225600;  // a fixed time keeps the inputs reproducible

struct Keys {
  nostr::Identity recipient;
  nostr::Identity sender;
  nostr::Identity wrapper;  // the wrap's one-time key, fixed here
  crypto::Hash32 sealKey;   // sender <-> recipient
  crypto::Hash32 wrapKey;   // wrapper <-> recipient
};

nostr::Identity Fixed(char fill) {
  auto id = nostr::IdentityFromHex(std::string(63, fill) + "1");
  if (!id) std::abort();
  return *id;
}

crypto::Hash32 Conversation(const nostr::Identity& a, const nostr::Identity& b) {
  auto pub = base::HexDecode(b.PublicKey());
  if (!pub) std::abort();
  auto ck = crypto::Nip44ConversationKey(a.Secret(), *pub);
  if (!ck) std::abort();
  return *ck;
}

const Keys& K() {
  static const Keys k = [] {
    nostr::Identity r = Fixed('1'), s = Fixed('2'), w = Fixed('3');
    return Keys{r, s, w, Conversation(s, r), Conversation(w, r)};
  }();
  return k;
}

// A signed event carrying `plain` encrypted under `ck`; false when the
// plaintext cannot be encrypted (empty or too long).
bool Layer(std::string_view plain, const crypto::Hash32& ck, const nostr::Identity& signer, int kind, bool tagRecipient,
           nostr::Event& out) {
  auto ct = crypto::Nip44Encrypt(plain, ck);
  if (!ct) return false;
  out = {};
  out.pubkey = signer.PublicKey();
  out.created_at = kNow;
  out.kind = kind;
  if (tagRecipient) out.tags = {{"p", K().recipient.PublicKey()}};
  out.content = std::move(*ct);
  if (nostr::Sign(out, signer.Secret())) std::abort();
  return true;
}

bool WrapSeal(std::string_view sealJSON, nostr::Event& wrap) {
  return Layer(sealJSON, K().wrapKey, K().wrapper, nostr::kKindGiftWrap, true, wrap);
}

bool WrapRumor(std::string_view rumorJSON, nostr::Event& wrap) {
  nostr::Event seal;
  if (!Layer(rumorJSON, K().sealKey, K().sender, nostr::kKindSeal, false, seal)) return false;
  return WrapSeal(seal.ToJSON(), wrap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const nostr::Identity* me = &K().recipient;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  nostr::Event wrap;
  bool fromSender = true;  // the seal, when it opens, is the sender's
  int rumorKind = 0;
  switch (data[0] % 4) {
    case 0: {
      auto ev = nostr::EventFromJSON(rest);
      if (!ev) return 0;
      // An event read from text writes back to text that reads the same.
      auto back = nostr::EventFromJSON(ev->ToJSON());
      if (!back || !(*back == *ev)) std::abort();
      wrap = std::move(*ev);
      fromSender = false;
      break;
    }
    case 1:
      if (!WrapSeal(rest, wrap)) return 0;
      fromSender = false;
      break;
    case 2:
      if (!WrapRumor(rest, wrap)) return 0;
      break;
    default: {
      if (rest.empty()) return 0;
      rumorKind = nostr::kMinRumorKind - 1 + static_cast<unsigned char>(rest[0]) % 8;
      rest.remove_prefix(1);
      nostr::Event rumor;
      rumor.pubkey = K().sender.PublicKey();
      rumor.created_at = kNow;
      rumor.kind = rumorKind;
      rumor.content = std::string(rest);
      rumor.id = nostr::ComputeID(rumor);
      if (!WrapRumor(rumor.ToJSON(), wrap)) return 0;
      break;
    }
  }

  nostr::Unreadable unreadable;
  auto opened = nostr::Unwrap(me, wrap, &unreadable);
  if (!opened) {
    // A rumor that could not be used is still told apart from silence, and
    // only ever in the name of the seal's signer.
    if (!unreadable.Author.empty() && fromSender && unreadable.Author != K().sender.PublicKey()) std::abort();
    return 0;
  }
  if (!nostr::ValidPublicKey(opened->Author)) std::abort();
  if (opened->Kind < nostr::kMinRumorKind || opened->Kind > nostr::kMaxRumorKind) std::abort();
  if (fromSender && opened->Author != K().sender.PublicKey()) std::abort();
  if (rumorKind != 0 && opened->Kind != rumorKind) std::abort();
  if (opened->WrapID != wrap.id) std::abort();
  return 0;
}
