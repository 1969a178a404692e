// The local provider servers of tests/turn/providers.mjs, started for one
// test suite: the Cloudflare-, Twilio-, built-in- and custom-style endpoints
// on one loopback port.
#pragma once


#include <memory>
#include <optional>
#include <string>

#include "nostr/identity.hpp"
#include "support/process.hpp"
#include "turn/minter.hpp"

namespace tindrell::turntest {

inline constexpr const char* kCfToken = "cf-token-0123";
inline constexpr const char* kTwSID = "AC0123456789abcdef0123456789abcdef";
inline constexpr const char* kTwAuth = "auth-token-xyz";
inline constexpr const char* kTwKeyAndSecret = "SK00112233445566778899aabbccddeeff:key:secret-with-colon";

class Providers {
 public:
  // Starts the servers accepting signed requests from `pubkey` only.
  bool Start(const std::string& pubkey) {
    proc_ = std::make_unique<testsupport::ChildProcess>();
    if (!proc_->Start({"node", testsupport::SourceDir().string() + "/tests/turn/providers.mjs", pubkey})) return false;
    auto port = proc_->WaitFor("^listening ([0-9]+)$", std::chrono::seconds(20));
    if (!port) return false;
    base_ = "http://127.0.0.1:" + *port;
    return true;
  }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }
  // The first capture of the first output line matching `pattern` (the
  // request lines: "^request 1 (.*)$").
  std::optional<std::string> WaitFor(const std::string& pattern) {
    return proc_ ? proc_->WaitFor(pattern, std::chrono::seconds(20)) : std::nullopt;
  }
  const std::string& base() const { return base_; }

  // A minter whose every provider address points here.
  turn::TurnMinter Minter() const {
    turn::TurnMinter m;
    m.cloudflareAPI = base_ + "/cf";
    m.twilioAPI = base_ + "/tw";
    m.endpoint = base_ + "/getTurns";
    return m;
  }

 private:
  std::unique_ptr<testsupport::ChildProcess> proc_;
  std::string base_;
};

}  // namespace tindrell::turntest
