// Runs the real tindrell-cli as an operator would, with its two output
// streams kept apart: shared by the CLI's test files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/relays.hpp"
#include "state/store.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace tindrell::clitest {

using namespace std::chrono_literals;

inline const std::string kCli = (testsupport::BinaryDir() / "tindrell-cli").string();

// One run of the binary with its two output streams kept apart. The
// variables that steer it are cleared unless the test sets them.
class CliProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Resource limits the program starts under (setrlimit resource, value): a
  // bound on its memory makes a runaway read fail at once instead of
  // filling the machine; a bound on file sizes is a disk that fills up (the
  // write fails, SIGXFSZ is ignored).
  std::vector<std::pair<int, rlim_t>> limits;

  // `input`, when given, is standard input (a pipe); otherwise /dev/null.
  void Start(const std::vector<std::string>& args, const Env& env = {},
             const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == state::kStateDirEnv || key == client::kRelaysEnv || env.count(key)) continue;
      envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());

    int out[2], err[2], in[2] = {-1, -1};
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (input) { ASSERT_EQ(pipe2(in, O_CLOEXEC), 0); }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      for (const auto& [resource, value] : limits) {
        const rlimit l{value, value};
        setrlimit(resource, &l);
        if (resource == RLIMIT_FSIZE) signal(SIGXFSZ, SIG_IGN);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (in[0] >= 0) {
        dup2(in[0], 0);
      } else if (int devnull = open("/dev/null", O_RDONLY); devnull >= 0) {
        dup2(devnull, 0);
      }
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (input) {
      close(in[0]);
      // Passphrases and keys are far below a pipe's buffer.
      EXPECT_EQ(write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
      close(in[1]);
    }
    readers_.emplace_back([this, fd = out[0]] { Read(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Read(fd, err_); });
  }

  // Wait until standard output (standard error) contains `text`.
  bool WaitOut(const std::string& text, std::chrono::seconds limit = 30s) {
    return WaitUntilHas([this] { return out(); }, text, limit);
  }
  bool WaitErr(const std::string& text, std::chrono::seconds limit = 30s) {
    return WaitUntilHas([this] { return err(); }, text, limit);
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit code; -1 when it had to be killed after `limit`, -2 for a
  // death by signal.
  int Wait(std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    int code = -1;
    for (;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
    pid_ = -1;
    return code;
  }

  ~CliProcess() {
    if (pid_ > 0) Wait(1s);
  }

  std::string out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  static bool WaitUntilHas(const std::function<std::string()>& read, const std::string& text,
                           std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Read(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mu_;
  std::string out_, err_;
};

struct Outcome {
  int code;
  std::string out, err;
};

inline Outcome Cli(const std::vector<std::string>& args, const CliProcess::Env& env = {},
            const std::optional<std::string>& input = std::nullopt,
            const std::vector<std::pair<int, rlim_t>>& limits = {}) {
  CliProcess p;
  p.limits = limits;
  p.Start(args, env, input);
  const int code = p.Wait();
  return {code, p.out(), p.err()};
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

}  // namespace tindrell::clitest
