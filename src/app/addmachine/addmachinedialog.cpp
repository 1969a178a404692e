/*
 * Runs one pairing behind a modal dialog that shows the code to type on the other machine. start()
 * launches two background tasks, a countdown and the pairing itself, which share the context in
 * pairRun; stop() cancels it. The tasks reach the widgets only through callbacks given to
 * app.post, which first check that the dialog still exists. A machine that was added closes the
 * dialog, while another outcome with a text for it stays in the status label.
 */
#include "app/addmachine/addmachinedialog.hpp"

#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "appmodel/addmachine/addmachine.hpp"
#include "base/channel.hpp"
#include "enroll/enroller.hpp"
#include "enroll/pair.hpp"

namespace tindrell::app {

// What the background tasks share with the dialog; it outlives the dialog
// when a task is still on its way out.
struct AddMachineDialog::pairRun {
  base::Context ctx;
  base::CancelFunc cancel;
};

namespace {

QHBoxLayout* row() {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  return h;
}

// The comparison question, asked on the user-interface thread for the run's
// thread. A run that ended meanwhile gets "no" without a question.
base::Result<bool> askCompare(const AppContext& a, const base::Context& ctx, const proto::PairHello& hello,
                              const std::string& sas) {
  // Shared because Recv() below can give up on cancellation while the question is still queued or
  // on screen. The late answer then goes into the channel's one slot with nobody waiting for it.
  auto answer = std::make_shared<base::Channel<bool>>(1);
  a.post([&a, ctx, answer, text = compareQuestion(hello.hostname, sas)] {
    if (ctx.Done()) {
      answer->TrySend(false);
      return;
    }
    QMessageBox box(QMessageBox::Question, q(kCompareTitle), q(text), QMessageBox::Yes | QMessageBox::No, a.owner);
    box.setObjectName("compareBox");
    box.setTextFormat(Qt::PlainText);
    // Closing the box without choosing Yes counts as "no".
    answer->TrySend(box.exec() == QMessageBox::Yes);
  });
  auto yes = answer->Recv(ctx);
  if (!yes.ok()) return ctx.Err();
  return *yes;
}

}  // namespace

// The dialog lives on this stack frame and exec() blocks until it closes. However it ends, the
// tasks are then cancelled but not waited for, so they must not rely on the dialog itself.
void AddMachineDialog::run(const AppContext& app, const std::string& clientName, AddMachineHooks hooks,
                           QWidget* owner) {
  auto enroller = enroll::ClientEnroller::NewClientEnroller(app.session->PublicKey(), clientName,
                                                            app.timings.codeLifetime);
  if (!enroller.ok()) {
    app.errorBox(std::string(kPairErrorTitle), enroller.error());
    return;
  }
  AddMachineDialog d(app, *enroller, std::move(hooks), owner);
  d.start();
  d.exec();
  d.stop();
}

AddMachineDialog::AddMachineDialog(const AppContext& app_, std::shared_ptr<enroll::ClientEnroller> enroller_,
                                   AddMachineHooks hooks_, QWidget* owner)
    : QDialog(owner), app(app_), enroller(std::move(enroller_)), hooks(std::move(hooks_)) {
  setObjectName("addMachineDialog");
  setModal(true);
  setWindowTitle(q(kAddMachineTitle));
  setMinimumSize(560, 300);
  auto* v = new QVBoxLayout(this);

  v->addWidget(new QLabel(q(kAddStep1)));
  auto* download = row();
  auto* downloadBtn = new QPushButton(q(kDownloadButton));
  downloadBtn->setObjectName("downloadBtn");
  download->addWidget(downloadBtn);
  download->addWidget(new QLabel(q(kDownloadNote)));
  download->addStretch(1);
  v->addLayout(download);

  v->addWidget(new QLabel(q(kAddStep2)));
  auto* codeRow = row();
  codeEdit = new QLineEdit(q(enroller->Code().String()));
  codeEdit->setObjectName("codeEdit");
  codeEdit->setReadOnly(true);
  QFont mono("Consolas", 16);
  mono.setStyleHint(QFont::Monospace);
  codeEdit->setFont(mono);
  // Wide enough for the whole code at 16 points, with room for the frame.
  codeEdit->setMinimumWidth(codeEdit->fontMetrics().horizontalAdvance(codeEdit->text()) + 24);
  auto* copyBtn = new QPushButton("Copy");
  copyBtn->setObjectName("copyCodeBtn");
  codeRow->addWidget(codeEdit);
  codeRow->addWidget(copyBtn);
  codeRow->addStretch(1);
  v->addLayout(codeRow);

  statusLbl = new QLabel(q(kWaitingText));
  statusLbl->setObjectName("addStatus");
  // Failure texts carry what relays and machines said: never markup.
  statusLbl->setTextFormat(Qt::PlainText);
  statusLbl->setWordWrap(true);
  v->addWidget(statusLbl);
  v->addStretch(1);

  auto* bottom = row();
  auto* cancelBtn = new QPushButton("Cancel");
  cancelBtn->setObjectName("cancelBtn");
  bottom->addStretch(1);
  bottom->addWidget(cancelBtn);
  v->addLayout(bottom);

  for (auto* b : {downloadBtn, copyBtn, cancelBtn}) b->setAutoDefault(false);
  QObject::connect(downloadBtn, &QPushButton::clicked, this, [this] {
    if (hooks.openPage) hooks.openPage(std::string(kDownloadPage));
  });
  QObject::connect(copyBtn, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(codeEdit->text());
    app.status(std::string(kCodeCopiedText));
  });
  // Only closes the dialog: exec() returns in run(), which then cancels the tasks.
  QObject::connect(cancelBtn, &QPushButton::clicked, this, [this] { reject(); });
}

