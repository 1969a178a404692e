// Readers of the credential providers' answers: the common {"iceServers":
// ...} document (Cloudflare, the built-in service, custom endpoints), the
// Twilio token document, and the error text of a refusal. Pure functions of
// the body text, no sockets, so they are fuzzed on their own.
//
// Whatever the provider sends, only relay addresses the WebRTC stack takes
// (ParseRelayAddress, in canonical text) with a non-empty user name and
// credential come out; servers sharing credentials are merged, and at most
// kMaxRelayServers servers holding kMaxRelayAddresses addresses in all are
// kept. What was left out is counted in `notes` when one is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtc/peerconn.hpp"
#include "turn/relayaddr.hpp"

namespace tindrell::turn {

using rtc::TURNServer;

// {"iceServers":[...]} or {"iceServers":{...}}; anything else yields none.
std::vector<TURNServer> parseICEServers(std::string_view body, RelayNotes* notes = nullptr);
// {"ice_servers":[...],"username":..,"password":..,"credential":..}.
std::vector<TURNServer> parseTwilioICEServers(std::string_view body, RelayNotes* notes = nullptr);
// The most telling message of a refusal's body, free of control characters;
// "no details" for an empty body.
std::string turnErrorDetail(std::string_view body);

}  // namespace tindrell::turn
