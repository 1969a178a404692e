// The console under a flood: 50 MB of remote output in 4 KiB chunks, written
// from a background thread as fast as it can go (far faster than relays
// deliver), through the escape filter, the 80 ms batcher and the trimming
// append of a real ConsoleView on Qt's offscreen platform.
//
// Counters: the longest gap of a 10 ms heartbeat timer on the user-interface
// thread (goal: never above 50 ms), that thread's CPU time, the resident
// memory growth over the idle window (goal: within 20 MiB), and what the box
// holds at the end (at most 1,048,576 characters).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/console/consoleview.hpp"
#include "appmodel/console/console.hpp"

using namespace tindrell;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 4 KiB of coloured, titled terminal output.
std::string chunk(int n) {
  std::string out;
  while (out.size() < 4096) {
    out += "\x1b[32m" + std::to_string(n) + "\x1b[0m ";
    out += std::string(80, static_cast<char>('a' + n % 26));
    out += (n % 7 == 0) ? "\x1b]0;title\x07\r\n" : "\n";
    ++n;
  }
  return out;
}

void ConsoleFlood(benchmark::State& state) {
  constexpr std::size_t kTotal = 50'000'000;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int tasks = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    app::AppContext app;
    app.ctx = ctx;
    app.post = [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
    app.go = [&](std::function<void()> fn) {
      {
        std::lock_guard lk(mu);
        ++tasks;
      }
      std::thread([&, fn = std::move(fn)] {
        fn();
        std::lock_guard lk(mu);
        --tasks;
        cv.notify_all();
      }).detach();
    };
    app.status = [](const std::string&) {};

    app::ConsoleView view(
        app, [] { return std::optional<state::PeerRecord>(); }, [] { return std::vector<state::PeerRecord>(); });
    view.resize(900, 400);
    view.show();
    QApplication::processEvents();
    const long idle = rssKiB();

    QElapsedTimer since;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      longest = std::max(longest, since.restart());
    });

    std::atomic<bool> fed{false};
    const std::string marker = "end-of-flood\n";
    const double cpu0 = threadCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    since.start();
    heartbeat.start();
    std::thread feeder([&] {
      app::syncWriter w([&](std::string text) { view.appendOutput(text); });
      std::size_t sent = 0;
      int n = 0;
      while (sent < kTotal) {
        const std::string c = chunk(n++);
        w.Write(c);
        sent += c.size();
      }
      w.Write(marker);
      fed = true;
    });
    auto* box = view.findChild<QPlainTextEdit*>("output");
    auto finished = [box] { return box->document()->lastBlock().previous().text() == "end-of-flood"; };
    while (!fed || !finished()) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const auto t1 = std::chrono::steady_clock::now();
    heartbeat.stop();
    feeder.join();
    const double cpu = threadCPUSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["longest_gap_ms"] = static_cast<double>(longest);
    state.counters["ui_cpu_s"] = cpu;
    state.counters["rss_growth_MiB"] = static_cast<double>(rssKiB() - idle) / 1024.0;
    state.counters["box_chars"] = static_cast<double>(box->toPlainText().size());
    cancel();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return tasks == 0; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(ConsoleFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
