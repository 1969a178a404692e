// The desktop application object: one per run, owning the store, the relay
// transport, the session, the main window and the background tasks.
//
// Threading: widgets are touched only on the user-interface thread (the one
// running the Qt event loop). Anything that can block runs on a background
// task started with go(); it hands results back with post(), which queues a
// closure on the main window's thread. Queued closures run one at a time in
// posting order. `mu` guards focusPK and machines and is never held across a
// request or a widget call.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appmodel/listsync.hpp"
#include "appmodel/rows.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "client/session.hpp"
#include "client/store.hpp"
#include "nostr/pool.hpp"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QWidget;

namespace tindrell::app {

class peerModel;

// How start-up ended before the message loop.
enum class StartResult {
  Ready,  // the window is up; run the loop
  Quit,   // the operator chose to quit at the first-run choice: exit 0
};

// Intervals the liveness loops and the syncer use; tests shorten them.
struct AppTimings {
  std::chrono::nanoseconds livenessEvery = std::chrono::seconds(300);
  std::chrono::nanoseconds focusEvery = std::chrono::seconds(20);
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(8);
  std::chrono::nanoseconds syncCoalesce{0};  // 0: the syncer's 3 s
  std::chrono::nanoseconds profileTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds connectWait{0};  // 0: the session's own wait for a first relay
};

// The first-run choice, replaceable so tests can answer it without a dialog.
enum class welcomeChoice { quit = 0, create = 1, importAccount = 2 };

class App : public QObject {
  Q_OBJECT

 public:
  // `dir` is the absolute state directory; `relays` empty means the
  // default relay list (or TINDRELL_RELAYS when set).
  App(std::string dir, std::shared_ptr<base::Logger> log);
  ~App() override;

  // The whole run: start, the message loop, shutdown. An error means the
  // program could not start.
  base::Error run();

  // run() in pieces, for tests: start() builds everything up to the loop;
  // shutdown() is the end of the run.
  base::Result<StartResult> start();
  void shutdown();

  // ---- reaching the user-interface thread ----
  void post(std::function<void()> fn);
  // Starts a background task; shutdown() waits for every task to end.
  void go(std::function<void()> fn);

  void setStatus(const std::string& text);
  void setStatusAsync(const std::string& text);
  void errorBox(const std::string& title, const base::Error& err);
  void setClipboard(const std::string& text);
  void openPage(const std::string& url);

  // ---- main window and machine table ----
  base::Error buildUI();
  void reloadMachines();
  std::optional<client::PeerRecord> machineAt(int index);
  std::optional<client::PeerRecord> selected();
  void onSelect();
  void setActionsEnabled(const client::PeerRecord& r);
  void onSearchChanged();
  void copyAccountID();
  void setRowStatus(const std::string& pk, const std::string& text);

  // ---- liveness and edits ----
  void setFocusPK(const std::string& pk);
  void pingOnce();
  void pingFocused();
  void pingLoop();
  void focusPingLoop();
  void onRefresh();
  void onRename();
  void onTags();
  void onRemove();
  std::optional<std::string> textPrompt(const std::string& title, const std::string& prompt,
                                        const std::string& initial);

  // ---- machine-list sync ----
  bool machineListSyncEnabled();
  void recoverMachineList();
  void onToggleMachineListSync();

  // ---- display name, logging ----
  void onSaveFriendlyName();
  void onToggleDebugLogging();
  void onOpenLogFolder();

  // ---- for tests and benchmarks ----
  // The first-run choice; defaults to the welcome dialog.
  std::function<welcomeChoice()> askWelcomeHook;
  AppTimings timings;
  QMainWindow* window() const { return mw; }
  std::string statusText() const;
  std::string currentFocusPK();
  // Ends when the connection task has finished (connected or not).
  bool waitConnected(std::chrono::nanoseconds within);
  const std::shared_ptr<client::Session>& session() const { return sess; }

  // Widgets (set by buildUI), named as the rest of the program knows them.
  QLineEdit* searchEdit = nullptr;
  QPushButton* renameBtn = nullptr;
  QPushButton* tagsBtn = nullptr;
  QAction* debugAct = nullptr;
  QMainWindow* mw = nullptr;
  QTableView* tv = nullptr;
  peerModel* peers = nullptr;
  QLabel* acctLbl = nullptr;
  QLineEdit* friendlyEdit = nullptr;
  QCheckBox* syncChk = nullptr;
  QLabel* statusLbl = nullptr;
  QLabel* detailLbl = nullptr;
  QLabel* pathLbl = nullptr;
  QPlainTextEdit* output = nullptr;
  QLineEdit* runEdit = nullptr;
  QPushButton* runBtn = nullptr;
  QWidget* actionBox = nullptr;
  QPushButton* infoBtn = nullptr;
  QPushButton* rdpBtn = nullptr;
  QPushButton* sshBtn = nullptr;
  QPushButton* socksBtn = nullptr;
  QPushButton* wispBtn = nullptr;
  QPushButton* svcBtn = nullptr;
  QPushButton* filesBtn = nullptr;
  QPushButton* updBtn = nullptr;
  QPushButton* shellBtn = nullptr;
  QPushButton* tunnelsBtn = nullptr;

 private:
  base::Error startSession();
  void connectionTask();
  void loop(std::chrono::nanoseconds every, void (App::*tick)());
  void storeEdited();

  std::string filterQuery;
  std::shared_ptr<base::Logger> log;
  std::string dir;
  std::shared_ptr<client::Store> store;
  std::shared_ptr<client::Session> sess;
  std::shared_ptr<nostr::Transport> trans;
  std::string accountID;
  std::string friendlyName;
  bool syncList = true;
  std::unique_ptr<machineListSyncer> listSync;
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::string focusPK;
  std::vector<client::PeerRecord> machines;

  // Background tasks still running; shutdown waits for them.
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;
  std::atomic<bool> connectDone{false};
  bool shutDown = false;
};

}  // namespace tindrell::app
