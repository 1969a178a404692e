// Local relays, the agent simulator on all of them and a started client
// session whose pool has them all: the fixture of the tests and benchmarks
// that go through several relays, each started with its own relay.mjs
// options (a slow or mute one among them). Node peers run as child
// processes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace tindrell::testsupport {

inline std::shared_ptr<base::Logger> QuietLogger() {
  return std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {});
}

struct RelayLoopback {
  std::string error;  // empty once everything is up
  TempDir sandbox{"tindrell-bench"};
  std::vector<std::unique_ptr<Relay>> relays;
  Agent agent;
  nostr::IdentityPtr account = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
  std::shared_ptr<nostr::Transport> tr;
  std::shared_ptr<client::Session> session;

  // One relay per entry, started with that entry's relay.mjs options.
  explicit RelayLoopback(const std::vector<std::vector<std::string>>& relayOptions) {
    using namespace std::chrono_literals;
    if (auto missing = MissingNodePeers({"relay", "agent"}); !missing.empty()) {
      error = missing;
      return;
    }
    if (sandbox.path().empty()) {
      error = "cannot create a sandbox directory";
      return;
    }
    std::vector<std::string> urls;
    for (const auto& options : relayOptions) {
      relays.push_back(std::make_unique<Relay>());
      if (!relays.back()->Start(0, options)) {
        error = "relay did not start: " + relays.back()->Output();
        return;
      }
      urls.push_back(relays.back()->url());
    }
    if (!agent.Start(urls, sandbox.str(), {"--allow", account->PublicKey()})) {
      error = "agent did not start: " + agent.Output();
      return;
    }
    auto t = nostr::NewPoolTransport(urls, "", false, QuietLogger(), nostr::AccountAuthSigner(account));
    if (!t.ok()) {
      error = t.error().Text();
      return;
    }
    tr = *t;
    session = *client::Session::NewSession(account, tr, nullptr, QuietLogger(), nullptr, 0s);
    if (base::Error e = session->Start(base::Context::Background())) {
      error = e.Text();
      return;
    }
    // A publish goes only to the relays connected at that moment: one still
    // connecting would leave its behaviour out of what is measured.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (tr->Connected() < static_cast<int>(relays.size()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    if (tr->Connected() < static_cast<int>(relays.size())) {
      error = "the pool did not connect to every relay";
      return;
    }
    // The agent subscribes on its own schedule; one answered ping says it
    // is listening before anything is timed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto rtt = session->Ping(ctx, agent.pubkey());
    cancel();
    if (!rtt.ok()) error = "warm-up ping: " + rtt.error().Text();
  }
  ~RelayLoopback() {
    if (tr) tr->Close();
    agent.Stop();
    for (auto& r : relays) r->Stop();
  }
  RelayLoopback(const RelayLoopback&) = delete;
  RelayLoopback& operator=(const RelayLoopback&) = delete;
};

}  // namespace tindrell::testsupport
