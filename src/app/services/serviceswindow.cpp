#include "app/services/serviceswindow.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "app/rowtable.hpp"
#include "appmodel/files/files.hpp"
#include "appmodel/rows.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

svcModel::svcModel(QObject* parent) : RowModel(kServiceColumns, serviceCellText, parent) {}

ServicesWindow::ServicesWindow(const AppContext& app_, state::PeerRecord machine_, QWidget* owner)
    : QDialog(owner), app(app_), machine(std::move(machine_)) {
  setObjectName("servicesWindow");
  setModal(true);
  const bool control = gatesFor(machine).serviceControl;
  setWindowTitle(q(servicesTitle(proto::VisibleText(machine.name), control)));
  setMinimumSize(560, 420);
  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  filterEdit = new QLineEdit;
  filterEdit->setObjectName("filterEdit");
  filterEdit->setPlaceholderText("Filter…");
  auto* searchBtn = new QPushButton("Search");
  searchBtn->setObjectName("searchBtn");
  top->addWidget(filterEdit, 1);
  top->addWidget(searchBtn);
  v->addLayout(top);
  model = new svcModel;
  table = rowTable("servicesTable", model, {180, 90, 240});
  v->addWidget(table, 1);
  auto* bottom = new QHBoxLayout;
  auto* startBtn = new QPushButton("Start");
  auto* stopBtn = new QPushButton("Stop");
  auto* restartBtn = new QPushButton("Restart");
  auto* closeBtn = new QPushButton("Close");
  startBtn->setObjectName("startBtn");
  stopBtn->setObjectName("stopBtn");
  restartBtn->setObjectName("restartBtn");
  closeBtn->setObjectName("closeBtn");
  for (auto* b : {searchBtn, startBtn, stopBtn, restartBtn, closeBtn}) b->setAutoDefault(false);
  bottom->addWidget(startBtn);
  bottom->addWidget(stopBtn);
  bottom->addWidget(restartBtn);
  bottom->addStretch(1);
  bottom->addWidget(closeBtn);
  v->addLayout(bottom);
  const std::string whyNot = gateReasons(gatesFor(machine)).serviceControl;
  for (auto* b : {startBtn, stopBtn, restartBtn}) {
    b->setEnabled(control);
    b->setToolTip(q(whyNot));
  }

  QObject::connect(searchBtn, &QPushButton::clicked, this, [this] { onSearch(); });
  QObject::connect(filterEdit, &QLineEdit::returnPressed, this, [this] { onSearch(); });
  QObject::connect(startBtn, &QPushButton::clicked, this, [this] { onControl("start"); });
  QObject::connect(stopBtn, &QPushButton::clicked, this, [this] { onControl("stop"); });
  QObject::connect(restartBtn, &QPushButton::clicked, this, [this] { onControl("restart"); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  onSearch();
}

void ServicesWindow::onSearch() {
  // Surrounding space is dropped, so "  print " asks for "print", and a filter of blanks becomes
  // an empty one.
  const std::string filter(proto::TrimSpace(filterEdit->text().toStdString()));
  const AppContext& a = app;
  QPointer<ServicesWindow> self(this);
  a.go([&a, self, pk = machine.peer_pubkey, filter] {
    auto [sctx, scancel] = requestContext(a, a.timings.servicesTimeout);
    auto list = a.session->Services(sctx, pk, filter);
    scancel();
    a.post([&a, self, list = std::move(list)] {
      // Tested before the window is, and shown through the application context, so a failure is
      // reported even if the window has closed.
      if (!list.ok()) {
        a.errorBox("Services", list.error());
        return;
      }
      if (self) self->model->setRows(list->services);
    });
  });
}

void ServicesWindow::onControl(const std::string& action) {
  // The row is -1 when nothing is selected. There is no sorting proxy in between, so a table row
  // is directly an index into rows().
  const int row = table->currentIndex().row();
  if (row < 0 || row >= static_cast<int>(model->rows().size())) return;
  // Taken from the row data, not from the cell: the cell shows the name with control characters
  // made visible, which may differ from the name the agent knows.
  const std::string name = model->rows()[static_cast<std::size_t>(row)].name;
  const AppContext& a = app;
  QPointer<ServicesWindow> self(this);
  a.go([&a, self, m = machine, name, action] {
    auto [cctx, ccancel] = requestContext(a, a.timings.serviceControlTimeout);
    auto done = a.session->ServiceControl(cctx, m.peer_pubkey, name, action);
    ccancel();
    // Recorded on the task before anything is posted, so success and failure are both logged even
    // when the window is gone. The detail reads like "restart spooler".
    a.record(activity::action::kService, m, action + " " + name, done.ok() ? "ok" : done.error().Text());
    a.post([&a, self, done = std::move(done), action] {
      if (!done.ok()) {
        a.errorBox("Service " + action, done.error());
        return;
      }
      if (self) self->onSearch();
    });
  });
}

}  // namespace tindrell::app
