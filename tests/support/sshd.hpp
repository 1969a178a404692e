// A private OpenSSH server on the loopback interface for tests that need a
// real protocol talking first from the server side: its own host key, one
// user key authorised for the user running the test, public keys only.
//
// sshd insists on running from its absolute path and, for privilege
// separation, on /run/sshd existing; where either is missing (or only root
// could fix it) Start() says so and the test is skipped rather than failed.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace tindrell::testsupport {

class Sshd {
 public:
  static constexpr const char* kBinary = "/usr/sbin/sshd";

  struct Started {
    bool ok = false;
    bool skip = false;  // the machine cannot run one; not the test's fault
    std::string why;
  };

  Sshd() = default;
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() { Stop(); }

  // Where the listening ports come from (the fixture's own tests hand it one
  // that is taken).
  void PickPortsWith(std::function<int()> pick) { pickPort_ = std::move(pick); }

  Started Start() {
    if (access(kBinary, X_OK) != 0) return skip(std::string(kBinary) + " is not installed (Debian openssh-server)");
    if (!std::filesystem::exists("/run/sshd")) {
      if (geteuid() != 0) return skip("/run/sshd is missing and only root can create it");
      std::error_code ec;
      std::filesystem::create_directories("/run/sshd", ec);
      namespace p = std::filesystem;
      p::permissions("/run/sshd", p::perms::owner_all | p::perms::group_read | p::perms::group_exec |
                                      p::perms::others_read | p::perms::others_exec, ec);
    }
    const passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) return fail("no passwd entry for this user");
    user_ = pw->pw_name;
    if (dir_.path().empty()) return fail("no temporary directory");
    for (const auto& k : {hostKey(), userKey()}) {
      const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + k.string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return fail("failed: " + cmd);
    }
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path(userKey().string() + ".pub"), dir_.path() / "authorized_keys",
                               ec);
    if (ec) return fail("authorized_keys: " + ec.message());
    // sshd is given its port in advance, so another program may take it
    // first; sshd then says it cannot bind and exits, and the next start
    // gets another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = pickPort_ ? static_cast<std::uint16_t>(pickPort_()) : FreeLoopbackPort();
      if (port_ == 0) return fail("no free loopback port");
      const auto config = dir_.path() / "sshd_config";
      std::FILE* f = std::fopen(config.c_str(), "w");
      if (f == nullptr) return fail("cannot write " + config.string());
      std::fprintf(f,
                   "Port %u\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\nStrictModes no\n"
                   "UsePAM no\nPidFile none\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nLogLevel INFO\n",
                   static_cast<unsigned>(port_), hostKey().c_str(), (dir_.path() / "authorized_keys").c_str());
      std::fclose(f);
      proc_ = std::make_unique<ChildProcess>();
      if (!proc_->Start({kBinary, "-D", "-e", "-f", config.string()})) return fail("sshd did not start");
      const auto said = proc_->WaitFor("(Server listening on 127\\.0\\.0\\.1 port|Cannot bind any address)",
                                       std::chrono::seconds(10));
      if (said && *said == "Cannot bind any address") {
        proc_->Stop();
        continue;
      }
      if (!said) {
        if (geteuid() != 0) return skip("sshd does not run as this user:\n" + proc_->Output());
        return fail("sshd did not start:\n" + proc_->Output());
      }
      return {true, false, {}};
    }
    return fail("sshd found no port it could bind:\n" + proc_->Output());
  }

  void Stop() {
    if (proc_) proc_->Stop();
  }

  std::uint16_t port() const { return port_; }
  // The login name the user key is authorised for.
  const std::string& user() const { return user_; }
  // The private key ssh logs in with.
  std::filesystem::path userKey() const { return dir_.path() / "id_ed25519"; }
  // A directory of the server's own for the client side's files.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  static Started skip(std::string why) { return {false, true, std::move(why)}; }
  static Started fail(std::string why) { return {false, false, std::move(why)}; }
  std::filesystem::path hostKey() const { return dir_.path() / "host_ed25519"; }

  std::function<int()> pickPort_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string user_;
  std::uint16_t port_ = 0;
};

}  // namespace tindrell::testsupport