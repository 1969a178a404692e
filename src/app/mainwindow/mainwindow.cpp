#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QCloseEvent>
#include <QSettings>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "app/mainwindow/mainwindow.hpp"

#include <QMessageBox>

#include "app/about/aboutdialog.hpp"
#include "app/activity/activitywindow.hpp"
#include "app/addmachine/addmachinedialog.hpp"
#include "app/approvals/approvals.hpp"
#include "app/console/consoleview.hpp"
#include "app/dialogs.hpp"
#include "app/files/fileswindow.hpp"
#include "app/mainwindow/peermodel.hpp"
#include "app/portability/commands.hpp"
#include "app/selfupdate/selfupdateflow.hpp"
#include "app/services/serviceswindow.hpp"
#include "app/relay/relaydialog.hpp"
#include "app/shell/shellwindow.hpp"
#include "app/tunnels/buildtunnels.hpp"
#include "app/tunnels/tunnelactions.hpp"
#include "app/tunnels/tunnelspanel.hpp"
#include "app/updates/updateswindow.hpp"
#include "app/qtext.hpp"
#include "app/relays/relayswindow.hpp"
#include "app/rowtable.hpp"
#include "appmodel/console/console.hpp"
#include "appmodel/listsync.hpp"
#include "appmodel/logging.hpp"
#include "appmodel/selfupdate/selfupdate.hpp"
#include "selfupdate/release.hpp"
#include "appmodel/profile.hpp"
#include "appmodel/rows.hpp"
#include "appmodel/tunnels/tunnels.hpp"
#include "state/settings.hpp"
#include "client/profile.hpp"
#include "client/sysinfo.hpp"
#include "nostr/accountid.hpp"
#include "platform/desktop.hpp"
#include "proto/unicode.hpp"
#include "tunnel/registry.hpp"
#include "base/version.hpp"

// Kept at global scope because Q_INIT_RESOURCE cannot be used inside a namespace. buildUI calls it
// before it loads the icon from the resource path.
static void initResources() { Q_INIT_RESOURCE(app); }

namespace tindrell::app {

namespace {

// The product's web site, opened by "&Website".
constexpr const char* kWebsite = "https://tindrell.app";

// The year this program was built, for the copyright line.
int buildYear() {
  constexpr const char* date = __DATE__;  // "Mmm dd yyyy"
  // Skips the seven characters of month, day and blanks: in "Jan  5 2031" offset 7 is the "2" of
  // the year, and atoi gives 2031. One-digit days are padded with a blank, so the offset holds for
  // every day.
  return std::atoi(date + 7);
}


// Ten actions share the right pane: tighter padding keeps every label
// readable at the window's initial width.
constexpr const char* kCompactButtons = "QPushButton { padding: 3px 7px; }";

// The new layout has no parent until the caller adds it to another layout or widget, which then
// owns it.
QHBoxLayout* row() {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  return h;
}

// A control whose feature is not part of this version: shown, never enabled.
template <class W>
W* later(W* w) {
  // Sets the "later" property that gate() tests, so a later gate update cannot enable the control
  // again.
  w->setEnabled(false);
  w->setToolTip(kLaterVersion);
  w->setProperty("later", true);
  return w;
}

// A push button at the end of `line` whose click runs `onClick` while
// `owner` lives.
template <class F>
QPushButton* button(QHBoxLayout* line, const char* text, const char* name, QObject* owner, F onClick) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  QObject::connect(b, &QPushButton::clicked, owner, std::move(onClick));
  line->addWidget(b);
  return b;
}

// A menu entry, named for the tests when `name` is given.
template <class F>
QAction* menuItem(QMenu* menu, const char* text, const char* name, QObject* owner, F onTrigger) {
  QAction* a = menu->addAction(text);
  if (name) a->setObjectName(name);
  QObject::connect(a, &QAction::triggered, owner, std::move(onTrigger));
  return a;
}

// Gates apply only to controls that work in this version; a control the
// machine does not allow says why.
void gate(QWidget* w, const std::string& whyNot) {
  if (w->property("later").toBool()) return;
  w->setEnabled(whyNot.empty());
  w->setToolTip(q(whyNot));
}

}  // namespace

