// The main window: layout, menu, the machine table and its selection.
#include <QAction>
#include <QApplication>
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
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/peermodel.hpp"
#include "nostr/accountid.hpp"

// Q_INIT_RESOURCE declares a function and must expand outside any namespace, so this wrapper
// stands above the tindrell namespaces. Without the call, resources linked in from a static
// library may not be registered and ":/tindrell/tindrell.png" would not be found.
static void initResources() { Q_INIT_RESOURCE(app); }

namespace tindrell::app {

namespace {

// The product's web site, opened by "&Website".
constexpr const char* kWebsite = "https://tindrell.app";


// Ten actions share the right pane: tighter padding keeps every label
// readable at the window's initial width.
constexpr const char* kCompactButtons = "QPushButton { padding: 3px 7px; }";

// The layout comes back without a parent. The caller has to pass it to addLayout or setLayout,
// which takes ownership. Zero margins keep nested rows flush with the layout around them.
QHBoxLayout* row() {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  return h;
}

// A control whose feature is not part of this version: shown, never enabled.
template <class W>
W* later(W* w) {
  // Needs only setEnabled, setToolTip and setProperty, so the template serves buttons, line edits
  // and menu actions alike. Returning the same pointer lets a control be marked inside the
  // addWidget call that places it.
  w->setEnabled(false);
  w->setToolTip(kLaterVersion);
  w->setProperty("later", true);
  return w;
}

// Gates apply only to controls that work in this version.
void gate(QWidget* w, bool on) {
  // Reads the mark that later() leaves. A widget without the property yields an invalid QVariant,
  // whose toBool() is false, so ordinary controls go on to setEnabled.
  if (w->property("later").toBool()) return;
  w->setEnabled(on);
}

// Converts from UTF-8, the encoding fromStdString expects of the std::string texts used here.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Builds the whole widget tree and fills the member pointers that the other methods use without a
// null check, so it has to run before reloadMachines, onSelect or a status change. Each section is
// assembled on its own and then added to the outer vertical layout. It ends in an empty error, as
// a missing icon is tolerated.
base::Error App::buildUI() {
  initResources();
  mw = new QMainWindow;
  mw->setObjectName("mainWindow");
  // Closing the window only hides it. The widgets behind tv, peers, statusLbl and the other
  // members stay alive for code that still runs after the close.
  mw->setAttribute(Qt::WA_DeleteOnClose, false);
  mw->setWindowTitle("Tindrell");
  mw->setMinimumSize(900, 560);
  mw->resize(1000, 640);
  QImage icon(":/tindrell/tindrell.png");
  if (!icon.isNull()) {
    // 96 dots per inch divided by 0.0254 metres per inch is 3779.5, rounded to 3780.
    icon.setDotsPerMeterX(3780);  // 96 DPI
    icon.setDotsPerMeterY(3780);
    mw->setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    QApplication::setWindowIcon(mw->windowIcon());
  }

  auto* central = new QWidget;
  auto* v = new QVBoxLayout(central);

  // Account row.
  auto* account = row();
  acctLbl = new QLabel("Account ID: …");
  acctLbl->setObjectName("acctLbl");
  acctLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* copyBtn = new QPushButton("Copy Account ID");
  // Passing this as the context object ends the connection when the App is destroyed, so the
  // captured pointer is not used after that.
  QObject::connect(copyBtn, &QPushButton::clicked, this, [this] { copyAccountID(); });
  account->addWidget(acctLbl);
  account->addWidget(copyBtn);
  account->addStretch(1);
  account->addWidget(later(new QPushButton("Export…")));
  account->addWidget(later(new QPushButton("Import…")));
  v->addLayout(account);

  // Name row.
  auto* nameRow = row();
  nameRow->addWidget(new QLabel("Your name:"));
  friendlyEdit = new QLineEdit(q(friendlyName));
  friendlyEdit->setObjectName("friendlyEdit");
  friendlyEdit->setPlaceholderText("e.g. Maren's PC");
  auto* saveBtn = new QPushButton("Save");
  saveBtn->setObjectName("saveNameBtn");
  QObject::connect(saveBtn, &QPushButton::clicked, this, [this] { onSaveFriendlyName(); });
  QObject::connect(friendlyEdit, &QLineEdit::returnPressed, this, [this] { onSaveFriendlyName(); });
  nameRow->addWidget(friendlyEdit);
  nameRow->addWidget(saveBtn);
  nameRow->addStretch(1);
  v->addLayout(nameRow);

  // Sync row.
  auto* syncRow = row();
  syncChk = new QCheckBox(q(std::string(kListSyncLabel)));
  syncChk->setObjectName("syncChk");
  syncChk->setChecked(machineListSyncEnabled());
  syncChk->setToolTip(q(std::string(kListSyncToolTip)));
  // Uses clicked rather than toggled, because clicked comes from the operator and not from
  // setChecked. Code can therefore set the box without starting the sync handler.
  QObject::connect(syncChk, &QCheckBox::clicked, this, [this] { onToggleMachineListSync(); });
  syncRow->addWidget(syncChk);
  syncRow->addStretch(1);
  v->addLayout(syncRow);

  // The splitter: machines on the left, the selected machine on the right.
  auto* split = new QSplitter(Qt::Horizontal);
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
  tv = new QTableView;
  tv->setObjectName("machineTable");
  peers = new peerModel(tv);
  // The table gets its selection model from setModel, so this has to come before the
  // currentRowChanged connection below. The column widths also need it, as a header ignores sizes
  // for sections that do not exist yet.
  tv->setModel(peers);
  tv->setSelectionBehavior(QAbstractItemView::SelectRows);
  tv->setSelectionMode(QAbstractItemView::SingleSelection);
  tv->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tv->verticalHeader()->setVisible(false);
  tv->setWordWrap(false);
  // Row height follows the font: a font height of 16 pixels gives rows of 24.
  tv->verticalHeader()->setDefaultSectionSize(tv->fontMetrics().height() + 8);
  tv->setColumnWidth(0, 150);
  tv->setColumnWidth(1, 90);
  tv->horizontalHeader()->setStretchLastSection(true);
  // Fires when the current row changes, whether by mouse, keyboard or the setCurrentIndex call in
  // reloadMachines. The activated signal below covers a double click or Enter on the row that is
  // already current.
  QObject::connect(tv->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { onSelect(); });
  QObject::connect(tv, &QTableView::activated, this, [this] { onSelect(); });
  lv->addWidget(tv, 1);
  auto* tableButtonBox = new QWidget;
  tableButtonBox->setStyleSheet(kCompactButtons);
  auto* tableButtons = row();
  tableButtonBox->setLayout(tableButtons);
  tableButtons->addWidget(later(new QPushButton("Add Machine")));
  auto* approvalsBtn = new QPushButton;
  approvalsBtn->setObjectName("approvalsBtn");
  // An explicit hide outlasts the first show of the window: Qt shows child widgets with their
  // parent unless they were hidden by hand.
  approvalsBtn->hide();
  tableButtons->addWidget(approvalsBtn);
  auto* refreshBtn = new QPushButton("Refresh");
  renameBtn = new QPushButton("Rename");
  tagsBtn = new QPushButton("Tags");
  auto* removeBtn = new QPushButton("Remove");
  refreshBtn->setObjectName("refreshBtn");
  renameBtn->setObjectName("renameBtn");
  tagsBtn->setObjectName("tagsBtn");
  removeBtn->setObjectName("removeBtn");
  QObject::connect(refreshBtn, &QPushButton::clicked, this, [this] { onRefresh(); });
  QObject::connect(renameBtn, &QPushButton::clicked, this, [this] { onRename(); });
  QObject::connect(tagsBtn, &QPushButton::clicked, this, [this] { onTags(); });
  QObject::connect(removeBtn, &QPushButton::clicked, this, [this] { onRemove(); });
  tableButtons->addWidget(refreshBtn);
  tableButtons->addWidget(renameBtn);
  tableButtons->addWidget(tagsBtn);
  tableButtons->addWidget(removeBtn);
  lv->addWidget(tableButtonBox);

  auto* right = new QWidget;
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  detailLbl = new QLabel(q(std::string(kDetailNone)));
  detailLbl->setObjectName("detailLbl");
  detailLbl->setWordWrap(true);
  rv->addWidget(detailLbl);
  // The actions sit in two lines (reaching the machine, then managing it):
  // in one line their labels do not fit the window's initial width.
  actionBox = new QWidget;
  actionBox->setStyleSheet(kCompactButtons);
  auto* actionLines = new QVBoxLayout(actionBox);
  actionLines->setContentsMargins(0, 0, 0, 0);
  auto* reach = row();
  auto* manage = row();
  actionLines->addLayout(reach);
  actionLines->addLayout(manage);
  // Every button made here goes through later(), so gate() leaves it disabled whatever
  // setActionsEnabled passes for it.
  auto action = [&](QHBoxLayout* line, const char* text, const char* name) {
    auto* b = later(new QPushButton(text));
    b->setObjectName(name);
    line->addWidget(b);
    return b;
  };
  infoBtn = action(reach, "Info", "infoBtn");
  rdpBtn = action(reach, "Open RDP", "rdpBtn");
  sshBtn = action(reach, "Open SSH", "sshBtn");
  socksBtn = action(reach, "SOCKS5 Proxy", "socksBtn");
  wispBtn = action(reach, "WASM Browser", "wispBtn");
  tunnelsBtn = action(reach, "Tunnels…", "tunnelsBtn");
  svcBtn = action(manage, "Services…", "svcBtn");
  filesBtn = action(manage, "Files…", "filesBtn");
  shellBtn = action(manage, "Shell…", "shellBtn");
  updBtn = action(manage, "Updates…", "updBtn");
  reach->addStretch(1);
  manage->addStretch(1);
  rv->addWidget(actionBox);
  auto* command = row();
  runEdit = later(new QLineEdit);
  runEdit->setObjectName("runEdit");
  runBtn = later(new QPushButton("Run"));
  runBtn->setObjectName("runBtn");
  command->addWidget(runEdit, 1);
  command->addWidget(runBtn);
  rv->addLayout(command);
  output = new QPlainTextEdit;
  output->setObjectName("output");
  output->setReadOnly(true);
  rv->addWidget(output, 1);

  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  // Dragging the handle stops at the left pane's minimum of 200 pixels instead of folding the
  // machine list away.
  split->setChildrenCollapsible(false);
  // Wide enough at the first show for the table's buttons and a status text;
  // the stretch factors share what the operator adds by resizing.
  split->setSizes({400, 600});
  v->addWidget(split, 1);

  // Status row.
  auto* status = row();
  statusLbl = new QLabel("Starting…");
  statusLbl->setObjectName("statusLbl");
  pathLbl = new QLabel;
  pathLbl->setObjectName("pathLbl");
  status->addWidget(statusLbl);
  status->addStretch(1);
  status->addWidget(pathLbl);
  v->addLayout(status);

  // The main window takes ownership of central, and with it of the widgets and layouts placed
  // under it.
  mw->setCentralWidget(central);

  // Menu.
  QMenu* help = mw->menuBar()->addMenu("&Help");
  later(help->addAction("&Relay Provider…"));
  help->addSeparator();
  later(help->addAction("Check for &Updates…"));
  QObject::connect(help->addAction("&Website"), &QAction::triggered, this, [this] { openPage(kWebsite); });
  help->addSeparator();
  debugAct = help->addAction("&Debug logging");
  debugAct->setObjectName("debugAct");
  debugAct->setCheckable(true);
  // Qt flips the check mark before it emits triggered, and a setChecked call from code does not
  // emit it. The handler thus runs only for a menu action, not when the mark is set to match the
  // stored setting.
  QObject::connect(debugAct, &QAction::triggered, this, [this] { onToggleDebugLogging(); });
  QObject::connect(help->addAction("Open &Log Folder"), &QAction::triggered, this, [this] { onOpenLogFolder(); });
  help->addSeparator();
  later(help->addAction("&About Tindrell"));
  return {};
}

// Reads the store, sorts, filters, and then replaces both the full list and the table rows. Each
// row's full field indexes the sorted list, so both must come from the same sort: if the filter
// keeps only the third machine, row 0 carries full = 2.
void App::reloadMachines() {
  auto stored = store->Peers();
  // A failed read counts as an empty list, so the table is emptied and no error is shown.
  std::vector<client::PeerRecord> sorted = sortMachines(stored.ok() ? std::move(*stored) : std::vector<client::PeerRecord>{});
  // Taken before the filter and before sorted is moved from, so the window title counts all stored
  // machines and not just the matches.
  const int count = static_cast<int>(sorted.size());
  // Must run while sorted still holds its records, as the locked block below moves them into
  // machines.
  std::vector<peerRow> rows = buildPeerRows(sorted, filterQuery);
  {
    std::lock_guard lk(mu);
    machines = std::move(sorted);
  }
  // A rebuilt table keeps the machine the operator had selected, when it is
  // still shown; otherwise the selection handler clears the focus.
  std::string keep;
  // The selection is remembered by key, since sorting or filtering can give the machine another
  // row. It is read before setRows replaces the rows. The bounds test also covers the row -1 that
  // Qt reports when nothing is current.
  if (const int cur = tv->currentIndex().row(); cur >= 0 && cur < static_cast<int>(peers->rows().size())) {
    keep = peers->rows()[static_cast<std::size_t>(cur)].pk;
  }
  peers->setRows(std::move(rows));
  if (!keep.empty()) {
    const int at = rowIndexFor(peers->rows(), keep);
    if (at >= 0) {
      // If this changes the current row, currentRowChanged runs onSelect, so the handler is not
      // called by hand here.
      tv->setCurrentIndex(peers->index(at, 0));
    } else {
      // The machine was filtered out or is gone from the store, and no new index is set, so the
      // handler is run directly.
      onSelect();
    }
  }
  mw->setWindowTitle(q(windowTitle(count)));
  acctLbl->setText(accountID.empty() ? QString("Account ID: …")
                                     : q("Account ID: " + nostr::accountid::Format(accountID)));
}

// Goes from the visible row to the full list: the row's full field is the index into machines.
// Both indexes are checked, and the lock covers only machines. The record is returned as a copy,
// so the caller may keep it across a later reload.
std::optional<client::PeerRecord> App::machineAt(int index) {
  const auto& rows = peers->rows();
  if (index < 0 || index >= static_cast<int>(rows.size())) return std::nullopt;
  const int full = rows[static_cast<std::size_t>(index)].full;
  std::lock_guard lk(mu);
  if (full < 0 || full >= static_cast<int>(machines.size())) return std::nullopt;
  return machines[static_cast<std::size_t>(full)];
}

// An invalid current index has row -1, which machineAt turns into nullopt.
std::optional<client::PeerRecord> App::selected() { return machineAt(tv->currentIndex().row()); }

// Without a selection it passes the empty key to setFocusPK and returns before the detail line and
// the gates, which need a record.
void App::onSelect() {
  auto r = selected();
  if (!r) {
    setFocusPK("");
    return;
  }
  setFocusPK(r->peer_pubkey);
  detailLbl->setText(q(machineDetailLine(*r)));
  setActionsEnabled(*r);
}

void App::setActionsEnabled(const client::PeerRecord& r) {
  const Gates g = gatesFor(r);
  gate(socksBtn, g.proxy);
  gate(wispBtn, g.browserExit);
  gate(svcBtn, g.services);
  gate(filesBtn, g.files);
  gate(runBtn, g.commands);
  gate(shellBtn, g.commands);
}

void App::onSearchChanged() {
  // reloadMachines keeps the current machine selected when it is still shown.
  const bool had = selected().has_value();
  // Store the text before the reload, because reloadMachines filters by filterQuery and not by the
  // edit field.
  filterQuery = searchEdit->text().toStdString();
  reloadMachines();
  // With no earlier selection reloadMachines has no key to look for and does not call the handler,
  // so it is called here.
  if (!had) onSelect();
}

void App::copyAccountID() {
  if (accountID.empty()) {
    setStatus("No account yet — nothing to copy.");
    return;
  }
  // Copies the same formatted text that the account label shows, not the raw accountID.
  setClipboard(nostr::accountid::Format(accountID));
  setStatus("Account ID copied to the clipboard.");
}

// The row is looked up when the closure runs, not when it is posted, because a reload in between
// can move or drop it. Key and text are captured by value for the same reason of delay. A machine
// that is not in the table is skipped.
void App::setRowStatus(const std::string& pk, const std::string& text) {
  post([this, pk, text] {
    const int at = rowIndexFor(peers->rows(), pk);
    if (at >= 0) peers->setStatus(at, text);
  });
}

// Returns a copy made under the lock, so the result stays valid when focusPK changes afterwards.
std::string App::currentFocusPK() {
  std::lock_guard lk(mu);
  return focusPK;
}

}  // namespace tindrell::app
