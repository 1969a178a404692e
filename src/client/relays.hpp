// The relay list an operator can impose on this program from the outside:
// TINDRELL_RELAYS, comma-separated relay URLs, replaces the built-in default
// relays when set. Used to point the client at a private or local relay
// (tests, isolated networks) without touching any settings file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tindrell::client {

inline constexpr std::string_view kRelaysEnv = "TINDRELL_RELAYS";

// Splits a comma-separated list, trims each entry, drops empty entries and
// checks each with the relay URL policy (private addresses refused; ws:// on
// a loopback host is fine). Text that is blank gives an empty list; text
// with only separators, or any unacceptable URL, is an error that names the
// variable.
base::Result<std::vector<std::string>> ParseRelayList(std::string_view text);

// ParseRelayList of $TINDRELL_RELAYS; an empty list when it is unset or
// blank, which means "use the default relays".
base::Result<std::vector<std::string>> RelaysFromEnv();

}  // namespace tindrell::client