MainWindow::MainWindow(const AppContext& app_, Host& host_, std::string accountID_, std::string friendlyName_)
    : app(app_), host(host_), accountID(std::move(accountID_)), friendlyName(std::move(friendlyName_)) {
  buildUI();
  restoreLayout();
  debugAct->setChecked(debugEnabled(app.dir));
}

// Defined here, where the headers above give the complete types of Approvals, TunnelActions and
// SelfUpdateFlow that unique_ptr needs to delete them.
MainWindow::~MainWindow() = default;

// Relies on buildUI having created approvals, which holds from the end of the constructor on.
void MainWindow::watchApprovals() { approvals->watch(); }

void MainWindow::onAddMachine() {
  AddMachineHooks hooks;
  // A machine added in the dialog takes the same path as a rename or a removal, so the table shows
  // it at once.
  hooks.machineAdded = [this] { storeEdited(); };
  hooks.openPage = [this](const std::string& url) { openPage(url); };
  AddMachineDialog::run(app, pairName(friendlyName), std::move(hooks), this);
}

void MainWindow::onImport() {
  // The app:: prefix is needed: inside the class the plain name would find this method instead of
  // the free function.
  app::onImport(app, this, [this](const importedAccount& r) {
    host.accountReplaced();
    // setChecked does not emit clicked, so showing the imported choice does not run the sync
    // handler and save it a second time.
    syncChk->setChecked(r.machineListSync);
    // An import without a client name keeps the present name and the text in the edit field.
    if (!r.clientName.empty()) {
      friendlyName = r.clientName;
      friendlyEdit->setText(q(r.clientName));
    }
    reloadMachines();
  });
}

void MainWindow::buildUI() {
  buildFrame();
  auto* central = new QWidget;
  auto* v = new QVBoxLayout(central);
  v->addLayout(accountIdRow());
  v->addLayout(nameRow());
  v->addLayout(syncRow());

  // The splitter: machines on the left, the selected machine on the right.
  split = new QSplitter(Qt::Horizontal);
  split->setObjectName("mainSplit");
  QWidget* left = buildMachinePane();
  QWidget* right = buildActionPane();
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  split->setChildrenCollapsible(false);
  // Wide enough at the first show for the table's buttons and a status text;
  // the stretch factors share what the operator adds by resizing.
  split->setSizes({400, 600});
  v->addWidget(split, 1);

  v->addLayout(buildStatusRow());
  tunnelActions = std::make_unique<TunnelActions>(
      app, this, [this](const std::string& text, const std::string& tooltip) {
        setStatus(text);
        statusLbl->setToolTip(q(tooltip));
      });

  setCentralWidget(central);

  selfUpdate = std::make_unique<SelfUpdateFlow>(
      app, this, [this](const std::string& url) { openPage(url); }, [this] { close(); });
  buildMenus();
}

void MainWindow::buildFrame() {
  initResources();
  setObjectName("mainWindow");
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle("Tindrell");
  setMinimumSize(900, 560);
  resize(1000, 640);
  QImage icon(":/tindrell/tindrell.png");
  if (!icon.isNull()) {
    icon.setDotsPerMeterX(3780);  // 96 DPI
    icon.setDotsPerMeterY(3780);
    setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    QApplication::setWindowIcon(windowIcon());
  }
}

QHBoxLayout* MainWindow::accountIdRow() {
  auto* line = row();
  acctLbl = new QLabel("Account ID: …");
  acctLbl->setObjectName("acctLbl");
  acctLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(acctLbl);
  button(line, "Copy Account ID", "copyIdBtn", this, [this] { copyAccountID(); });
  line->addStretch(1);
  button(line, "Export…", "exportBtn", this, [this] { app::onExport(app, this); });
  button(line, "Import…", "importBtn", this, [this] { onImport(); });
  return line;
}

