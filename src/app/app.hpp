// The desktop application object: one per run. It owns the store, the relay
// transport, the session, the application context, the background tasks,
// the machine list with the selected machine, and the main window.
//
// Threading: widgets are touched only on the user-interface thread (the one
// running the Qt event loop). Anything that can block runs on a background
// task started with go(); it hands results back with post(), which queues a
// closure on the App object's thread. Queued closures run one at a time in
// posting order. `mu` guards focusPK and machines and is never held across a
// request or a widget call.
#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/taskgroup.hpp"
#include "app/mainwindow/mainwindow.hpp"
#include "appmodel/listsync.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "nostr/pool.hpp"
#include "tunnel/registry.hpp"

class QMainWindow;

namespace tindrell::app {

// How start-up ended before the message loop.
enum class StartResult {
  Ready,  // the window is up; run the loop
  Quit,   // the operator chose to quit at the first-run choice: exit 0
};

// The first-run choice, replaceable so tests can answer it without a dialog.
enum class welcomeChoice { quit = 0, create = 1, importAccount = 2 };

class App : public QObject, private MainWindow::Host {
  Q_OBJECT

 public:
  // `dir` is the absolute state directory.
  App(std::string dir, std::shared_ptr<base::Logger> log);
  ~App() override;

  // The whole run: start, the message loop, shutdown. An error means the
  // program could not start.
  base::Error run();

  // run() in pieces, for tests: start() builds everything up to the loop;
  // shutdown() is the end of the run.
  base::Result<StartResult> start();
  void shutdown();

  void post(std::function<void()> fn);
  // Starts a background task; shutdown() waits for every task to end.
  void go(std::function<void()> fn);

  // One round of pings over every machine (the liveness loop's tick).
  void pingOnce();

  // ---- for tests and benchmarks ----
  std::function<welcomeChoice()> askWelcomeHook;  // the first-run choice; defaults to the dialog
  AppTimings timings;
  // Self-update seams for tests: the program to replace and its restart
  // (empty / null: the running program).
  std::string selfExePath;
  std::function<base::Error()> relaunchHook;
  QMainWindow* window() const;
  std::string currentFocusPK();
  // Ends when the connection task has finished (connected or not).
  bool waitConnected(std::chrono::nanoseconds within);
  const std::shared_ptr<client::Session>& session() const { return sess; }
  tunnel::Registry* tunnelRegistry() const { return tunnels.get(); }

 private:
  // MainWindow::Host
  void machinesLoaded(std::vector<state::PeerRecord> sorted) override;
  std::optional<state::PeerRecord> machineAtFull(int full) override;
  void focusChanged(const std::string& pk) override;
  void refreshAll() override;
  void machinesEdited() override;
  bool listSyncEnabled() override;
  void listSyncSwitched(bool on) override;
  void accountReplaced() override;

  void connectionTask();
  void recoverMachineList();
  void pingFocused();
  void loop(std::chrono::nanoseconds every, void (App::*tick)());
  void setRowStatus(const std::string& pk, const std::string& text);

  std::shared_ptr<base::Logger> log;
  std::string dir;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<client::Session> sess;
  std::shared_ptr<nostr::Transport> trans;
  std::unique_ptr<machineListSyncer> listSync;
  std::unique_ptr<tunnel::Registry> tunnels;
  base::Context ctx;
  base::CancelFunc cancel;
  AppContext actx;
  MainWindow* mw = nullptr;

  std::mutex mu;
  std::string focusPK;
  std::vector<state::PeerRecord> machines;
  bool syncList = true;
  bool accountGone = false;  // an import replaced the key this run speaks for

  // Background tasks still running; shutdown waits for them.
  base::TaskGroup tasks;
  std::atomic<bool> connectDone{false};
  bool shutDown = false;
};

}  // namespace tindrell::app
