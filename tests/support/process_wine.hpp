// The Windows build's ChildProcess, for tests that run under Wine: the
// peers are Linux programs, which a Windows program cannot start itself, so
// tests/app/peerhost.mjs, running outside Wine on the port in
// TINDRELL_PEER_HOST, starts each one for a TCP connection of its own and
// sends back what it prints. Closing the connection stops the child.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tindrell::testsupport {

// The peer host's port, 0 when the tests were started without one.
inline int PeerHostPort() {
  const char* v = std::getenv("TINDRELL_PEER_HOST");
  return v ? std::atoi(v) : 0;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    static const bool started = [] {
      WSADATA d;
      return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    const int port = PeerHostPort();
    if (!started || port <= 0) return false;
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock_ == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::closesocket(sock_);
      sock_ = INVALID_SOCKET;
      return false;
    }
    std::string req = "{\"argv\":[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (i) req += ',';
      req += Quote(argv[i]);
    }
    req += "]}\n";
    if (!SendAll(req)) return false;
    running_ = true;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  std::optional<std::string> WaitFor(const std::string& pattern,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::regex re(pattern);
    const auto limit = std::chrono::steady_clock::now() + timeout;
    std::size_t scanned = 0;
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lk(mu_);
        for (; scanned < lines_.size(); ++scanned) {
          std::smatch m;
          if (std::regex_search(lines_[scanned], m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
        }
        if (eof_) return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string Output() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // The host stops the child when our sending side closes, and closes the
  // connection once it has ended: the reader's end of file.
  void Stop() {
    if (sock_ != INVALID_SOCKET) ::shutdown(sock_, SD_SEND);
    if (reader_.joinable()) reader_.join();
    if (sock_ != INVALID_SOCKET) {
      ::closesocket(sock_);
      sock_ = INVALID_SOCKET;
    }
    running_ = false;
  }

  void Kill() {
    if (sock_ != INVALID_SOCKET) SendAll("kill\n");
    Stop();
  }

  int pid() const { return running_ ? 1 : -1; }

  bool Running() const {
    std::lock_guard lk(mu_);
    return running_ && !eof_;
  }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  bool SendAll(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const int n = ::send(sock_, s.data() + off, static_cast<int>(s.size() - off), 0);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const int n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
      }
    }
    std::lock_guard lk(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
  }

  SOCKET sock_ = INVALID_SOCKET;
  bool running_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace tindrell::testsupport
