// Loopback TCP helpers for tests that put a listener of ours on a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "net/socket.hpp"

namespace tindrell::testsupport {

// A loopback port that was free a moment ago (0 when none could be had).
inline std::uint16_t FreeLoopbackPort() {
  auto probe = net::ListenTCP("127.0.0.1:0");
  if (!probe.ok()) return 0;
  const std::uint16_t port = (*probe)->Port();
  (*probe)->Close();
  return port;
}

// Waits until something accepts on the loopback port (about two seconds at
// most); true when it did.
inline bool WaitAccepting(const base::Context& ctx, std::uint16_t port) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 200; ++i) {
    auto [c, cancel] = base::WithTimeout(ctx, 1s);
    auto conn = net::DialTCP(c, "127.0.0.1", port);
    cancel();
    if (conn.ok()) {
      (*conn)->Close();
      return true;
    }
    base::Sleep(ctx, 10ms);
  }
  return false;
}

}  // namespace tindrell::testsupport