QHBoxLayout* MainWindow::nameRow() {
  auto* line = row();
  line->addWidget(new QLabel("Your name:"));
  friendlyEdit = new QLineEdit(q(friendlyName));
  friendlyEdit->setObjectName("friendlyEdit");
  friendlyEdit->setPlaceholderText("e.g. Maren's PC");
  QObject::connect(friendlyEdit, &QLineEdit::returnPressed, this, [this] { onSaveFriendlyName(); });
  line->addWidget(friendlyEdit);
  button(line, "Save", "saveNameBtn", this, [this] { onSaveFriendlyName(); });
  line->addStretch(1);
  return line;
}

QHBoxLayout* MainWindow::syncRow() {
  auto* line = row();
  syncChk = new QCheckBox(q(std::string(kListSyncLabel)));
  syncChk->setObjectName("syncChk");
  syncChk->setChecked(host.listSyncEnabled());
  syncChk->setToolTip(q(std::string(kListSyncToolTip)));
  QObject::connect(syncChk, &QCheckBox::clicked, this, [this] { onToggleMachineListSync(); });
  line->addWidget(syncChk);
  line->addStretch(1);
  return line;
}

QWidget* MainWindow::buildMachinePane() {
  auto* left = new QWidget;
  left->setMinimumWidth(200);
  left->setMaximumWidth(460);
  auto* lv = new QVBoxLayout(left);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->addWidget(new QLabel("Machines"));
  searchEdit = new QLineEdit;
  searchEdit->setObjectName("searchEdit");
  searchEdit->setPlaceholderText("Search name, tag or os — try tag:prod or os:linux");
  QObject::connect(searchEdit, &QLineEdit::textChanged, this, [this] { onSearchChanged(); });
  lv->addWidget(searchEdit);
  peers = new peerModel;
  tv = rowTable("machineTable", peers, {150, 90});
  QObject::connect(tv->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { onSelect(); });
  QObject::connect(tv, &QTableView::activated, this, [this] { onSelect(); });
  lv->addWidget(tv, 1);
  lv->addWidget(machineButtons());
  return left;
}

QWidget* MainWindow::machineButtons() {
  auto* box = new QWidget;
  box->setStyleSheet(kCompactButtons);
  // Two lines: with the inbox button showing, one line does not fit the
  // pane's width and the labels are cut.
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(0, 0, 0, 0);
  auto* adding = row();
  auto* editing = row();
  lines->addLayout(adding);
  lines->addLayout(editing);
  button(adding, "Add Machine", "addMachineBtn", this, [this] { onAddMachine(); });
  auto* approvalsBtn = new QPushButton;
  approvalsBtn->setObjectName("approvalsBtn");
  approvalsBtn->hide();
  adding->addWidget(approvalsBtn);
  adding->addStretch(1);
  approvals = std::make_unique<Approvals>(
      app, approvalsBtn, [this] { storeEdited(); }, [this] { return pairName(friendlyName); });
  QObject::connect(approvalsBtn, &QPushButton::clicked, this, [this] { approvals->open(this); });
  button(editing, "Refresh", "refreshBtn", this, [this] { onRefresh(); });
  button(editing, "Rename", "renameBtn", this, [this] { onRename(); });
  button(editing, "Tags", "tagsBtn", this, [this] { onTags(); });
  button(editing, "Remove", "removeBtn", this, [this] { onRemove(); });
  return box;
}

QWidget* MainWindow::buildActionPane() {
  auto* right = new QWidget;
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  detailLbl = new QLabel(q(std::string(kDetailNone)));
  detailLbl->setObjectName("detailLbl");
  detailLbl->setWordWrap(true);
  // Machine names come from agents: shown as text, never as markup.
  detailLbl->setTextFormat(Qt::PlainText);
  rv->addWidget(detailLbl);
  rv->addWidget(actionButtons());
  console = new ConsoleView(app, [this] { return selected(); }, [this] { return shown(); });
  rv->addWidget(console, 1);
  return right;
}

