#include "app/tunnels/tunnelspanel.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "app/dialogs.hpp"
#include "app/qtext.hpp"
#include "app/rowtable.hpp"
#include "app/tunnels/forwardmodel.hpp"
#include "app/tunnels/forwardsheet.hpp"
#include "appmodel/tunnels/tunnels.hpp"
#include "launch/launch.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::app {

namespace {
constexpr int kRefreshMs = 700;
}  // namespace

TunnelsPanel::TunnelsPanel(const AppContext& app_, state::PeerRecord machine_, QWidget* owner)
    : QDialog(owner), app(app_), machine(std::move(machine_)) {
  setObjectName("tunnelsPanel");
  setModal(true);
  setWindowTitle(q(panelTitle(machine.name)));
  setMinimumSize(620, 400);
  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(q(kPanelIntro)));
  top->addStretch(1);
  pathLbl = new QLabel;
  pathLbl->setObjectName("panelPathLbl");
  top->addWidget(pathLbl);
  v->addLayout(top);
  model = new forwardModel;
  table = rowTable("forwardTable", model, {140, 140, 180, 90});
  QObject::connect(table, &QTableView::activated, this, [this] { onOpen(); });
  v->addWidget(table, 1);
  auto* hint = new QLabel(q(kPanelBuiltInHint));
  hint->setStyleSheet("color: #666666;");
  v->addWidget(hint);
  noteLbl = new QLabel(q(kBusyPortHint));
  noteLbl->setObjectName("panelNote");
  noteLbl->setTextFormat(Qt::PlainText);
  noteLbl->setWordWrap(true);
  v->addWidget(noteLbl);
  auto* buttons = new QHBoxLayout;
  auto button = [&](const char* text, const char* name, void (TunnelsPanel::*fn)()) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
    buttons->addWidget(b);
  };
  button("Open", "fwdOpenBtn", &TunnelsPanel::onOpen);
  button("Copy address", "fwdCopyBtn", &TunnelsPanel::onCopy);
  button("Add…", "fwdAddBtn", &TunnelsPanel::onAdd);
  button("Edit…", "fwdEditBtn", &TunnelsPanel::onEdit);
  button("Set port…", "fwdPortBtn", &TunnelsPanel::onSetPort);
  button("Remove", "fwdRemoveBtn", &TunnelsPanel::onRemove);
  buttons->addStretch(1);
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("closeBtn");
  closeBtn->setAutoDefault(false);
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { accept(); });
  buttons->addWidget(closeBtn);
  v->addLayout(buttons);

  refresh();
  timer = new QTimer(this);
  timer->setInterval(kRefreshMs);
  QObject::connect(timer, &QTimer::timeout, this, [this] {
    if (app.ctx.Done()) {
      timer->stop();
      return;
    }
    refresh();
  });
  timer->start();
}

void TunnelsPanel::refresh() {
  const std::string& pk = machine.peer_pubkey;
  auto rows = tunnel::buildForwardRows(presetNamesForRecord(machine), app.forwards->list(pk),
                                       app.tunnels->boundPorts(pk), app.tunnels->states().forMachine(pk));
  // Read before setRows, because a model reset clears the current index.
  const int cur = table->currentIndex().row();
  const std::size_t oldCount = model->rows().size();
  const std::size_t newCount = rows.size();
  model->setRows(std::move(rows));
  // The row is put back by number, which fits as long as the count is the same. After a removal
  // from 6 rows to 5, number 3 could be a different forward, so nothing is selected again and the
  // user has to pick a row.
  if (newCount == oldCount && cur >= 0 && static_cast<std::size_t>(cur) < newCount) {
    table->setCurrentIndex(model->index(cur, 0));
  }
  // The registry's badge is empty until the machine's tunnel is ready.
  const tunnel::PathBadge path = app.tunnels->pathFor(pk);
  pathLbl->setText(q(path.badge.empty() ? std::string(kNothingOpenPath) : path.badge));
  pathLbl->setToolTip(q(path.badge.empty() ? launch::connPathDetail("") : path.detail));
}

