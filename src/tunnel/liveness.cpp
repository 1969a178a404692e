#include "tunnel/liveness.hpp"

#include <algorithm>

#include "base/timefmt.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

const Error kDataChannelClosed = Error::Sentinel("the data channel closed");

Error WatchLink(const Context& ctx, const RTCSession& rs, const LivenessConfig& cfg) {
  const auto& mux = rs.Mux();
  if (!mux) return {};
  // Every sign of death ends `watch` with its cause, so the idle wait and a
  // ping's wait both end the moment one arrives.
  auto [watch, endWatch] = base::WithCancel(ctx);
  base::OnDone channelDone(mux->Done(), [end = endWatch] { end(kDataChannelClosed); });
  base::OnDone connFailed(rs.Lost(), [end = endWatch] { end(kPeerConnectionFailed); });

  // The count is looked at fifteen times per idle period.
  const base::Duration look = std::max<base::Duration>(cfg.idle / 15, std::chrono::milliseconds(10));
  Error why;
  std::uint64_t seen = mux->FramesReceived();
  auto lastLife = std::chrono::steady_clock::now();
  while (!watch.WaitFor(look)) {
    if (const std::uint64_t now = mux->FramesReceived(); now != seen) {
      seen = now;
      lastLife = std::chrono::steady_clock::now();
      continue;
    }
    // Pinged at the last look before the quiet time reaches a whole idle
    // period, so a death is known at most one idle period plus the answer
    // time after the last sign of life.
    if (std::chrono::steady_clock::now() - lastLife + look < cfg.idle) continue;
    auto [pingCtx, endPing] = base::WithTimeout(watch, cfg.answer);
    auto rtt = mux->Ping(pingCtx);
    endPing();
    const std::uint64_t before = seen;
    seen = mux->FramesReceived();
    if (watch.Done()) continue;
    // Anything that arrived while the ping waited shows a live peer too.
    if (rtt.ok() || (rtt.error().Is(base::kDeadlineExceeded) && seen != before)) {
      lastLife = std::chrono::steady_clock::now();
      continue;
    }
    if (rtt.error().Is(base::kDeadlineExceeded)) {
      why = Error::New("no answer to a ping within " + base::GoDuration(cfg.answer));
    } else if (rtt.error().Is(mux::kMuxClosed)) {
      why = kDataChannelClosed;
    } else {
      why = Error::Wrap("the ping could not be sent", rtt.error());
    }
    break;
  }
  endWatch();
  if (ctx.Done()) return {};
  return why ? why : watch.Cause();
}

}  // namespace tindrell::tunnel
