// The machine list kept on the relays. A key on its own does not carry the
// list of paired machines, so the client stores an encrypted copy as one
// addressable event (kind 30078, d tag "tindrell/machines/v1") published by
// the account and encrypted with NIP-44 to the account itself. Signing in on
// another PC with the key alone can then bring the machines back.
//
// The plaintext is deterministic (entries sorted by key, fixed key order,
// compact JSON) so the application can compare payload bytes to decide
// whether the stored copy is already current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "nostr/relay.hpp"

namespace tindrell::client {

inline constexpr int kMachineListKind = 30078;
inline constexpr std::string_view kMachineListDTag = "tindrell/machines/v1";
inline constexpr int kMachineListVersion = 1;

// A stored payload written by a newer client; the whole list is refused.
extern const base::Error kUnsupportedMachineListVersion;  // "machine list: unsupported payload version"

// What ParseMachineList restores: the readable entries in stored order, and
// how many entries were skipped as unreadable.
struct ParsedMachineList {
  std::vector<state::PeerRecord> Peers;
  int Dropped = 0;
};

// The outcome of a fetch. Found is true only when a readable list event came
// back; an unreadable one is an error, never "not found".
struct MachineListFetch {
  bool Found = false;
  std::vector<state::PeerRecord> Peers;
  int Dropped = 0;
};

// The plaintext payload: {"v":1,"peers":[...]} with entries sorted by
// peer_pubkey. last_seen and availability are local state and stay out.
base::Result<std::string> BuildMachineList(const std::vector<state::PeerRecord>& peers);
base::Result<ParsedMachineList> ParseMachineList(std::string_view payload);

// NIP-44 v2 with the conversation key of the account's own secret and public
// key; a fresh nonce every time.
base::Result<std::string> EncryptMachineList(const nostr::IdentityPtr& id, std::string_view payload);
base::Result<std::string> DecryptMachineList(const nostr::IdentityPtr& id, std::string_view content);

// The signed kind-30078 event carrying the encrypted payload.
base::Result<nostr::Event> SignedMachineListEvent(const nostr::IdentityPtr& id, std::string_view payload,
                                                  base::WallTime at);

// Kind 30078 by the account (key compared ignoring ASCII case) with the
// machine-list d tag.
bool IsMachineListEvent(std::string_view own_pubkey, const nostr::Event& ev);

// The subscription filter for the account's list events.
nostr::Filter MachineListFilter(std::string_view own_pubkey);

// The newest of the events: highest created_at, then the greater id. Null
// when the list is empty.
const nostr::Event* NewestMachineList(const std::vector<nostr::Event>& events);

struct MergedMachineList {
  std::vector<state::PeerRecord> Peers;
  int Added = 0;
};

// A copy of the local list with every fetched record whose key is not yet
// present appended, each key at most once. A fetched record never changes a
// local one: what the operator edited on this PC wins.
MergedMachineList MergeMachineList(const std::vector<state::PeerRecord>& local, const std::vector<state::PeerRecord>& fetched);

// ---- through the session ----

// Publishes the list as the account's machine-list event; returns the
// plaintext payload that was stored. Each event is dated at the session
// clock's second, or one second past the one before when the clock has not
// moved past it.
base::Result<std::string> PublishMachineList(Session& s, const base::Context& ctx,
                                             const std::vector<state::PeerRecord>& peers);
// FetchMachineListWithin with 8 seconds.
base::Result<MachineListFetch> FetchMachineList(Session& s, const base::Context& ctx);
// Collects the account's list events for `wait` (<= 0 means 8 s) and
// restores the newest.
base::Result<MachineListFetch> FetchMachineListWithin(Session& s, const base::Context& ctx, Duration wait);

}  // namespace tindrell::client