AddMachineDialog::~AddMachineDialog() { stop(); }

// Runs twice in the normal course, from run() and from the destructor. state is null until start()
// has been called.
void AddMachineDialog::stop() {
  if (state) state->cancel();
}

void AddMachineDialog::start() {
  state = std::make_shared<pairRun>();
  std::tie(state->ctx, state->cancel) = base::WithCancel(app.ctx);
  // A zero or negative setting selects the default, kCodeShownValid.
  const auto shown = app.timings.codeShownValid > std::chrono::nanoseconds::zero()
                         ? app.timings.codeShownValid
                         : std::chrono::nanoseconds(kCodeShownValid);
  const auto deadline = std::chrono::steady_clock::now() + shown;
  // The tasks capture this reference and not the dialog's this, so the AppContext has to outlive
  // them.
  const AppContext& a = app;
  // Turns null when the dialog is destroyed. It is tested inside the posted callbacks, not on the
  // tasks' own threads.
  QPointer<AddMachineDialog> self(this);

  a.go([&a, self, st = state, deadline] {
    // An uncancelled sleep returns no error and the loop goes on; cancelling ends it. The first
    // tick comes after about a second, and the waiting text stands until then.
    while (!base::Sleep(st->ctx, std::chrono::seconds(1))) {
      a.post([self, deadline] {
        if (self) self->tick(deadline);
      });
    }
  });

  // The enroller and the machineAdded hook are copied into the task, since both may be needed
  // after the dialog is gone.
  a.go([&a, self, st = state, enroller = enroller, added = hooks.machineAdded] {
    enroll::PairOptions opts;
    opts.Confirm = [&a, ctx = st->ctx](const proto::PairHello& hello, const std::string& sas) {
      return askCompare(a, ctx, hello, sas);
    };
    opts.BeaconEvery = std::chrono::duration_cast<client::Duration>(a.timings.beaconEvery);
    enroll::PairOutcome out = enroll::Pair(*a.session, st->ctx, enroller, opts);
    const bool stored = out.result.Peer.has_value();
    // Recorded from the task itself, so a pairing that succeeded is logged even when the dialog
    // has already closed.
    if (stored && out.result.Accepted && !out.err) a.record(activity::action::kPair, *out.result.Peer, "", "ok");
    pairOutcomeText shown = pairOutcome(out.err, st->ctx.Done(), out.result.Accepted && stored,
                                        stored ? out.result.Peer->name : std::string());
    a.post([&a, self, added, shown = std::move(shown)] {
      // Comes before the check of self: the hook and the console line are due for an added machine
      // whether or not the dialog is still open.
      if (shown.end == pairEnd::added) {
        if (added) added();
        a.appendOutput(shown.console);
      }
      a.status(shown.status);
      if (!self) return;
      if (shown.end == pairEnd::added) {
        self->accept();
      } else if (!shown.dialog.empty()) {
        // Keeps the next tick from writing the countdown over this text.
        self->outcomeShown = true;
        self->statusLbl->setText(q(shown.dialog));
      }
    });
  });
}

// Once an outcome is shown, ticks with time left change nothing. The first tick past the deadline
// writes the expiry text, even over an outcome, and later ticks return at expiredShown, so an
// outcome that arrives after expiry stays.
void AddMachineDialog::tick(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  const std::string text = countdownText(left);
  // Expiry is recognised by the text alone, so countdownText() must return exactly
  // kCodeExpiredText once the time is up.
  const bool expired = text == kCodeExpiredText;
  if (outcomeShown && !expired) return;
  if (expired) {
    if (expiredShown) return;
    expiredShown = true;
  }
  statusLbl->setText(q(text));
}

}  // namespace tindrell::app
