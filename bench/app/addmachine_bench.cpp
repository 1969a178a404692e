// "Add Machine" to the pairing code on screen (goal <= 100 ms, the median of
// ten): the press, making the code, building the dialog and its first
// exposure, while the run behind it starts mining the first beacon on a
// background task. Offscreen platform; the relay list points at a closed
// port, so no figure waits for the network.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "state/store.hpp"

using namespace tindrell;

namespace {

void AddMachineToCodeShown(benchmark::State& state) {
  char tmpl[] = "/tmp/tindrell-addbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    auto st = state::OpenStore(dir);
    if (!st.ok() || !(*st)->Identity().ok()) {
      state.SkipWithError("no state directory");
      return;
    }
  }
  {
    app::App a(dir, std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {}));
    if (!a.start().ok()) {
      state.SkipWithError("could not start");
      return;
    }
    auto* add = a.window()->findChild<QPushButton*>("addMachineBtn");
    bool shown = false;
    for (auto _ : state) {
      std::chrono::steady_clock::time_point t0, t1;
      shown = false;
      QTimer watch;
      watch.setInterval(1);
      QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w->objectName() != "addMachineDialog" || !w->windowHandle() || !w->windowHandle()->isExposed()) {
          return;
        }
        auto* code = w->findChild<QLineEdit*>("codeEdit");
        if (!code || code->text().isEmpty()) return;
        t1 = std::chrono::steady_clock::now();
        shown = true;
        watch.stop();
        w->close();
      });
      watch.start();
      t0 = std::chrono::steady_clock::now();
      add->click();  // returns once the dialog has closed again
      if (!shown) {
        state.SkipWithError("the dialog never showed its code");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    a.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(AddMachineToCodeShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
