// Loopback TCP helpers for tests that put a listener of ours on a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// True when something accepts on the loopback port now.
inline bool Accepting(std::uint16_t port) {
  auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto conn = net::DialTCP(c, "127.0.0.1", port);
  cancel();
  if (!conn.ok()) return false;
  (*conn)->Close();
  return true;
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

// A TCP echo server on 127.0.0.1, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    ln_ = *ln;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] {
      for (;;) {
        auto c = ln_->Accept(ctx);
        if (!c.ok()) return;
        conns_.emplace_back([conn = *c, ctx] {
          std::uint8_t buf[16384];
          for (;;) {
            auto r = conn->Read(ctx, buf, sizeof buf);
            if (r.n > 0 && conn->Write(ctx, buf, r.n).err) break;
            if (r.err) break;
          }
          conn->CloseWrite();
          conn->Close();
        });
      }
    });
  }
  ~EchoServer() {
    cancel_();
    loop_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t Port() const { return ln_->Port(); }

 private:
  std::shared_ptr<net::TCPListener> ln_;
  base::CancelFunc cancel_;
  std::thread loop_;
  std::vector<std::thread> conns_;
};

}  // namespace tindrell::testsupport
