// A coturn TURN server on the loopback interface for tests that need a
// relayed path: one static long-term-credential user, plain UDP/TCP only.
//
// It listens on 127.0.0.1 but relays from 127.0.0.2, so a relayed address
// never shares its IP with anyone's host candidate: TURN permissions are per
// IP, and a shared one would let a direct check slip through the relay port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace tindrell::testsupport {

class Coturn {
 public:
  static constexpr const char* kBinary = "/usr/bin/turnserver";
  static constexpr const char* kAltBinary = "/usr/sbin/turnserver";
  static constexpr const char* kRealm = "tindrell";
  static constexpr const char* kRelayIP = "127.0.0.2";

  Coturn() = default;
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;
  ~Coturn() { Stop(); }

  // Empty when turnserver is installed, else why the test cannot run.
  static std::string Missing() {
    if (!binary().empty()) return {};
    return std::string("turnserver is not installed (Debian package coturn; scripts/install-deps.sh)");
  }

  // Starts the server with user:password and waits until it answers a STUN
  // binding request on its UDP port.
  bool Start(const std::string& user, const std::string& password) {
    return start({"--user=" + user + ":" + password, "--lt-cred-mech"});
  }

  // Starts the server in coturn's shared-secret mode: it accepts the
  // time-limited credentials derived from `secret` (its REST API scheme).
  bool StartWithSecret(const std::string& secret) {
    return start({"--use-auth-secret", "--static-auth-secret=" + secret});
  }

 private:
  bool start(const std::vector<std::string>& auth) {
    Stop();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tindrell-coturn-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    port_ = spareUDPPort();
    if (port_ == 0) return false;
    // A relay port range of its own, so that servers of tests running side
    // by side rarely meet; coturn skips ports that are taken anyway.
    std::mt19937 rng(std::random_device{}());
    const int minPort = 20000 + static_cast<int>(rng() % 400) * 100;
    proc_ = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {
        binary(),
        "-n",
        "--listening-ip=127.0.0.1",
        std::string("--relay-ip=") + kRelayIP,
        "--listening-port=" + std::to_string(port_),
        std::string("--realm=") + kRealm,
        "--allow-loopback-peers",
        "--no-cli",
        "--no-tls",
        "--no-dtls",
        "--no-rfc5780",
        "--min-port=" + std::to_string(minPort),
        "--max-port=" + std::to_string(minPort + 99),
        "--log-file=stdout",
        "--simple-log",
        "--pidfile=" + (dir_ / "turnserver.pid").string(),
        "--userdb=" + (dir_ / "turndb").string(),
    };
    argv.insert(argv.end(), auth.begin(), auth.end());
    if (!proc_->Start(argv)) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (answersBinding(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 public:
  void Stop() {
    if (proc_) proc_->Stop();
    proc_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // "turn:127.0.0.1:PORT?transport=udp"
  std::string URL() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
  int port() const { return port_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  static std::string binary() {
    for (const char* b : {kBinary, kAltBinary}) {
      if (access(b, X_OK) == 0) return b;
    }
    return {};
  }

  static int spareUDPPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  // RFC 5389 Binding request (no attributes) and wait up to 200 ms for any
  // reply from the server.
  static bool answersBinding(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) req[i] = static_cast<std::uint8_t>(i * 7);
    bool ok = false;
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof req) {
      pollfd p{fd, POLLIN, 0};
      std::uint8_t buf[512];
      if (poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) >= 20) ok = (buf[0] == 0x01 && buf[1] == 0x01);
    }
    close(fd);
    return ok;
  }

  std::unique_ptr<ChildProcess> proc_;
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace tindrell::testsupport