std::optional<tunnel::forwardRow> TunnelsPanel::current() const {
  const int at = table->currentIndex().row();
  // With no current row Qt gives -1, which ends up here as an empty result.
  if (at < 0 || at >= static_cast<int>(model->rows().size())) return std::nullopt;
  return model->rows()[static_cast<std::size_t>(at)];
}

// The index counts within the operator's own forwards, not within the table, where the built-in
// rows come first. The list is read afresh on each call, so an index past its present end gives
// nothing.
std::optional<tunnel::customForward> TunnelsPanel::ownAt(int index) const {
  const auto own = app.forwards->list(machine.peer_pubkey);
  if (index < 0 || static_cast<std::size_t>(index) >= own.size()) return std::nullopt;
  return own[static_cast<std::size_t>(index)];
}

void TunnelsPanel::note(const std::string& text) { noteLbl->setText(q(text)); }

// The stores answer with an empty message on success. Only then is the registry told that the
// machine's forwards changed; otherwise the message itself becomes the note. The table is
// refreshed either way.
void TunnelsPanel::saved(const std::string& message) {
  if (message.empty()) {
    app.tunnels->forwardsChanged(machine.peer_pubkey);
    note(std::string(kSavedNote));
  } else {
    note(message);
  }
  refresh();
}

void TunnelsPanel::onOpen() {
  auto row = current();
  if (!row) return;
  // Own and built-in rows share this call: the custom flag and the index say which entry of the
  // list is meant, if any.
  auto choice = serveFor(row->name, row->custom, row->index, machine, app.forwards->list(machine.peer_pubkey));
  if (!choice) {
    note(notOfferedNote(row->name));
    return;
  }
  note(openingNote(row->name));
  QPointer<TunnelsPanel> self(this);
  // The task holds the context by reference and the panel through a QPointer instead of capturing
  // this, since the panel can be closed while the tunnel is still being dialled.
  const AppContext& a = app;
  a.go([&a, self, name = row->name, m = machine, pk = machine.peer_pubkey, choice = std::move(*choice)] {
    auto show = [&a, self](std::string text) {
      // The pointer is tested here, on the thread that owns the widgets, and not in the background
      // task, where the panel could vanish between the test and the use.
      a.post([self, text = std::move(text)] {
        if (!self) return;
        self->note(text);
        self->refresh();
      });
    };
    auto t = a.tunnels->ensureTunnel(pk);
    if (!t.ok()) {
      a.record(activity::action::kForward, m, name, t.error().Text());
      return show(failedNote(name, shownError(t.error())));
    }
    auto port = a.tunnels->serve(*t, name, choice.defaultPort, choice.fn);
    // Both outcomes are logged, and the address is added only when a port was bound.
    a.record(activity::action::kForward, m, name + (port.ok() ? " on 127.0.0.1:" + std::to_string(*port) : ""),
             port.ok() ? "ok" : port.error().Text());
    if (!port.ok()) return show(failedNote(name, shownError(port.error())));
    show(launch::tunnelReadyStatus(name, *port, (*t)->session()->CandidatePair()));
  });
}

void TunnelsPanel::onCopy() {
  auto row = current();
  if (!row) return;
  // A row without a local port has no address to copy yet.
  if (row->localPort <= 0) {
    note(std::string(kOpenFirst));
    return;
  }
  QGuiApplication::clipboard()->setText(q("127.0.0.1:" + std::to_string(row->localPort)));
  note(std::string(kAddressCopied));
}

void TunnelsPanel::onAdd() {
  const std::string pk = machine.peer_pubkey;
  // The names are gathered once, before the dialog opens, and the rule keeps its own copy of them.
  auto taken = tunnel::takenNames(app.forwards->list(pk), "");
  tunnel::customForward start;
  // The address is resolved on the far machine, so this default means that machine itself, not
  // this computer.
  start.RemoteHost = "127.0.0.1";
  auto f = ForwardSheet::ask(
      this, std::string(kAddForwardTitle),
      [taken](const tunnel::customForward& c) { return tunnel::validateForward(c, taken); }, start);
  if (!f) return;
  saved(app.forwards->add(pk, *f));
}

