// A relay's information document (NIP-11), as far as it tells a publisher
// what the relay will refuse: the limits of its "limitation" object. The
// document is outside input: members of the wrong type or out of range are
// ignored one by one, never the whole document, and a document that is not
// a JSON object is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::nostr {

// The largest document read (the fetch is bounded to it).
inline constexpr std::size_t kRelayInfoMax = 64 * 1024;

struct RelayInfo {
  std::optional<std::int64_t> maxMessageLength;  // bytes of one client message
  std::optional<std::int64_t> maxContentLength;  // characters of an event's content
  std::optional<int> minPowDifficulty;           // leading zero bits
  bool authRequired = false;
  bool paymentRequired = false;
  bool restrictedWrites = false;
};

base::Result<RelayInfo> ParseRelayInfo(std::string_view json);

// The HTTP address the document is served at for a relay URL: ws becomes
// http and wss https, the rest unchanged.
std::string RelayInfoURL(const std::string& relayURL);

}  // namespace tindrell::nostr
