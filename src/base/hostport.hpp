// Ports and "host:port" addresses as people and configuration write them,
// read one way everywhere: the command line's targets, the windows' port
// fields, relay URLs and the sockets' own addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::base {

// A port from 1 to 65535 in ASCII decimal digits. No sign and no spaces
// (a caller reading what the operator typed trims first); leading zeros are
// allowed, as RFC 3986's `port = *DIGIT` allows them.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Whether a port of 0 is meaningful: a listener's "let the system choose".
enum class PortZero { refused, allowed };

struct HostPort {
  std::string host;  // without brackets; may be empty (":22")
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port". A host with a colon needs its brackets.
Result<HostPort> SplitHostPort(std::string_view address, PortZero zero = PortZero::refused);

}  // namespace tindrell::base
