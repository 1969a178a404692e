#include "app/approvals/approvalswindow.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/approvals/approvalmodel.hpp"
#include "app/approvals/approvals.hpp"
#include "app/qtext.hpp"
#include "app/rowtable.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "client/session.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

namespace {

QLabel* plainLabel(std::string_view text, const char* name) {
  auto* l = new QLabel(q(text));
  l->setObjectName(name);
  // What a machine says about itself is text, never markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

ApprovalsWindow::ApprovalsWindow(const AppContext& app_, Approvals& approvals_, QWidget* owner)
    : QDialog(owner), app(app_), approvals(approvals_) {
  setObjectName("approvalsWindow");
  setModal(true);
  setWindowTitle(q(kInboxTitle));
  setMinimumSize(620, 400);
  auto* v = new QVBoxLayout(this);
  v->addWidget(plainLabel(kInboxIntro, "inboxIntro"));
  auto* warn = plainLabel(kInboxNameWarning, "inboxNameWarning");
  warn->setStyleSheet("color: rgb(176, 80, 0);");
  v->addWidget(warn);
  floodLbl = plainLabel("", "floodLbl");
  floodLbl->setStyleSheet("color: rgb(176, 0, 0); font-weight: bold;");
  floodLbl->hide();
  v->addWidget(floodLbl);

  model = new approvalModel;
  table = rowTable("approvalsTable", model, {200, 220, 120});
  // Picking the row again inside refresh() fires this signal too. The flag holds it back, and
  // refresh() calls showCurrent() itself once everything is in place.
  QObject::connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
    if (!refreshing) showCurrent();
  });
  v->addWidget(table, 1);

  idLbl = plainLabel("ID:", "approvalId");
  QFont mono("Consolas");
  mono.setStyleHint(QFont::Monospace);
  idLbl->setFont(mono);
  idLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(idLbl);
  capsLbl = plainLabel("", "approvalCaps");
  v->addWidget(capsLbl);
  statusLbl = plainLabel(kInboxEmpty, "approvalStatus");
  v->addWidget(statusLbl);