QWidget* MainWindow::actionButtons() {
  // The actions sit in two lines (reaching the machine, then managing it):
  // in one line their labels do not fit the window's initial width.
  actionBox = new QWidget;
  actionBox->setStyleSheet(kCompactButtons);
  auto* lines = new QVBoxLayout(actionBox);
  lines->setContentsMargins(0, 0, 0, 0);
  auto* reach = row();
  auto* manage = row();
  lines->addLayout(reach);
  lines->addLayout(manage);
  auto action = [this](QHBoxLayout* line, const char* text, const char* name, void (MainWindow::*handler)()) {
    if (!handler) {
      auto* b = later(new QPushButton(text));
      b->setObjectName(name);
      line->addWidget(b);
      return b;
    }
    return button(line, text, name, this, [this, handler] { (this->*handler)(); });
  };
  action(reach, "Info", "infoBtn", &MainWindow::onInfo);
  action(reach, "Open RDP", "rdpBtn", &MainWindow::onRDP);
  action(reach, "Open SSH", "sshBtn", &MainWindow::onSSH);
  socksBtn = action(reach, "SOCKS5 Proxy", "socksBtn", &MainWindow::onSocks);
  wispBtn = action(reach, "WASM Browser", "wispBtn", &MainWindow::onWisp);
  action(reach, "Tunnels…", "tunnelsBtn", &MainWindow::onTunnels);
  svcBtn = action(manage, "Services…", "svcBtn", &MainWindow::onServices);
  filesBtn = action(manage, "Files…", "filesBtn", &MainWindow::onFiles);
  shellBtn = action(manage, "Shell…", "shellBtn", &MainWindow::onShell);
  action(manage, "Updates…", "updBtn", &MainWindow::onUpdates);
  reach->addStretch(1);
  manage->addStretch(1);
  return actionBox;
}

QHBoxLayout* MainWindow::buildStatusRow() {
  auto* status = row();
  statusLbl = new QLabel("Starting…");
  statusLbl->setObjectName("statusLbl");
  statusLbl->setTextFormat(Qt::PlainText);
  pathLbl = new QLabel;
  pathLbl->setObjectName("pathLbl");
  relaysBtn = new QPushButton;
  relaysBtn->setObjectName("relaysBtn");
  relaysBtn->setFlat(true);
  relaysBtn->setAutoDefault(false);
  relaysBtn->setToolTip("Each relay's state and what is wrong with it");
  status->addWidget(statusLbl);
  status->addStretch(1);
  status->addWidget(pathLbl);
  status->addWidget(relaysBtn);
  QObject::connect(relaysBtn, &QPushButton::clicked, this, [this] { showRelays(); });
  // The pool's snapshot takes no lock a relay task holds for long, so
  // reading it on the user-interface thread every few seconds is cheap.
  auto* relayTimer = new QTimer(this);
  relayTimer->setInterval(3000);
  QObject::connect(relayTimer, &QTimer::timeout, this, [this] { refreshRelaySummary(); });
  relayTimer->start();
  refreshRelaySummary();
  return status;
}

void MainWindow::buildMenus() {
  QMenu* help = menuBar()->addMenu("&Help");
  menuItem(help, "&Relay Provider…", "relayAct", this, [this] {
    RelayDialog::run(app, app.turnCache, [this](const std::string& url) { openPage(url); }, this);
  });
  help->addSeparator();
  menuItem(help, "Check for &Updates…", "checkUpdatesAct", this, [this] { selfUpdate->onCheckUpdates(); });
  menuItem(help, "&Website", nullptr, this, [this] { openPage(kWebsite); });
  help->addSeparator();
  debugAct = menuItem(help, "&Debug logging", "debugAct", this, [this] { onToggleDebugLogging(); });
  debugAct->setCheckable(true);
  menuItem(help, "Open &Log Folder", nullptr, this, [this] { onOpenLogFolder(); });
  menuItem(help, "Acti&vity…", "activityAct", this, [this] {
    ActivityWindow w(app, selected(), this);
    w.exec();
  });
  help->addSeparator();
  menuItem(help, "&About Tindrell", "aboutAct", this, [this] { onAbout(); });
}

