// "Open SSH" to its "ready" status line (goals: <= 0.5 s when the machine's
// tunnel must be dialled first, <= 20 ms when it is already up; medians of
// ten): the press, the dial through the local relay and the agent simulator
// over loopback WebRTC, the listener and its probe, the login name, the
// status line. The terminal is a fake on PATH that exits at once.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "state/settings.hpp"
#include "state/store.hpp"
#include "support/process.hpp"
#include "turn/minter.hpp"
#include "tunnel/registry.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

namespace {

struct Peers {
  testsupport::Relay relay;
  testsupport::Agent agent;
  std::string dir;
  std::string error;

  Peers() {
    char tmpl[] = "/tmp/tindrell-tunnelbench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TINDRELL_RTC_LOOPBACK_ONLY", "1", 1);
    unsetenv("TERMINAL");
    const std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/x-terminal-emulator") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin + "/x-terminal-emulator").c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    if (!relay.Start()) {
      error = "relay did not start";
      return;
    }
    if (!agent.Start({relay.url()}, dir + "/sandbox")) {
      error = "agent did not start";
      return;
    }
    setenv("TINDRELL_RELAYS", relay.url().c_str(), 1);
    auto st = state::OpenStore(dir + "/state");
    if (!st.ok() || !(*st)->Identity().ok()) {
      error = "no state directory";
      return;
    }
    state::PeerRecord r;
    r.peer_pubkey = agent.pubkey();
    r.name = "sim";
    r.role = "agent";
    r.paired_at = "2026-01-01T00:00:00Z";
    r.os = "linux";
    r.capabilities = {"exec.run", "proxy"};
    (void)(*st)->AddPeer(r);
    // No machine-list publication and no relay-credential service on the
    // internet: neither belongs in the figure.
    auto settings = state::loadClientSettings(dir + "/state");
    settings["machineListSync"] = "false";
    settings[std::string(turn::kServiceURLSetting)] = "http://127.0.0.1:9/";
    (void)state::saveClientSettings(dir + "/state", settings);
  }
  ~Peers() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void SshButtonToReady(benchmark::State& state, bool dialled) {
  Peers peers;
  if (!peers.error.empty()) {
    state.SkipWithError(peers.error.c_str());
    return;
  }
  {
    app::App a(peers.dir + "/state", std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
    if (!a.start().ok() || !a.waitConnected(20s)) {
      state.SkipWithError("could not start");
      return;
    }
    auto* table = a.window()->findChild<QTableView*>("machineTable");
    table->setCurrentIndex(table->model()->index(0, 0));
    auto* ssh = a.window()->findChild<QPushButton*>("sshBtn");
    auto* status = a.window()->findChild<QLabel*>("statusLbl");
    auto ready = [&] { return status->text().startsWith("SSH ready on"); };
    // The first press pays for the login name (cached afterwards) and, in
    // the warm case, the dial.
    ssh->click();
    if (!QTest::qWaitFor(ready, 60000)) {
      state.SkipWithError("the first press never got ready");
      return;
    }
    for (auto _ : state) {
      if (!dialled) {
        a.tunnelRegistry()->dropTunnel(peers.agent.pubkey());
        // The teardown tells the agent and frees the port; room for it, so
        // the next press normally binds the usual one.
        QTest::qWait(300);
      }
      status->clear();
      const auto t0 = std::chrono::steady_clock::now();
      ssh->click();
      if (!QTest::qWaitFor(ready, 60000)) {
        state.SkipWithError("never ready");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    a.shutdown();
  }
}

void SshButtonColdTunnel(benchmark::State& state) { SshButtonToReady(state, false); }
void SshButtonWarmTunnel(benchmark::State& state) { SshButtonToReady(state, true); }

BENCHMARK(SshButtonColdTunnel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(SshButtonWarmTunnel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
