#include "nostr/pow.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "base/hex.hpp"

namespace tindrell::nostr {

namespace {

constexpr std::uint64_t kCheckMask = 0xffff;  // check the context every 65536 attempts
constexpr std::size_t kMaxDigits = 20;        // enough for any uint64

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int Bits(std::string_view hex_id) {
  int bits = 0;
  for (char c : hex_id) {
    const int v = HexDigitValue(c);
    if (v < 0) break;
    if (v == 0) {
      bits += 4;
      continue;
    }
    bits += std::countl_zero(static_cast<std::uint8_t>(v << 4));
    break;
  }
  return bits;
}

int Bits(const crypto::Hash32& hash) {
  int bits = 0;
  for (std::uint8_t b : hash) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    bits += std::countl_zero(b);
    break;
  }
  return bits;
}

base::Error Mine(const base::Context& ctx, Event& ev, int target, const MineProgress& progress) {
  std::erase_if(ev.tags, [](const Tag& t) { return !t.empty() && t[0] == "nonce"; });
  const std::string target_text = std::to_string(target);
  ev.tags.push_back(Tag{"nonce", "0", target_text});

  // The canonical form is prefix + decimal nonce + suffix, where the suffix
  // holds the rest of the nonce tag and the content. The prefix is hashed
  // once; each attempt copies that state and hashes only nonce + suffix.
  std::string prefix = "[0,";
  AppendJsonString(prefix, ev.pubkey);
  prefix += ',' + std::to_string(ev.created_at) + ',' + std::to_string(ev.kind) + ",[";
  for (std::size_t i = 0; i + 1 < ev.tags.size(); ++i) {
    const Tag& t = ev.tags[i];
    prefix.push_back('[');
    for (std::size_t j = 0; j < t.size(); ++j) {
      if (j) prefix.push_back(',');
      AppendJsonString(prefix, t[j]);
    }
    prefix.append("],");
  }
  prefix.append("[\"nonce\",\"");

  // Digits are kept right-aligned just before the suffix so that digits and
  // suffix form one contiguous run; the counter is incremented in place.
  std::string buf(kMaxDigits, '0');
  buf.append("\",");
  AppendJsonString(buf, target_text);
  buf.append("]],");
  AppendJsonString(buf, ev.content);
  buf.push_back(']');
  char* const digits_end = buf.data() + kMaxDigits;
  char* digits = digits_end - 1;  // "0"
  const std::size_t total = buf.size();

  crypto::Sha256Hasher base;
  base.Update(prefix);

  crypto::Hash32 hash{};
  for (std::uint64_t n = 0;; ++n) {
    if ((n & kCheckMask) == 0) {
      if (ctx.Done()) return base::Error::Wrap("pow: mine aborted", ctx.Err());
      if (n != 0 && progress) progress(n);
    }
    if (n != 0) {
      char* p = digits_end - 1;
      while (true) {
        if (*p != '9') {
          ++*p;
          break;
        }
        *p = '0';
        if (p == digits) {
          *--digits = '1';
          break;
        }
        --p;
      }
    }
    crypto::Sha256Hasher h = base;
    h.Update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(digits),
                              total - static_cast<std::size_t>(digits - buf.data())));
    hash = h.Final();
    if (target <= 0 || Bits(hash) >= target) break;
  }
  ev.tags.back()[1].assign(digits, digits_end);
  ev.id = base::HexEncode(hash.data(), hash.size());
  return {};
}

}  // namespace tindrell::nostr
