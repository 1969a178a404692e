// What the operator is shown of the relays: each relay's state, how long
// ago it last delivered an event, how long its last accepted publication
// waited for the OK, and its last failure in words. The words come from the
// machine-readable prefixes relays put before their refusals (NIP-01), so
// "auth-required: ..." reads as "asks for sign-in (AUTH)" whatever the relay
// wrote after it. Shared by the desktop app's relay window and
// tindrell-cli relays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/relayinfo.hpp"
#include "proto/bodies.hpp"

namespace tindrell::nostr {

// How the pool names an event it did not send because it is over the
// relay's stated limit; followed by ": its limit is N bytes".
inline constexpr std::string_view kEventTooLarge = "event too large for this relay";

// One relay as the pool knows it.
struct RelayStatus {
  proto::RelayHealth health;
  std::int64_t lastOKMillis = -1;  // the last accepted publication's wait for its OK; -1: none yet
  std::optional<std::int64_t> maxMessageLength;  // the largest message its information document allows
  std::optional<RelayInfo> info;                 // what its information document states, once read
  bool infoSettled = false;                      // the document has been read, or could not be
};

// What a relay's document says it demands, in a few words each, joined
// with "; " ("sign-in required; messages up to 64 KiB"); empty when it
// states nothing.
std::string LimitsInWords(const RelayInfo& info);

// Why a relay will refuse every event of ours whatever we do, from its
// document: payment, or proof of work (the client's requests carry none;
// only pairing beacons are mined). Empty when nothing stands in the way.
std::string UnmetDemand(const RelayInfo& info);

// A relay failure text (a refusal "msg: <prefix>: ...", possibly behind the
// relay's URL, or a connection failure) in a few words; the relay's own
// words follow an unknown refusal, with control characters made visible.
// Empty for an empty text. On a relay still connected, a time that ran out
// is the publication's (a connection that succeeds clears the last failure):
// the relay took the event and let the time for its OK pass, or answered
// with a NOTICE, which names no event.
std::string RelayErrorInWords(std::string_view err, bool connected = false);

// The cells of one row.
struct RelayRow {
  std::string url;
  std::string state;      // "connected", "degraded" (connected, last publication refused), "not connected"
  std::string lastEvent;  // "12s ago", "3m ago", "—"
  std::string lastOK;     // "85 ms", "—"
  std::string problem;    // RelayErrorInWords of the last failure, else UnmetDemand; "" when none
  std::string limits;     // LimitsInWords, "—" while the document is not read, "" when it states nothing
};
RelayRow RowFor(const RelayStatus& s, std::int64_t nowUnix);

// "Relays: 4 of 7 connected".
std::string RelaySummary(const std::vector<RelayStatus>& all);

// How the summary should look: fewer than half connected is a warning,
// none an alarm.
enum class RelayAlarm { none, warning, alarm };
RelayAlarm AlarmFor(const std::vector<RelayStatus>& all);

}  // namespace tindrell::nostr
