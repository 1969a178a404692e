// The main window: the account rows, the machine table with its search, the
// selected machine's actions, the console and the status line. It owns its
// widgets; the App keeps the machine list and the loops behind `Host`.
//
// Threading: every member function is for the user-interface thread only;
// background work reaches the window through AppContext::post.
#pragma once

#include <QMainWindow>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "state/store.hpp"
#include "tunnel/registry.hpp"

class QAction;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTableView;

namespace tindrell::app {

class Approvals;
class ConsoleView;
class SelfUpdateFlow;
class peerModel;
class TunnelActions;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // What the window asks of the application; called on the user-interface
  // thread.
  class Host {
   public:
    virtual ~Host() = default;
    // The sorted list behind the table; other threads read copies of it.
    virtual void machinesLoaded(std::vector<state::PeerRecord> sorted) = 0;
    virtual std::optional<state::PeerRecord> machineAtFull(int full) = 0;
    // The selected machine's key, empty when none is.
    virtual void focusChanged(const std::string& pk) = 0;
    virtual void refreshAll() = 0;
    // A stored machine changed: the list on the relays follows.
    virtual void machinesEdited() = 0;
    virtual bool listSyncEnabled() = 0;
    // The setting is already saved.
    virtual void listSyncSwitched(bool on) = 0;
    // An import replaced the account on disk: the running session's work
    // stops until the restart.
    virtual void accountReplaced() = 0;
  };

  MainWindow(const AppContext& app, Host& host, std::string accountID, std::string friendlyName);
  ~MainWindow() override;

  void reloadMachines();
  std::optional<state::PeerRecord> selected();
  // The machines the table shows now (after the search), in its order.
  std::vector<state::PeerRecord> shown();
  void setRowStatus(const std::string& pk, const std::string& text);
  void setStatus(const std::string& text);
  // The selected machine's connection path, next to the status line.
  void setPath(const tunnel::PathBadge& badge);
  void appendOutput(const std::string& text);  // any thread
  // The window's size, position and splitter, kept for the next run in the
  // user's Qt settings (not in the state directory: they belong to this
  // desktop, not to the account).
  void saveLayout();
  // "Relays: 4 of 7 connected" in the status row, amber below half, red at none.
  void refreshRelaySummary();
  void showRelays();
  // The approvals watcher's body: runs on a background task until the
  // application context ends.
  void watchApprovals();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  // The window is built pane by pane, top to bottom; each builder returns
  // what its caller places.
  void buildUI();
  void buildFrame();
  QHBoxLayout* accountIdRow();
  QHBoxLayout* nameRow();
  QHBoxLayout* syncRow();
  QWidget* buildMachinePane();
  QWidget* machineButtons();
  QWidget* buildActionPane();
  QWidget* actionButtons();
  QHBoxLayout* buildStatusRow();
  void buildMenus();
  void restoreLayout();
  std::optional<state::PeerRecord> machineAt(int index);
  // How an action that needs a machine says none is selected: a box titled
  // as the action, or for the list's own edits a line in the status row.
  enum class Unpicked { box, statusLine };
  // The selected machine; with none, the operator is told and it is empty.
  std::optional<state::PeerRecord> pickedFor(std::string_view action, Unpicked say = Unpicked::box);
  void onSelect();
  void setActionsEnabled(const state::PeerRecord& r);
  void onSearchChanged();
  void copyAccountID();
  void onRefresh();
  void onRename();
  void onTags();
  void onRemove();
  void storeEdited();
  void onToggleMachineListSync();
  void onSaveFriendlyName();
  void onToggleDebugLogging();
  void onOpenLogFolder();
  void onInfo();
  void onFiles();
  void onServices();
  void onUpdates();
  void openPage(const std::string& url);
  void onAbout();
  void onAddMachine();
  void onRDP();
  void onSSH();
  void onSocks();
  void onWisp();
  void onTunnels();
  void onShell();
  void onImport();

  const AppContext& app;
  Host& host;
  std::string accountID;
  std::string friendlyName;
  std::string filterQuery;

  QLabel* acctLbl = nullptr;
  QLineEdit* friendlyEdit = nullptr;
  QCheckBox* syncChk = nullptr;
  QLineEdit* searchEdit = nullptr;
  QTableView* tv = nullptr;
  QSplitter* split = nullptr;
  peerModel* peers = nullptr;
  QLabel* detailLbl = nullptr;
  QWidget* actionBox = nullptr;
  QPushButton* socksBtn = nullptr;
  QPushButton* wispBtn = nullptr;
  QPushButton* svcBtn = nullptr;
  QPushButton* filesBtn = nullptr;
  QPushButton* shellBtn = nullptr;
  ConsoleView* console = nullptr;
  QLabel* statusLbl = nullptr;
  QLabel* pathLbl = nullptr;
  QPushButton* relaysBtn = nullptr;
  QAction* debugAct = nullptr;
  std::unique_ptr<Approvals> approvals;
  std::unique_ptr<TunnelActions> tunnelActions;
  std::unique_ptr<SelfUpdateFlow> selfUpdate;
};

}  // namespace tindrell::app
