#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nostr/relay.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A relay that takes every connection and never finishes the WebSocket
// handshake. For each connection it notes what arrived after the upgrade
// request and whether the client hung up.
class StallingRelay {
 public:
  struct Seen {
    std::size_t extraBytes = 0;  // bytes after the end of the upgrade request
    bool hungUp = false;
  };

  StallingRelay() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() { finish(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Stops accepting and waits until every connection has been judged.
  std::vector<Seen> seen() {
    finish();
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) {
      if (t.joinable()) t.join();
    }
  }

  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket sock = acceptor_.accept(ec);
      if (ec) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      conns_.emplace_back([this, s = std::move(sock)]() mutable { watch(std::move(s)); });
    }
  }

  // Reads until the client hangs up, or for at most a second and a half.
  void watch(tcp::socket sock) {
    timeval tv{0, 50 * 1000};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    Seen s;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n == 0) {
        s.hungUp = true;
        break;
      }
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) s.extraBytes = got.size() - end - 4;
    std::lock_guard lk(mu_);
    seen_.push_back(s);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace

// A client that gives up on a relay stalling in the WebSocket handshake
// drops the connection there and then, at whatever step it gave up: a
// closing handshake then would write and read beside the opening
// handshake's own pending operation on the same socket, which the WebSocket
// stream does not allow (a debug build aborts on it), and would keep the dead
// connection open for the closing handshake's time. The give-up moments are
// spread over the first milliseconds so that they land in every step of the
// connection attempt.
TEST(RelayClient, GivingUpDuringTheHandshakeHangsUpWithoutAClosingHandshake) {
  StallingRelay relay;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::microseconds(25 * round));
    auto conn = nostr::DialRelay(ctx, relay.url());
    cancel();
    ASSERT_FALSE(conn.ok()) << "round " << round;
  }
  const auto seen = relay.seen();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].extraBytes, 0u) << "connection " << i << ": bytes after the upgrade request (a close frame?)";
    EXPECT_TRUE(seen[i].hungUp) << "connection " << i << " was kept open";
  }
}
