// Machines set up with the account's key that ask to join on their own: a
// pair.hello to the account without any pairing-code fields. The watcher
// reports each one once; the operator approves (the machine is stored at
// once, without SAS comparison) or refuses.
#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "client/session.hpp"
#include "client/store.hpp"
#include "proto/bodies.hpp"

namespace tindrell::client {

// At most this many different machines are reported per watch.
inline constexpr std::size_t kMaxApprovalsPerWatch = 50;

struct PendingApproval {
  proto::PairHello Hello;
  base::WallTime At;  // session clock when reported
  const std::string& DevicePK() const { return Hello.device_pk; }
};

struct ApproveOutcome {
  PeerRecord peer;
  base::Error err;  // a save failure comes back with the record
};

}  // namespace tindrell::client
