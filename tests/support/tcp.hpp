// Loopback TCP helpers for tests that put a listener of ours on a port.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "net/socket.hpp"
#include "support/ports.hpp"

namespace tindrell::testsupport {

// True when something accepts on the loopback port now.
inline bool Accepting(std::uint16_t port) {
  auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto conn = net::DialTCP(c, "127.0.0.1", port);
  cancel();
  if (!conn.ok()) return false;
  (*conn)->Close();
  return true;
}

// True when a socket listens on 127.0.0.1:port now, as the system's table of
// TCP sockets has it: nothing connects to find out, so a listener that opens
// a stream per connection (a forward) is left without a probe's stream.
inline bool ListeningOn(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state;
    fields >> slot >> addr >> remote >> state;
    if (addr == local && state == "0A") return true;  // TCP_LISTEN
  }
  return false;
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

// Runs `serve(ctx, "127.0.0.1:PORT")` on a new thread (added to `threads`,
// which the caller joins) for a reserved port, and waits until it listens
// (without connecting to it: a probe's connection would be one more stream
// of a forward, closing at its own pace). Another program may take the port
// before `serve` binds it; an error beginning with `listenError` means that,
// and another port is tried. The result of the server that started goes to `served` (the caller
// checks it once the context has ended). Returns the port, 0 when none
// could be served.
template <class Threads>
std::uint16_t ServeOnFreePort(const base::Context& ctx, Threads& threads, std::vector<std::future<base::Error>>& served,
                              std::function<base::Error(const base::Context&, const std::string&)> serve,
                              const std::string& listenError = "client: listen ") {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort();
    EXPECT_NE(port, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto result = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> ended = result->get_future();
    threads.emplace_back([serve, addr, ctx, result] { result->set_value(serve(ctx, addr)); });
    for (int i = 0; i < 300; ++i) {
      if (ended.wait_for(10ms) == std::future_status::ready) break;
      if (ListeningOn(port)) {
        served.push_back(std::move(ended));
        return port;
      }
    }
    if (ended.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "nothing accepts on " << addr;
      served.push_back(std::move(ended));
      return port;
    }
    const base::Error e = ended.get();
    if (e.Text().rfind(listenError, 0) == 0) continue;
    ADD_FAILURE() << "serving " << addr << " ended at once: " << (e ? e.Text() : "without an error");
    return port;
  }
  ADD_FAILURE() << "no free port could be served";
  return 0;
}

// The results of ServeOnFreePort's servers: none may have failed.
inline void ExpectServedCleanly(std::vector<std::future<base::Error>>& served) {
  for (auto& f : served) {
    const base::Error e = f.get();
    EXPECT_FALSE(e) << e.Text();
  }
  served.clear();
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
