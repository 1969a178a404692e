// NIP-44 v2 decryption of what relays and peers send. The first input byte
// picks how far in the rest goes:
//   0: the payload text itself (base64, version, nonce, MAC),
//   1: the padded plaintext, sealed here under a valid MAC so the length
//      prefix and padding checks behind the MAC are reached,
//   2: a plaintext, encrypted and decrypted again (must come back unchanged).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "crypto/nip44_internal.hpp"

namespace {

using namespace tindrell;

const crypto::Hash32& ConversationKey() {
  static const crypto::Hash32 key = [] {
    crypto::Hash32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
    return k;
  }();
  return key;
}

crypto::Hash32 NonceFrom(std::string_view s) {
  crypto::Hash32 n = crypto::Sha256(s);
  return n;
}

// version 2 || nonce || ChaCha20(padded) || HMAC(nonce || ciphertext)
std::string Seal(std::string_view padded, const crypto::Hash32& nonce) {
  auto keys = crypto::nip44::GetMessageKeys(ConversationKey(), nonce);
  if (!keys) std::abort();
  const base::Bytes ct = crypto::ChaCha20(keys->chacha_key, keys->chacha_nonce, padded);
  base::Bytes aad(nonce.begin(), nonce.end());
  aad.insert(aad.end(), ct.begin(), ct.end());
  const crypto::Hash32 mac = crypto::HmacSha256(keys->hmac_key, aad);
  base::Bytes raw{2};
  raw.insert(raw.end(), aad.begin(), aad.end());
  raw.insert(raw.end(), mac.begin(), mac.end());
  return base::Base64Encode(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto plain = crypto::Nip44Decrypt(rest, ConversationKey());
      if (plain && plain->empty()) std::abort();  // empty plaintexts are not valid messages
      break;
    }
    case 1: {
      const auto nonce = NonceFrom(rest);
      auto opened = crypto::Nip44Decrypt(Seal(rest, nonce), ConversationKey());
      auto unpadded = crypto::nip44::Unpad(crypto::ByteView(rest));
      // Behind a valid MAC the payload opens exactly when its padding is sound.
      if (opened.ok() != unpadded.ok()) std::abort();
      if (opened && *opened != *unpadded) std::abort();
      if (unpadded) {
        // Padding bytes are not checked (as every peer does), but the sizes
        // are: the plaintext sits right after a 2- or 6-byte prefix and fills
        // the padded length its size calls for.
        const std::uint64_t padLen = crypto::nip44::CalcPaddedLen(unpadded->size());
        if (padLen > rest.size()) std::abort();
        const std::size_t prefix = rest.size() - padLen;
        if ((prefix != 2 && prefix != 6) || rest.substr(prefix, unpadded->size()) != *unpadded) std::abort();
      }
      break;
    }
    default: {
      const auto nonce = NonceFrom(rest);
      auto sealed = crypto::Nip44Encrypt(rest, ConversationKey(), &nonce);
      if (!sealed) {
        if (!rest.empty() && rest.size() <= crypto::nip44::kMaxClassicPlaintext) std::abort();
        break;
      }
      auto opened = crypto::Nip44Decrypt(*sealed, ConversationKey());
      if (!opened || *opened != rest) std::abort();
      break;
    }
  }
  return 0;
}
