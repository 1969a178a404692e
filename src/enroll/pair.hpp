// Pair: adding a machine with a pairing code over the relays. The
// beacon (proof of work, addressed to the code's rendezvous key) is re-sent
// until a machine that knows the code says hello; the operator compares the
// six digits, the decision goes to the machine and its acknowledgement
// becomes the stored record.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "enroll/enroller.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "proto/bodies.hpp"

namespace tindrell::enroll {

inline constexpr int kBeaconPowBits = 18;
inline constexpr std::chrono::seconds kBeaconEvery{30};

struct PairOptions {
  // Given the machine's hello and the six digits; true to accept. It runs on
  // Pair's own thread and may block while the operator compares.
  std::function<base::Result<bool>(const proto::PairHello& hello, const std::string& sas)> Confirm;
  // Accept without asking, and mark the machine as paired without SAS.
  bool AutoConfirm = false;
  int PowBits = 0;                 // 18 when 0
  client::Duration BeaconEvery{0};  // 30 s when 0 or less
};

struct PairResult {
  bool Accepted = false;
  std::string SAS;
  proto::PairHello Hello;
  std::optional<state::PeerRecord> Peer;
};

// Pair's result and error side by side: a record that could not be saved
// comes back with the error.
struct PairOutcome {
  PairResult result;
  base::Error err;
};

// One pairing run over the session, with the enroller's code.
PairOutcome Pair(client::Session& s, const base::Context& ctx, const std::shared_ptr<ClientEnroller>& enroller,
                 const PairOptions& opts);

}  // namespace tindrell::enroll