namespace {

QSettings layoutSettings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Tindrell", "Tindrell"); }

constexpr const char* kGeometryKey = "mainWindow/geometry";
constexpr const char* kSplitterKey = "mainWindow/splitter";

}  // namespace

void MainWindow::restoreLayout() {
  const QSettings s = layoutSettings();
  // A value that does not restore (another Qt, damaged) leaves the sizes
  // the window was built with.
  if (const QByteArray g = s.value(kGeometryKey).toByteArray(); !g.isEmpty()) restoreGeometry(g);
  if (const QByteArray sp = s.value(kSplitterKey).toByteArray(); !sp.isEmpty()) split->restoreState(sp);
}

void MainWindow::saveLayout() {
  QSettings s = layoutSettings();
  s.setValue(kGeometryKey, saveGeometry());
  s.setValue(kSplitterKey, split->saveState());
}

void MainWindow::closeEvent(QCloseEvent* e) {
  saveLayout();
  QMainWindow::closeEvent(e);
}

void MainWindow::reloadMachines() {
  auto stored = app.store->Peers();
  std::vector<state::PeerRecord> sorted = sortMachines(stored.ok() ? std::move(*stored) : std::vector<state::PeerRecord>{});
  const int count = static_cast<int>(sorted.size());
  std::vector<peerRow> rows = buildPeerRows(sorted, filterQuery);
  host.machinesLoaded(std::move(sorted));
  // A rebuilt table keeps the machine the operator had selected, when it is
  // still shown; otherwise the selection handler clears the focus.
  std::string keep;
  if (const int cur = tv->currentIndex().row(); cur >= 0 && cur < static_cast<int>(peers->rows().size())) {
    keep = peers->rows()[static_cast<std::size_t>(cur)].pk;
  }
  peers->setRows(std::move(rows));
  if (!keep.empty()) {
    const int at = rowIndexFor(peers->rows(), keep);
    if (at >= 0) {
      tv->setCurrentIndex(peers->index(at, 0));
    } else {
      onSelect();
    }
  }
  setWindowTitle(q(app::windowTitle(count)));
  acctLbl->setText(accountID.empty() ? QString("Account ID: …")
                                     : q("Account ID: " + nostr::accountid::Format(accountID)));
}

std::optional<state::PeerRecord> MainWindow::machineAt(int index) {
  const auto& rows = peers->rows();
  if (index < 0 || index >= static_cast<int>(rows.size())) return std::nullopt;
  return host.machineAtFull(rows[static_cast<std::size_t>(index)].full);
}

std::optional<state::PeerRecord> MainWindow::selected() { return machineAt(tv->currentIndex().row()); }

std::optional<state::PeerRecord> MainWindow::pickedFor(std::string_view action, Unpicked say) {
  auto r = selected();
  if (r) return r;
  if (say == Unpicked::box) {
    app.infoBox(std::string(action), std::string(kPickMachineFirst));
  } else {
    setStatus(pickFirstText(action));
  }
  return std::nullopt;
}

std::vector<state::PeerRecord> MainWindow::shown() {
  std::vector<state::PeerRecord> out;
  for (int i = 0; i < static_cast<int>(peers->rows().size()); ++i) {
    if (auto r = machineAt(i)) out.push_back(std::move(*r));
  }
  return out;
}

