// One liveness round as the operator starts it ("Refresh"), over many stored
// machines of which every tenth never answers, through the local relay and
// one agent simulator answering for all the others (--keys). The app pings
// the machines one after the other with its own 8 s time-out, so the silent
// ones set the figure; this measures it rather than estimating it.
//
//   LivenessRound/100    about 1.5 minutes
//   LivenessRound/1000   about 15 minutes; runs only when the filter names it:
//                        --benchmark_filter='LivenessRound/1000'
//
// Goal: a round over 1,000 machines with 10 % silent within 30 s.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/mainwindow/peermodel.hpp"
#include "base/hex.hpp"
#include "state/settings.hpp"
#include "state/store.hpp"
#include "crypto/crypto.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalSeconds = 30;
constexpr const char* kGoal = "a round over 1,000 machines with 10 % silent within 30 s";

// A key nobody holds, yet one a gift wrap can be sealed to: a random
// 32 bytes is off the curve about half the time, and the ping would then fail
// at once instead of waiting out its time-out as a silent machine does.
std::string SilentKey() {
  auto sk = crypto::SecretKey::Generate();
  if (!sk.ok()) std::abort();
  const auto pk = crypto::XOnlyPublicKey(*sk);
  return base::HexEncode(pk.data(), pk.size());
}

struct Fleet {
  testsupport::Relay relay;
  testsupport::Agent agent;
  std::string dir;
  std::string error;
  int silent = 0;
  std::optional<std::string> oldRelays;

