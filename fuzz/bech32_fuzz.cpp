// Feeds arbitrary text to the bech32 decoder and to the npub and nsec
// readers that operators paste keys into. A decoded text encodes back to
// itself (in lower case), and a key that reads as an npub writes back as the
// same npub.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nostr/accountid.hpp"
#include "nostr/ascii.hpp"
#include "nostr/bech32.hpp"
#include "nostr/identity.hpp"

namespace {

using namespace tindrell;

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto dec = nostr::bech32Decode(text)) {
    auto again = nostr::bech32Encode(dec->hrp, dec->data);
    if (!again || *again != nostr::ascii::ToLower(text)) std::abort();
  }

  // The same bits regrouped both ways: 8 -> 5 -> 8 gives the bytes back.
  const base::Bytes bytes(data, data + size);
  if (auto five = nostr::convertBits(bytes, 8, 5, true)) {
    auto eight = nostr::convertBits(*five, 5, 8, false);
    if (!eight || *eight != bytes) std::abort();
  }

  if (auto pk = nostr::PubkeyFromNpub(text)) {
    if (!IsHex64(*pk) || !nostr::ValidPublicKey(*pk)) std::abort();
    auto npub = nostr::EncodeNpub(*pk);
    if (!npub) std::abort();
    const std::string trimmed = nostr::ascii::ToLower(nostr::ascii::TrimSpace(text));
    if (trimmed.size() != 64 && *npub != trimmed) std::abort();
    auto id = nostr::accountid::DeriveHex(*pk);
    if (!id || id->size() != nostr::accountid::kLength) std::abort();
  }

  if (auto id = nostr::IdentityFromNsec(text)) {
    if (!nostr::ValidPublicKey(id->PublicKey())) std::abort();
    auto nsec = id->Nsec();
    if (!nsec || *nsec != nostr::ascii::ToLower(nostr::ascii::TrimSpace(text))) std::abort();
  }
  return 0;
}
