// Child processes for tests that need real peers (the Node relay, the agent
// simulator): start one, wait for a line on its standard output, stop it by
// PID. Everything the child prints is kept so a failing test can show it.
#pragma once

#ifdef _WIN32
#include "support/process_wine.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace tindrell::testsupport {

#ifndef _WIN32
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (searched on PATH) with stdout and stderr captured.
  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // Waits for an output line matching `pattern`; returns its first capture
  // group (or the whole line) or nullopt on time-out or exit.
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

  // SIGTERM to the process group, then SIGKILL after a grace period.
  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // Kills without a chance to clean up (a crashed peer).
  void Kill() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
    Stop();
  }

  pid_t pid() const { return pid_; }

  // False once the child's output has ended: it exited (or closed both
  // streams, which none of the peers does).
  bool Running() const {
    std::lock_guard lk(mu_);
    return pid_ > 0 && !eof_;
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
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

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};
#endif

// True when the npm test peers are installed; tests that need them fail
// with this message otherwise (they never pass silently).
inline std::string MissingNodePeers(const char* folder) {
  const auto nm = SourceDir() / "tests" / folder / "node_modules";
#ifdef _WIN32
  if (PeerHostPort() <= 0) return "TINDRELL_PEER_HOST is not set: scripts/test-windows.sh starts the peers";
#endif
  if (std::filesystem::exists(nm)) return {};
  return nm.string() + " is missing: run scripts/install-deps.sh (npm ci)";
}
inline std::string MissingNodePeers(std::initializer_list<const char*> folders) {
  for (const char* folder : folders) {
    if (auto missing = MissingNodePeers(folder); !missing.empty()) return missing;
  }
  return {};
}

// A real Nostr relay from npm on 127.0.0.1. Port 0 picks a free one; a
// stopped relay can be started again on its old port.
class Relay {
 public:
  // `extra`: more relay.mjs options, e.g. {"--max-message", "16777216"}.
  bool Start(int port = 0, const std::vector<std::string>& extra = {}) {
    proc_ = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {"node", (SourceDir() / "tests/relay/relay.mjs").string(), "--port",
                                     std::to_string(port), "--host", "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_->Start(argv)) return false;
    auto url = proc_->WaitFor(R"((ws://127\.0\.0\.1:[0-9]+))");
    if (!url) return false;
    url_ = *url;
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    return true;
  }
  void Stop() {
    if (proc_) proc_->Stop();
  }
  void Kill() {
    if (proc_) proc_->Kill();
  }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string url_;
  int port_ = 0;
};

// The agent simulator (Node, nostr-tools) answering as a machine would.
class Agent {
 public:
  // extra: further command-line flags (faults, --key, ...).
  bool Start(const std::vector<std::string>& relays, const std::string& sandbox,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"node", (SourceDir() / "tests/agent/agent.mjs").string()};
    for (const auto& r : relays) {
      argv.push_back("--relay");
      argv.push_back(r);
    }
    argv.push_back("--sandbox");
    argv.push_back(sandbox);
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>();
    if (!proc_->Start(argv)) return false;
    auto pk = proc_->WaitFor(R"(agent ready ([0-9a-f]{64}))");
    if (!pk) return false;
    pubkey_ = *pk;
    return true;
  }
  void Stop() {
    if (proc_) proc_->Stop();
  }
  // Kills without a chance to clean up: a machine that crashed or lost power.
  void Kill() {
    if (proc_) proc_->Kill();
  }
  const std::string& pubkey() const { return pubkey_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string pubkey_;
};

}  // namespace tindrell::testsupport