// The empty key tells the Host that no machine has the focus. Detail line and gates are set from a
// record, so they are written only when there is one.
void MainWindow::onSelect() {
  auto r = selected();
  if (!r) {
    host.focusChanged("");
    return;
  }
  host.focusChanged(r->peer_pubkey);
  detailLbl->setText(q(proto::VisibleText(machineDetailLine(*r), true)));
  setActionsEnabled(*r);
}

void MainWindow::setActionsEnabled(const state::PeerRecord& r) {
  const GateReasons why = gateReasons(gatesFor(r));
  gate(socksBtn, why.proxy);
  gate(wispBtn, why.browserExit);
  gate(svcBtn, why.services);
  gate(filesBtn, why.files);
  console->setCommandsAllowed(why.commands);
  gate(shellBtn, why.commands);
}

void MainWindow::onSearchChanged() {
  // reloadMachines keeps the current machine selected when it is still shown.
  const bool had = selected().has_value();
  // The filter has to be stored before the reload, which reads filterQuery.
  filterQuery = searchEdit->text().toStdString();
  reloadMachines();
  // reloadMachines runs the handler only when it had a machine to keep, so the case without one is
  // covered here.
  if (!had) onSelect();
}

void MainWindow::copyAccountID() {
  if (accountID.empty()) {
    setStatus("No account yet — nothing to copy.");
    return;
  }
  QGuiApplication::clipboard()->setText(q(nostr::accountid::Format(accountID)));
  setStatus("Account ID copied to the clipboard.");
}

// Works on the table model directly, so it must be called on the GUI thread. An update for a
// machine that the filter hides is dropped, as rowIndexFor gives a negative index.
void MainWindow::setRowStatus(const std::string& pk, const std::string& text) {
  const int at = rowIndexFor(peers->rows(), pk);
  if (at >= 0) peers->setStatus(at, text);
}

void MainWindow::setStatus(const std::string& text) {
  statusLbl->setText(q(text));
  // Removes the tooltip of an earlier message, which would otherwise explain a text that is no
  // longer shown.
  statusLbl->setToolTip({});
}

void MainWindow::setPath(const tunnel::PathBadge& badge) {
  pathLbl->setText(q(badge.badge));
  pathLbl->setToolTip(q(badge.detail));
}

void MainWindow::appendOutput(const std::string& text) { console->appendOutput(text); }

void MainWindow::onAbout() {
  const auto release = selfupdate::ReleaseSettings::FromEnvironment();
  AboutDialog dlg(aboutFor(base::BuildVersion(), kCopyrightHolder, buildYear(), kWebsite, release.releasePageURL()),
                  [this](const std::string& url) { openPage(url); }, this);
  dlg.exec();
}

void MainWindow::openPage(const std::string& url) {
  // A true result means that the page could not be opened. The address then goes to the clipboard
  // so the operator can paste it into a browser.
  if (platform::openExternal(url)) {
    QGuiApplication::clipboard()->setText(q(url));
    setStatus("Could not open " + url + " — the address is on the clipboard.");
  }
}

// ---- liveness and edits of the selected machine ----

void MainWindow::onRefresh() {
  // Set before the refresh starts, so a status text that the refresh itself leads to is not
  // overwritten by this one.
  setStatus("Checking every machine…");
  host.refreshAll();
}

// The common end of every successful edit. The reload comes first, so the Host already holds the
// new list when machinesEdited tells it of the change.
void MainWindow::storeEdited() {
  reloadMachines();
  host.machinesEdited();
}

void MainWindow::onRename() {
  auto r = pickedFor("Rename", Unpicked::statusLine);
  if (!r) return;
  auto answer = textPromptOwnedBy(this, std::string(kRenameTitle), std::string(kRenamePrompt), r->name);
  if (!answer) return;
  const std::string name(proto::TrimSpace(*answer));
  if (name.empty()) {
    setStatus(nameNeededText(r->name));
    return;
  }
  if (name == r->name) return;
  if (base::Error e = editStoredMachine(*app.store, r->peer_pubkey, [&](state::PeerRecord& s) { s.name = name; })) {
    app.errorBox(std::string(kRenameTitle), e);
    return;
  }
  app.record(activity::action::kRename, *r, "to " + name, "ok");
  storeEdited();
}

