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
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ports.hpp"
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

  // Where the listening ports come from (the fixture's own tests hand it one
  // that is taken).
  void PickPortsWith(std::function<int()> pick) { pickPort_ = std::move(pick); }

  // Starts the server with user:password and waits until it answers a STUN
  // binding request on its UDP and its TCP listener.
  bool Start(const std::string& user, const std::string& password) {
    return start({"--user=" + user + ":" + password, "--lt-cred-mech"});
  }

  // Starts the server in coturn's shared-secret mode: it accepts the
  // time-limited credentials derived from `secret` (its REST API scheme).
  bool StartWithSecret(const std::string& secret) {
    return start({"--use-auth-secret", "--static-auth-secret=" + secret});
  }

 private:
  // The listening port is handed to turnserver in advance, so another program
  // may hold it by the time the server binds: turnserver then logs "Cannot
  // bind" and keeps trying without serving, so that start is given up and
  // the next one gets another port.
  static constexpr int kAttempts = 5;

  bool start(const std::vector<std::string>& auth) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      switch (startOnce(auth)) {
        case Started::ok:
          return true;
        case Started::portTaken:
          continue;
        case Started::failed:
          return false;
      }
    }
    return false;
  }

  enum class Started { ok, portTaken, failed };

  Started startOnce(const std::vector<std::string>& auth) {
    Stop();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tindrell-coturn-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return Started::failed;
    dir_ = tmpl;
    port_ = pickPort_ ? pickPort_() : FreeLoopbackPort();
    if (port_ == 0) return Started::failed;
    // A relay port range of its own, so that servers of tests running side
    // by side rarely meet (coturn skips ports that are taken anyway): below
    // the ports the system hands out and above those the tests reserve.
    std::mt19937 rng(std::random_device{}());
    const int minPort = 30000 + static_cast<int>(rng() % 27) * 100;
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
    if (!proc_->Start(argv)) return Started::failed;
    // Both listeners answer a binding request once the server is up; a
    // listener some other program holds answers no STUN (and the log says
    // the bind failed).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool udp = false, tcp = false;
    while (std::chrono::steady_clock::now() < limit) {
      if (bindFailed()) return Started::portTaken;
      if (!proc_->Running()) return Started::failed;
      udp = udp || answersBinding(port_, SOCK_DGRAM);
      tcp = tcp || answersBinding(port_, SOCK_STREAM);
      if (udp && tcp) return bindFailed() ? Started::portTaken : Started::ok;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return bindFailed() ? Started::portTaken : Started::failed;
  }

  bool bindFailed() const { return proc_ && proc_->Output().find("Cannot bind") != std::string::npos; }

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

  // RFC 5389 Binding request (no attributes) over UDP or TCP, and a wait of
  // up to 200 ms for the server's success response.
  static bool answersBinding(int port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) req[i] = static_cast<std::uint8_t>(i * 7);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
      pollfd p{fd, POLLIN, 0};
      std::uint8_t buf[512];
      if (poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) >= 20) ok = (buf[0] == 0x01 && buf[1] == 0x01);
    }
    close(fd);
    return ok;
  }

  std::function<int()> pickPort_;
  std::unique_ptr<ChildProcess> proc_;
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace tindrell::testsupport
