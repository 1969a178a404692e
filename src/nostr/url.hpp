// The relay URL policy. Every relay address passes ValidateRelayURL before
// the pool connects to it: WebSocket URLs in host form only, TLS unless the
// host is this computer, no credentials or fragments, a valid port, and
// (unless private addresses are allowed) a public address or a fully
// qualified public name. NormalizeRelayURL gives two spellings of one relay
// that differ only in case or a trailing slash the same text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::nostr {

// An IP address as 16 bytes in network order; IPv4 addresses are held in
// IPv4-mapped form, so an IPv4 address written as ::ffff:a.b.c.d is treated
// exactly like a.b.c.d.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool Is4() const;  // IPv4, or IPv4-mapped IPv6
  // Dotted decimal for IPv4 addresses, RFC 5952 form otherwise.
  std::string String() const;
};

// Parses a dotted-decimal IPv4 or a textual IPv6 address (no brackets).
std::optional<IPAddress> ParseIP(std::string_view text);

// An empty Error when `url` is an acceptable relay address.
base::Error ValidateRelayURL(std::string_view url, bool allow_private);

// The canonical text of a relay URL; unparseable text comes back trimmed.
std::string NormalizeRelayURL(std::string_view url);

// True for loopback addresses (127.0.0.0/8, ::1) and for the names
// `localhost` and `*.localhost` (one trailing dot allowed, any case).
// The host is given without brackets or port.
bool isLoopbackHost(std::string_view host);

// True only for publicly routable unicast addresses: not unspecified,
// loopback, multicast, link-local, broadcast, private (RFC 1918, fc00::/7),
// shared (100.64.0.0/10), reserved or documentation ranges.
bool isGlobalUnicast(const IPAddress& ip);

}  // namespace tindrell::nostr
