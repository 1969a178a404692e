// The splice that joins an accepted local connection to a multiplexed
// stream: two copy tasks, one per direction, and the refusal report when the
// far end closed without a byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.hpp"
#include "mux/stream.hpp"
#include "net/socket.hpp"

namespace tindrell::net {

// Called once per forwarded connection whose target the agent could not
// reach (the stream ended without a byte while the local side was waiting).
using RefusalFunc = std::function<void()>;

// How long a silent remote end waits for the local side's own end before it
// counts as a refusal. A connection that closes at once (the registry's
// probe of a new listener) has usually ended before the agent's answer, but
// its copy task may not have seen that yet.
inline constexpr auto kLocalEndGrace = std::chrono::milliseconds(100);

// What two copy tasks of one connection record, under its own lock.
struct spliceProgress {
  std::mutex mu;
  std::condition_variable localEnded;
  bool remoteSentBytes = false;
  bool localClosedFirst = false;
  bool reported = false;

  // True exactly once: the remote end finished without a byte while the
  // local end was still sending or waiting.
  bool remoteEndedSayingNothing();
};

// Copies both ways until both directions have ended, then closes the stream
// and the connection. Blocks until then. When `tunnel` ends first (the
// multiplexer's Done), both copies stop at once, even one blocked on a local
// application that stopped reading or writing: bytes it has not taken by
// then are dropped with the tunnel.
void spliceReporting(const base::Context& tunnel, const std::shared_ptr<TCPConn>& conn,
                     const std::shared_ptr<mux::Stream>& st, const RefusalFunc& onRefused);
// The same without a tunnel to follow, for the agent's end played by tests
// and benchmarks: it ends only with its two sources.
inline void spliceReporting(const std::shared_ptr<TCPConn>& conn, const std::shared_ptr<mux::Stream>& st,
                            const RefusalFunc& onRefused) {
  spliceReporting(base::Context::Background(), conn, st, onRefused);
}

// Copies both ways between two local connections until both directions
// have ended (each end's half close is passed on), then closes both; ctx's
// end stops both copies at once. Blocks until then.
void joinConns(const base::Context& ctx, const std::shared_ptr<TCPConn>& a, const std::shared_ptr<TCPConn>& b);

}  // namespace tindrell::net
