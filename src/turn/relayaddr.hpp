// Relay (TURN) addresses as the WebRTC stack takes them (RFC 7065):
//
//   turn:host[:port][?transport=udp|tcp]      turns:host[:port][?transport=udp|tcp]
//
// host is a DNS name, a dotted IPv4 address or a bracketed IPv6 address. The
// stack refuses its whole server list for one address outside this form
// ("TURN:" in capitals, ?transport=tls, port 99999, user@host, a path), and
// then every dial fails; so every address that reaches it, from a provider's
// answer or from the operator's own settings, passes ParseRelayAddress first
// and comes out in its canonical text. A pure function of the text, no
// sockets, so it is fuzzed on its own.
//
// RelayNotes counts what a reading left out (unusable addresses, and usable
// ones past what one answer may hand the stack) so that it can be logged and
// shown after a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tindrell::turn {

// What one provider answer (or one settings list) may hand the stack. A
// 262,101-byte answer listing 10,770 addresses made a dial spend 58 s of CPU
// and time out after 90 s; closing a connection holding 6,000 took 9.3 s.
// Real providers list one server with two to four addresses.
inline constexpr std::size_t kMaxRelayServers = 16;
inline constexpr std::size_t kMaxRelayAddresses = 64;
// Far longer than any host name (253) with scheme, port and transport.
inline constexpr std::size_t kMaxRelayAddressLength = 512;

struct RelayAddress {
  std::string scheme;      // "turn" or "turns"
  std::string host;        // a name, a dotted IPv4 address or "[ipv6]"
  std::uint16_t port = 0;  // 0: the scheme's default
  std::string transport;   // "", "udp" or "tcp"

  // The canonical text: lower-case scheme and transport, the host as given,
  // the port in decimal without leading zeros.
  std::string Text() const;
};

// The address in `text` (surrounding whitespace allowed), or an error whose
// text says why it cannot be used ("the port must be a number from 1 to
// 65535"); it never repeats the address.
base::Result<RelayAddress> ParseRelayAddress(std::string_view text);

// Starts with "turn:" or "turns:" in any case: the text means to be a relay
// address, so when it does not parse it is worth a word rather than being
// passed over like a stun: address.
bool ClaimsRelayScheme(std::string_view text);

// An unusable address as it may be shown or logged: control characters
// replaced, a user-name part (which may hold a password) hidden, and cut to
// a readable length.
std::string ShownRelayAddress(std::string_view text);

struct RelayNotes {
  // The first few unusable addresses are named; the rest only counted.
  static constexpr std::size_t kNamed = 3;

  std::size_t skipped = 0;         // addresses that could not be used
  std::vector<std::string> named;  // "\"turn:h:99999\" (the port must be …)"
  std::size_t overLimit = 0;       // usable addresses past the limits

  void skip(std::string_view address, const base::Error& why);
  bool empty() const { return skipped == 0 && overLimit == 0; }
  // "2 addresses skipped: \"…\" (…), \"…\" (…); 7 more left out: …", or
  // empty when nothing was left out.
  std::string Text() const;
  // One log line per named address, one for the rest and one for those over
  // the limits.
  void Log() const;
};

}  // namespace tindrell::turn