  auto* buttons = new QHBoxLayout;
  addBtn = new QPushButton("Add");
  refuseBtn = new QPushButton("Refuse");
  refuseAllBtn = new QPushButton("Refuse all");
  auto* closeBtn = new QPushButton("Close");
  addBtn->setObjectName("approveBtn");
  refuseBtn->setObjectName("refuseBtn");
  refuseAllBtn->setObjectName("refuseAllBtn");
  closeBtn->setObjectName("closeBtn");
  // Push buttons in a dialog are auto-default, so Enter could press one of them, such as Add,
  // without the operator meaning it.
  for (auto* b : {addBtn, refuseBtn, refuseAllBtn, closeBtn}) b->setAutoDefault(false);
  buttons->addWidget(addBtn);
  buttons->addWidget(refuseBtn);
  buttons->addWidget(refuseAllBtn);
  buttons->addStretch(1);
  buttons->addWidget(closeBtn);
  v->addLayout(buttons);
  QObject::connect(addBtn, &QPushButton::clicked, this, [this] { onAdd(); });
  QObject::connect(refuseBtn, &QPushButton::clicked, this, [this] { onRefuse(); });
  QObject::connect(refuseAllBtn, &QPushButton::clicked, this, [this] { onRefuseAll(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
}

void ApprovalsWindow::refresh() {
  // The machine the operator had picked stays picked while it waits.
  std::string keep;
  // Kept as a key, not as a pointer or row number: setRows() replaces the rows that current()
  // points into, and the machine may sit in another row afterwards.
  if (const auto* a = current()) keep = approvalKey(a->DevicePK());
  refreshing = true;
  model->setRows(approvals.queue(), base::SystemNow());
  const auto& rows = model->rows();
  // If the picked machine was in row 2 and the one in row 0 has left, its key is found in row 1
  // and picked again. If the machine itself has left, no row is picked here.
  for (std::size_t i = 0; i < rows.size() && !keep.empty(); ++i) {
    if (approvalKey(rows[i].DevicePK()) == keep) {
      table->setCurrentIndex(model->index(static_cast<int>(i), 0));
      break;
    }
  }
  refreshing = false;
  // With rows left, any other text stays, such as the result of the last answer.
  if (rows.empty()) {
    statusLbl->setText(q(kInboxEmpty));
  } else if (statusLbl->text() == q(kInboxEmpty)) {
    // The empty-list text must not sit under a list that has rows.
    statusLbl->clear();
  }
  // This also turns the buttons back on after answer() switched them off. Refuse all needs at
  // least two rows; for a single one Refuse does the same.
  addBtn->setEnabled(!rows.empty());
  refuseBtn->setEnabled(!rows.empty());
  refuseAllBtn->setEnabled(rows.size() >= 2);
  const std::string flood = floodWarning(approvals.forgotten());
  floodLbl->setText(q(flood));
  floodLbl->setVisible(!flood.empty());
  showCurrent();
}

const enroll::PendingApproval* ApprovalsWindow::current() const {
  const int row = table->currentIndex().row();
  const auto& rows = model->rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
  return &rows[static_cast<std::size_t>(row)];
}

void ApprovalsWindow::showCurrent() {
  const auto* a = current();
  if (!a) {
    idLbl->setText("ID:");
    capsLbl->clear();
    return;
  }
  idLbl->setText(q("ID: " + proto::VisibleText(approvalShortID(a->DevicePK()))));
  idLbl->setToolTip(q(proto::VisibleText(a->DevicePK())));
  capsLbl->setText(q("Can do: " + proto::VisibleText(approvalCaps(a->Hello.caps))));
}

void ApprovalsWindow::onAdd() {
  const auto* a = current();
  if (!a) {
    statusLbl->setText(q(kPickFirst));
    return;
  }
  const enroll::PendingApproval picked = *a;
  QMessageBox ask(QMessageBox::Warning, q(kAddTitle), q(addQuestion(picked)), QMessageBox::Yes | QMessageBox::No,
                  this);
  ask.setTextFormat(Qt::PlainText);
  if (ask.exec() != QMessageBox::Yes) return;
  answer(true, {picked});
}

void ApprovalsWindow::onRefuse() {
  const auto* a = current();
  if (!a) {
    statusLbl->setText(q(kPickFirst));
    return;
  }
  // The record is copied into the list before any event can run, so the pointer is still good
  // here.
  answer(false, {*a});
}

void ApprovalsWindow::onRefuseAll() {
  QMessageBox ask(QMessageBox::Warning, q(kRefuseAllTitle), q(kRefuseAllText), QMessageBox::Yes | QMessageBox::No,
                  this);
  ask.setTextFormat(Qt::PlainText);
  if (ask.exec() != QMessageBox::Yes) return;
  // Read after the question was confirmed, so machines that arrived while the box was open are
  // included.
  answer(false, approvals.queue());
}

void ApprovalsWindow::answer(bool approve, std::vector<enroll::PendingApproval> machines) {
  const std::string name = approvals.clientName();
  statusLbl->setText(q(kSendingAnswer));
  addBtn->setEnabled(false);
  refuseBtn->setEnabled(false);
  refuseAllBtn->setEnabled(false);
  const AppContext& a = app;
  Approvals* inbox = &approvals;  // lives as long as the main window, which outlives every task
  QPointer<ApprovalsWindow> self(this);
  for (auto& m : machines) {
    a.go([&a, inbox, self, approve, name, m = std::move(m)] {
      auto [actx, acancel] = requestContext(a, a.timings.approvalTimeout);
      base::Error err;
      std::string shown = m.Hello.hostname;
      if (approve) {
        enroll::ApproveOutcome out = enroll::ApproveApproval(*a.session, actx, name, m);
        err = out.err;
        if (!out.peer.name.empty()) shown = out.peer.name;
      } else {
        err = enroll::RejectApproval(*a.session, actx, name, m);
      }
      acancel();
      a.record({"", std::string(approve ? activity::action::kApprove : activity::action::kRefuse), m.DevicePK(), shown,
                "", err ? err.Text() : "ok", 0});
      a.post([inbox, self, approve, m, err, shown = proto::VisibleText(shown)] {
        std::string text;
        if (err) {
          text = std::string(kAnswerFailedPrefix) + shownError(err);
        } else {
          text = (approve ? "Added " : "Refused ") + shown + ".";
          if (base::Error kept = inbox->finish(approve, m)) {
            text += " It could not be remembered for the next start: " + shownError(kept);
          }
        }
        if (!self) return;
        // The refresh first: emptying the list would otherwise replace the
        // answer's text with the empty-list text.
        self->refresh();
        self->statusLbl->setText(q(text));
      });
    });
  }
}

}  // namespace tindrell::app
