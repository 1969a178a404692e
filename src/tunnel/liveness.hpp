// Noticing that a tunnel has died. A tunnel whose peer went away would
// otherwise stay registered with its listeners accepting, and every
// connection to them would fail until something evicted it. Three signs
// count as death: the data channel closed (the multiplexer's read loop
// ended), the peer connection reported that it failed, or a tunnel that had
// been quiet for a while did not answer a ping in time. Any frame that
// arrives counts as a sign of life, so a busy tunnel is never pinged and a
// ping never waits behind a full send queue.
//
//   auto why = tunnel::WatchLink(tunnelCtx, *rs, {});  // blocks
//   if (why) ... the link is gone ...
#pragma once

#include <chrono>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::tunnel {

struct LivenessConfig {
  // A tunnel that received nothing for this long is pinged.
  base::Duration idle = std::chrono::seconds(15);
  // How long its answer may take.
  base::Duration answer = std::chrono::seconds(10);
};

extern const base::Error kDataChannelClosed;  // "the data channel closed"

// Watches the tunnel until it dies, and returns why: kDataChannelClosed,
// kPeerConnectionFailed, or "no answer to a ping within 10s". Returns no
// error when ctx ends first (the tunnel was closed on purpose).
base::Error WatchLink(const base::Context& ctx, const RTCSession& rs, const LivenessConfig& cfg);

}  // namespace tindrell::tunnel
