// Reads a Nostr relay's information document (NIP-11) over HTTP(S).
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tindrell::net {

// GET `httpURL` with "Accept: application/nostr+json", at most 64 KiB and
// five seconds; anything but a 200 is an error.
base::Result<std::string> FetchRelayInfo(const base::Context& ctx, const std::string& httpURL);

}  // namespace tindrell::net
