// Machines set up with the account's key that ask to join on their own: a
// pair.hello to the account without any pairing-code fields. The watcher
// reports each machine once while it remembers it; the operator approves
// (the machine is stored at once, without SAS comparison) or refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "proto/bodies.hpp"

namespace tindrell::enroll {

// How many machines one watch keeps in mind. Past this the machine heard
// from least recently is forgotten to make room, so a flood of keys (anyone
// who knows the account's key can make as many as they like) never shuts out
// a machine that asks later. A forgotten machine that asks again is reported
// again; the inbox keeps one row per key.
inline constexpr std::size_t kApprovalKeysRemembered = 50;

// The watcher's memory of the machines that asked, by key. The key check
// ignores case, so keys are kept in lower case and every spelling of one key
// is one machine.
class JoinRequestMemory {
 public:
  explicit JoinRequestMemory(std::size_t capacity = kApprovalKeysRemembered);

  // True when the machine is new to the watch (never heard, or forgotten
  // since), which remembers it; false for a repeat, which makes it the most
  // recently heard.
  bool Hear(std::string_view device_pk);
  // How many machines were forgotten so far to make room.
  std::uint64_t Forgotten() const { return forgotten_; }
  std::size_t Size() const { return where_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::string> recent_;  // most recently heard first
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
  std::uint64_t forgotten_ = 0;
};

struct PendingApproval {
  proto::PairHello Hello;
  base::WallTime At;  // session clock when reported
  // Machines the watch had forgotten to make room by the time this one was
  // reported. Above zero, more machines asked to join than a watch keeps in
  // mind: most likely someone is flooding the account with requests, and
  // the operator should be told so.
  std::uint64_t Forgotten = 0;
  const std::string& DevicePK() const { return Hello.device_pk; }
};

struct ApproveOutcome {
  state::PeerRecord peer;
  base::Error err;  // a save failure comes back with the record
};

// Reports each machine that asks to join (a pair.hello without pairing-code
// fields, its device key its seal signer's) once while the watch remembers
// it, unless `skip` says no; until the context ends.
void WatchApprovals(client::Session& s, const base::Context& ctx, const std::function<bool(const std::string&)>& skip,
                    const std::function<void(const PendingApproval&)>& report);
// Tells the machine it is accepted and stores it, without SAS comparison.
ApproveOutcome ApproveApproval(client::Session& s, const base::Context& ctx, const std::string& client_name,
                               const PendingApproval& approval);
base::Error RejectApproval(client::Session& s, const base::Context& ctx, const std::string& client_name,
                           const PendingApproval& approval);

}  // namespace tindrell::enroll