  explicit Fleet(int machines) {
    char tmpl[] = "/tmp/tindrell-livenessbench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (const char* r = std::getenv("TINDRELL_RELAYS")) oldRelays = r;
    if (auto missing = testsupport::MissingNodePeers({"relay", "agent"}); !missing.empty()) {
      error = missing;
      return;
    }
    if (!relay.Start()) {
      error = "relay did not start: " + relay.Output();
      return;
    }
    silent = machines / 10;
    const std::string keysFile = dir + "/keys.txt";
    if (!agent.Start({relay.url()}, dir + "/sandbox",
                     {"--keys", std::to_string(machines - silent), "--keys-file", keysFile})) {
      error = "agent did not start: " + agent.Output();
      return;
    }
    std::vector<std::string> answering;
    std::ifstream in(keysFile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) answering.push_back(line);
    }
    if (static_cast<int>(answering.size()) != machines - silent) {
      error = "the simulator listed " + std::to_string(answering.size()) + " keys";
      return;
    }
    setenv("TINDRELL_RELAYS", relay.url().c_str(), 1);
    auto st = state::OpenStore(dir + "/state");
    if (!st.ok() || !(*st)->Identity().ok()) {
      error = "no state directory";
      return;
    }
    // Every tenth machine silent, spread through the list as they would be
    // in a real fleet; one paired_at keeps the stored order on screen.
    std::vector<state::PeerRecord> list;
    std::size_t next = 0;
    for (int i = 0; i < machines; ++i) {
      state::PeerRecord r;
      r.schema = 1;
      r.peer_pubkey = i % 10 == 9 ? SilentKey() : answering[next++];
      r.name = "machine-" + std::to_string(i);
      r.role = "agent";
      r.paired_at = "2026-01-01T00:00:00Z";
      r.proto_version = 1;
      r.os = "linux";
      r.capabilities = {"exec.run", "proxy"};
      list.push_back(std::move(r));
    }
    if ((*st)->SetPeers(list)) {
      error = "could not store the machines";
      return;
    }
    // No machine-list publication: only the pings belong in the figure.
    auto settings = state::loadClientSettings(dir + "/state");
    settings["machineListSync"] = "false";
    (void)state::saveClientSettings(dir + "/state", settings);
  }
  ~Fleet() {
    agent.Stop();
    relay.Stop();
    if (oldRelays) {
      setenv("TINDRELL_RELAYS", oldRelays->c_str(), 1);
    } else {
      unsetenv("TINDRELL_RELAYS");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The long case is a quarter of an hour: a plain run of the whole program
// must not start it by accident.
bool NamedExplicitly(int machines) {
  return benchmark::GetBenchmarkFilter().find("LivenessRound/" + std::to_string(machines)) != std::string::npos;
}

void LivenessRound(benchmark::State& state) {
  const int machines = static_cast<int>(state.range(0));
  if (machines >= 1000 && !NamedExplicitly(machines)) {
    state.SkipWithError(("takes ~15 min; run it with --benchmark_filter='LivenessRound/" +
                         std::to_string(machines) + "'").c_str());
    return;
  }
  Fleet fleet(machines);
  if (!fleet.error.empty()) {
    state.SkipWithError(fleet.error.c_str());
    return;
  }
  app::App a(fleet.dir + "/state", std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
  // The app's own rounds (every 300 s) and the selected machine's ping
  // (every 20 s) would overlap a 15-minute round; only the pressed one is
  // measured. The ping time-out stays the app's own.
  a.timings.livenessEvery = 24h;
  a.timings.focusEvery = 24h;
  const auto pingTimeout = std::chrono::duration<double>(a.timings.pingTimeout).count();
  if (!a.start().ok() || !a.waitConnected(60s)) {
    state.SkipWithError("the app did not start");
    return;
  }
  auto* status = a.window()->findChild<QLabel*>("statusLbl");
  auto* refresh = a.window()->findChild<QPushButton*>("refreshBtn");
  auto* table = a.window()->findChild<QTableView*>("machineTable");
  auto* model = table ? qobject_cast<app::peerModel*>(table->model()) : nullptr;
  if (!status || !refresh || !model) {
    state.SkipWithError("main window widgets not found");
    a.shutdown();
    return;
  }
  if (status->text().startsWith("Could not connect")) {
    state.SkipWithError(status->text().toStdString().c_str());
    a.shutdown();
    return;
  }
  if (static_cast<int>(model->rows().size()) != machines || table->currentIndex().isValid()) {
    state.SkipWithError("the table does not show the machines, unselected");
    a.shutdown();
    return;
  }
  // Far past what the round can take: every silent machine's full
  // time-out plus a generous second for each one that answers.
  const int limitMs = static_cast<int>((fleet.silent * pingTimeout + machines * 1.0 + 120) * 1000);
  double seconds = 0;
  int answered = 0;
  int unreachable = 0;
  for (auto _ : state) {
    status->clear();
    const auto t0 = std::chrono::steady_clock::now();
    refresh->click();
    if (!QTest::qWaitFor([&] { return status->text() == "Machines re-checked."; }, limitMs)) {
      state.SkipWithError("the round did not end");
      break;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    answered = unreachable = 0;
    for (const auto& r : model->rows()) {
      if (r.status.rfind("connected", 0) == 0) ++answered;
      if (r.status == "unreachable") ++unreachable;
    }
  }
  a.shutdown();
  if (state.error_occurred()) return;
  if (answered != machines - fleet.silent || unreachable != fleet.silent) {
    state.SkipWithError(("the round saw " + std::to_string(answered) + " answer and " +
                         std::to_string(unreachable) + " unreachable")
                            .c_str());
    return;
  }
  state.counters["machines"] = machines;
  state.counters["silent"] = fleet.silent;
  state.counters["answered"] = answered;
  state.counters["seconds_per_round"] = seconds;
  state.counters["ping_timeout_s"] = pingTimeout;
  // What the silent machines alone cost, one time-out each in a row.
  state.counters["silent_share_s"] = fleet.silent * pingTimeout;
  std::string verdict;
  if (machines == 1000) {
    verdict = seconds <= kGoalSeconds ? "met" : "NOT met";
  } else {
    // The pings go one after the other: at 1,000 the 100 silent machines
    // alone wait out 100 time-outs, whatever the others cost.
    verdict = "not measured here; at least " + std::to_string(static_cast<int>(1000 / 10 * pingTimeout)) +
              " s at 1,000, so NOT met";
  }
  state.SetLabel(std::string("goal: ") + kGoal + ": " + verdict);
}

BENCHMARK(LivenessRound)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