void MainWindow::onTags() {
  auto r = pickedFor("Tags", Unpicked::statusLine);
  if (!r) return;
  auto answer = textPromptOwnedBy(this, std::string(kTagsTitle), std::string(kTagsPrompt), joinTags(r->tags));
  if (!answer) return;
  const int pieces = countTagPieces(*answer);
  const std::vector<std::string> tags = tagsFromAnswer(*answer);
  if (base::Error e = editStoredMachine(*app.store, r->peer_pubkey, [&](state::PeerRecord& s) { s.tags = tags; })) {
    app.errorBox(std::string(kTagsTitle), e);
    return;
  }
  storeEdited();
  setStatus(tagsSavedText(pieces, tags));
}

void MainWindow::onRemove() {
  auto r = selected();
  if (!r) return;
  QMessageBox box(QMessageBox::Question, q(std::string(kRemoveTitle)), q(removeQuestion(r->name)),
                  QMessageBox::Yes | QMessageBox::No, this);
  // The question contains the machine's name. Plain text keeps a name that looks like markup from
  // being rendered as such.
  box.setTextFormat(Qt::PlainText);
  // Only an explicit Yes goes on; closing the box or pressing Escape counts as No.
  if (box.exec() != QMessageBox::Yes) return;
  // The store is changed first. If that fails, the method returns with the machine still listed
  // and its tunnel untouched.
  if (base::Error e = app.store->RevokePeer(r->peer_pubkey)) {
    app.errorBox(std::string(kRemoveTitle), e);
    return;
  }
  // A removed machine keeps no link open on this computer.
  if (app.tunnels) app.tunnels->dropTunnel(r->peer_pubkey);
  // r is a copy taken before the removal, so the entry can still name the machine.
  app.record(activity::action::kRemove, *r, "", "ok");
  storeEdited();
}

// ---- the machine list on the relays, the display name, the log ----

void MainWindow::onToggleMachineListSync() {
  const bool on = syncChk->isChecked();
  if (base::Error e = state::setMachineListSync(app.dir, on)) {
    syncChk->setChecked(!on);
    app.errorBox(std::string(kListSyncSettingTitle), base::Error::New(std::string(kListSyncSavePrefix) + e.Text()));
    return;
  }
  setStatus(std::string(on ? kListStoringText : kListRemovingText));
  host.listSyncSwitched(on);
}

void MainWindow::onSaveFriendlyName() {
  const std::string name(proto::TrimSpace(friendlyEdit->text().toStdString()));
  if (name.empty() || name == friendlyName) return;
  if (base::Error e = saveFriendlyName(*app.store, name)) {
    app.errorBox("Save name", e);
    return;
  }
  friendlyName = name;
  setStatus("Publishing your name…");
  const AppContext& a = app;
  a.go([&a, name] {
    auto [pctx, pcancel] = requestContext(a, a.timings.profileTimeout);
    base::Error e = client::PublishProfile(*a.session, pctx, name);
    pcancel();
    a.statusAsync(e ? std::string("Name saved, but publishing it failed.") : "Your name is now " + name + ".");
  });
}

void MainWindow::onToggleDebugLogging() {
  // Starts from the stored setting and not from the menu's check mark, which Qt has already
  // flipped. With logging off, now is false, true is written and the mark ends up set; if the
  // write fails, the mark returns to now.
  const bool now = debugEnabled(app.dir);
  if (base::Error e = setDebugEnabled(app.dir, !now)) {
    app.errorBox(std::string(kDebugLoggingTitle), e);
    debugAct->setChecked(now);
    return;
  }
  debugAct->setChecked(!now);
  app.infoBox(std::string(kDebugLoggingTitle), debugToggleText(!now, logFilePath(app.dir)));
}