void TunnelsPanel::onEdit() {
  auto row = current();
  if (!row) return;
  if (!row->custom) {
    note(builtInNote(row->name));
    return;
  }
  auto existing = ownAt(row->index);
  if (!existing) {
    note(std::string(kForwardGone));
    return;
  }
  const std::string pk = machine.peer_pubkey;
  // Passing the entry's present name lets it be saved again under that name without counting as a
  // duplicate of itself.
  auto taken = tunnel::takenNames(app.forwards->list(pk), existing->Name);
  auto f = ForwardSheet::ask(
      this, std::string(kEditForwardTitle),
      [taken](const tunnel::customForward& c) { return tunnel::validateForward(c, taken); }, *existing);
  if (!f) return;
  saved(app.forwards->replace(pk, static_cast<std::size_t>(row->index), *f));
}

void TunnelsPanel::onSetPort() {
  auto row = current();
  if (!row) return;
  const std::string& pk = machine.peer_pubkey;
  // The port offered in the prompt depends on the row. An own forward shows the port in its
  // record; a built-in one shows its pin, or its default port when nothing is pinned. A result of
  // 0 leaves the prompt empty.
  int port = app.pins ? app.pins->get(pk, row->name) : 0;
  if (row->custom) {
    auto own = ownAt(row->index);
    if (!own) {
      note(std::string(kForwardGone));
      return;
    }
    port = static_cast<int>(own->LocalPort);
  } else if (port == 0) {
    auto choice = serveFor(row->name, false, -1, machine, {});
    port = choice ? choice->defaultPort : 0;
  }
  auto answer = textPromptOwnedBy(this, std::string(kLocalPortTitle), setPortPrompt(row->name),
                                  port > 0 ? std::to_string(port) : std::string());
  if (!answer) return;
  const portAnswer parsed = parsePortAnswer(*answer);
  // Clearing is for built-in forwards, whose pin is a separate entry that can be dropped. An own
  // forward keeps its port in its record, so an empty answer is refused like a wrong one.
  if (parsed.what == portAnswer::invalid || (parsed.what == portAnswer::clear && row->custom)) {
    note(std::string(kPortsNumbers));
    return;
  }
  // With the pin gone, the next prompt for this forward offers the default port again.
  if (parsed.what == portAnswer::clear) {
    saved(app.pins->clear(pk, row->name));
    return;
  }
  // Checked before either store is written, so a port already pinned for another forward changes
  // nothing and the note says where it is in use.
  if (auto c = app.pins->conflict(pk, row->name, parsed.port)) {
    note(tunnel::portPinnedElsewhere(parsed.port, c->forward, c->sameMachine));
    return;
  }
  if (row->custom) {
    // Read again because the list may have changed while the prompt was open. Only the port is
    // altered, so the name and address are those of the entry as it is now.
    auto own = ownAt(row->index);
    if (!own) {
      note(std::string(kForwardGone));
      return;
    }
    own->LocalPort = parsed.port;
    saved(app.forwards->replace(pk, static_cast<std::size_t>(row->index), *own));
    return;
  }
  saved(app.pins->set(pk, row->name, parsed.port));
}

void TunnelsPanel::onRemove() {
  auto row = current();
  if (!row) return;
  if (!row->custom) {
    note(builtInNote(row->name));
    return;
  }
  QMessageBox box(QMessageBox::Question, q(kTunnelsTitle), q(removeQuestionFor(row->name)),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  // Closing the box or pressing Escape counts as No.
  if (box.exec() != QMessageBox::Yes) return;
  saved(app.forwards->remove(machine.peer_pubkey, static_cast<std::size_t>(row->index)));
}

}  // namespace tindrell::app
