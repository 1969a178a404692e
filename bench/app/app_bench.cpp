// The desktop application's start-up and filter costs with 1,000 stored
// machines, on Qt's offscreen platform. The relay list points at a closed
// port: start-up never waits for the network, and neither do these figures.
//
//   ProcessStartToFirstPaint  a fresh process (this program in child mode)
//                             from exec to its main window exposed; the idle
//                             resident memory right after is a counter
//   FilterKeystroke           one keystroke in the search box re-filtering
//                             1,000 machines (goal <= 50 ms)
//   ProcessIdleAfterConnecting  the same start with a local relay that serves
//                             its information document: the resident memory
//                             once it is connected and the document read,
//                             and whether libcurl was loaded for it (0 or 1)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSettings>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/app.hpp"
#include "client/session.hpp"
#include "base/hex.hpp"
#include "state/store.hpp"
#include "crypto/crypto.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

namespace {

constexpr int kMachines = 1000;
std::string g_self;

// A state directory with an account and kMachines machines.
std::string g_dir;
std::string SeedDir() {
  std::string& dir = g_dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/tindrell-appbench-XXXXXX";
  dir = mkdtemp(tmpl);
  auto st = state::OpenStore(dir);
  if (!st.ok() || !(*st)->Identity().ok()) std::abort();
  std::vector<state::PeerRecord> list;
  const char* oses[] = {"linux", "windows", "darwin"};
  for (int i = 0; i < kMachines; ++i) {
    state::PeerRecord r;
    r.schema = 1;
    r.peer_pubkey = base::HexEncode(crypto::RandomBytes(32));
    r.name = "machine-" + std::to_string(i);
    r.role = "agent";
    r.paired_at = "2026-01-01T00:00:00Z";
    r.proto_version = 1;
    r.os = oses[i % 3];
    r.tags = {i % 2 ? "prod" : "lab", "rack-" + std::to_string(i % 40)};
    r.capabilities = {"exec.run", "proxy"};
    list.push_back(std::move(r));
  }
  if ((*st)->SetPeers(list)) std::abort();
  return dir;
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Child mode: start, wait for the window to be exposed, report, exit.
int PaintChild(const std::string& dir) {
  app::App a(dir, std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
  auto r = a.start();
  if (!r.ok()) return 1;
  if (!QTest::qWaitForWindowExposed(a.window(), 10000)) return 1;
  std::printf("shown rss_kib=%ld\n", RSSKiB());
  std::fflush(stdout);
  std::_Exit(0);  // the figure is taken; shutting down is not what is measured
}

void ProcessStartToFirstPaint(benchmark::State& state) {
  const std::string dir = SeedDir();
  long rss = 0;
  for (auto _ : state) {
    testsupport::ChildProcess child;
    const auto t0 = std::chrono::steady_clock::now();
    if (!child.Start({g_self, "--paint-child", dir})) {
      state.SkipWithError("child did not start");
      return;
    }
    auto got = child.WaitFor(R"(shown rss_kib=([0-9]+))");
    const auto t1 = std::chrono::steady_clock::now();
    if (!got) {
      state.SkipWithError(("child did not paint: " + child.Output()).c_str());
      return;
    }
    rss = std::stol(*got);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["machines"] = kMachines;
}
BENCHMARK(ProcessStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

bool LibcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// Child mode: start against the relay, wait until it is connected and its
// document read, let the app sit for a second, report, exit.
int ConnectChild(const std::string& dir, const std::string& relay) {
  setenv("TINDRELL_RELAYS", relay.c_str(), 1);
  app::App a(dir, std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
  auto r = a.start();
  if (!r.ok()) return 1;
  if (!QTest::qWaitForWindowExposed(a.window(), 10000)) return 1;
  const bool settled = QTest::qWaitFor(
      [&] {
        auto all = a.session()->RelayStatus();
        return !all.empty() && std::all_of(all.begin(), all.end(), [](const auto& s) {
          return s.health.Connected && s.info.has_value();
        });
      },
      15000);
  if (!settled) return 1;
  QTest::qWait(1000);
  std::printf("settled rss_kib=%ld curl=%d\n", RSSKiB(), LibcurlMapped() ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);
}

void ProcessIdleAfterConnecting(benchmark::State& state) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  testsupport::Relay relay;
  if (!relay.Start()) {
    state.SkipWithError(("relay did not start: " + relay.Output()).c_str());
    return;
  }
  const std::string dir = SeedDir();
  long rss = 0;
  int curl = 0;
  for (auto _ : state) {
    testsupport::ChildProcess child;
    const auto t0 = std::chrono::steady_clock::now();
    if (!child.Start({g_self, "--connect-child", dir, relay.url()})) {
      state.SkipWithError("child did not start");
      return;
    }
    auto got = child.WaitFor(R"(settled rss_kib=([0-9]+) curl=[01])", 30s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!got) {
      state.SkipWithError(("child did not settle: " + child.Output()).c_str());
      return;
    }
    rss = std::stol(*got);
    curl = child.Output().find("curl=1") != std::string::npos ? 1 : 0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["libcurl_mapped"] = curl;
  state.counters["machines"] = kMachines;
}
BENCHMARK(ProcessIdleAfterConnecting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void FilterKeystroke(benchmark::State& state) {
  app::App a(SeedDir(), std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
  if (!a.start().ok()) {
    state.SkipWithError("could not start");
    return;
  }
  if (!QTest::qWaitForWindowExposed(a.window(), 10000)) {
    state.SkipWithError("window not shown");
    return;
  }
  const QString queries[] = {"m", "ma", "mac", "tag:prod", "os:win", ""};
  auto* search = a.window()->findChild<QLineEdit*>("searchEdit");
  std::size_t i = 0;
  for (auto _ : state) {
    search->setText(queries[i++ % std::size(queries)]);
  }
  state.counters["machines"] = kMachines;
  a.shutdown();
}
BENCHMARK(FilterKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TINDRELL_RELAYS", "ws://127.0.0.1:9", 1);
  QApplication qapp(argc, argv);
  // The window's remembered layout goes to a scratch directory: the picture
  // (the measurement) must not depend on, nor change, the user's.
  char qtTmpl[] = "/tmp/tindrell-qtsettings-XXXXXX";
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(mkdtemp(qtTmpl)));
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--paint-child") return PaintChild(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--connect-child") return ConnectChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::filesystem::remove_all(qtTmpl, ec);
  return 0;
}