// The two paths are worked out before the job starts and stored in it by value, so the job does
// not need the window.
void MainWindow::onOpenLogFolder() {
  // The file manager may take a moment to answer; the window does not wait.
  app.go([file = logFilePath(app.dir), d = app.dir] { (void)platform::showInFileManager(file, d); });
}

// ---- machine information and the windows of the selected machine ----

void MainWindow::onInfo() {
  auto r = selected();
  if (!r) return;
  // Written before the job starts, so the heading stands above the answer or the error line.
  appendOutput("\n[info] " + proto::VisibleText(r->name) + "…\n");
  const AppContext& a = app;
  // The job copies just the machine's key, so a later change of selection does not affect which
  // machine is asked.
  a.go([&a, pk = r->peer_pubkey] {
    auto [ictx, icancel] = requestContext(a, a.timings.infoTimeout);
    auto info = a.session->Info(ictx, pk);
    icancel();
    if (!info.ok()) {
      a.appendOutput(errorLine(shownError(info.error())));
      return;
    }
    // Failing to store the availability is only logged; the information was received and is still
    // printed.
    if (base::Error e = a.store->RememberAvailability(pk, info->availability)) {
      a.log->Warn("remember availability", {{"err", e}});
    }
    a.appendOutput(client::formatInfo(*info) + "\n");
  });
}

void MainWindow::onFiles() {
  auto r = pickedFor("Files");
  if (!r) return;
  FilesWindow w(app, *r, this);
  w.exec();
}

void MainWindow::onServices() {
  auto r = pickedFor("Services");
  if (!r) return;
  ServicesWindow w(app, *r, this);
  w.exec();
}

void MainWindow::onUpdates() {
  auto r = pickedFor("Updates");
  if (!r) return;
  UpdatesWindow w(app, *r, this);
  w.exec();
}

// ---- tunnels ----

void MainWindow::onRDP() { tunnelActions->press(launch::kRDP, selected()); }
// The optional is passed on as it is, so the case of no selected machine is left to press. The
// four handlers differ only in the launch kind.
void MainWindow::onSSH() { tunnelActions->press(launch::kSSH, selected()); }
void MainWindow::onSocks() { tunnelActions->press(launch::kSOCKS5, selected()); }
void MainWindow::onWisp() { tunnelActions->press(launch::kWISP, selected()); }

void MainWindow::onTunnels() {
  if (!kBuildHasTunnels) {
    app.infoBox(std::string(kNoTunnelsTitle), std::string(kNoTunnelsText));
    return;
  }
  auto r = pickedFor(kTunnelsTitle);
  if (!r) return;
  TunnelsPanel panel(app, *r, this);
  panel.exec();
}

void MainWindow::onShell() {
  if (!kBuildHasTunnels) {
    app.infoBox(std::string(kNoTunnelsTitle), std::string(kNoTunnelsText));
    return;
  }
  auto r = pickedFor("Shell");
  if (!r) return;
  ShellWindow w(app, *r, this);
  w.exec();
}

void MainWindow::refreshRelaySummary() {
  if (!app.session) return;
  const auto all = app.session->RelayStatus();
  relaysBtn->setText(q(nostr::RelaySummary(all)));
  switch (nostr::AlarmFor(all)) {
    case nostr::RelayAlarm::alarm: relaysBtn->setStyleSheet("color: #c62828;"); break;
    case nostr::RelayAlarm::warning: relaysBtn->setStyleSheet("color: #b36b00;"); break;
    case nostr::RelayAlarm::none: relaysBtn->setStyleSheet(""); break;
  }
}

void MainWindow::showRelays() {
  if (!app.session) return;
  RelaysWindow w([session = app.session] { return session->RelayStatus(); }, this);
  w.exec();
}

}  // namespace tindrell::app
