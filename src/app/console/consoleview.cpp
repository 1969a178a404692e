#include "app/console/consoleview.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/outputbox.hpp"
#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"
#include "appmodel/console/fanout.hpp"
#include "appmodel/rows.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

ConsoleView::ConsoleView(const AppContext& app_, Selected selected_, Shown shown_, QWidget* parent)
    : QWidget(parent),
      app(app_),
      selected(std::move(selected_)),
      shown(std::move(shown_)),
      batcher(app_.ctx, app_.go, [this](std::string text) {
        app.post([this, text = std::move(text)] { output->appendOutput(text); });
      }) {
  setObjectName("console");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* command = new QHBoxLayout;
  command->setContentsMargins(0, 0, 0, 0);
  runEdit = new QLineEdit;
  runEdit->setObjectName("runEdit");
  runEdit->setPlaceholderText(q(kRunPlaceholder));
  runEdit->installEventFilter(this);
  runBtn = new QPushButton("Run");
  runBtn->setObjectName("runBtn");
  allChk = new QCheckBox(q(kRunAllLabel));
  allChk->setObjectName("runAllChk");
  allChk->setToolTip(q(kRunAllTip));
  command->addWidget(runEdit, 1);
  command->addWidget(allChk);
  command->addWidget(runBtn);
  v->addLayout(command);
  output = new OutputBox("output");
  v->addWidget(output, 1);

  QObject::connect(runBtn, &QPushButton::clicked, this, [this] { onButton(); });
  // With every shown machine chosen, the selected machine's gate no longer
  // decides; each machine's own gate does.
  QObject::connect(allChk, &QCheckBox::toggled, this, [this] { setRunning(runCancel.has_value()); });
  QObject::connect(runEdit, &QLineEdit::returnPressed, this, [this] { onEnter(); });
}

ConsoleView::~ConsoleView() = default;

void ConsoleView::appendOutput(const std::string& text) { batcher.write(toCRLF(text)); }

void ConsoleView::setCommandsAllowed(const std::string& whyNot) {
  commandsWhyNot = whyNot;
  applyRunGate(runCancel.has_value());
}

void ConsoleView::applyRunGate(bool running) {
  const bool on = running || commandsWhyNot.empty() || allChk->isChecked();
  runBtn->setEnabled(on);
  runBtn->setToolTip(on ? QString() : q(commandsWhyNot));
}

bool ConsoleView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == runEdit && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      auto shown = key == Qt::Key_Up ? history.up() : history.down();
      if (shown) runEdit->setText(q(*shown));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ConsoleView::onButton() {
  if (runCancel) {
    onStopRun();
  } else {
    onRun();
  }
}

void ConsoleView::onEnter() {
  // Enter while a command runs is ignored (the button stops it), and a
  // machine that takes no commands is refused as the disabled button is.
  if (runCancel) return;
  if (!commandsWhyNot.empty() && !allChk->isChecked()) {
    app.status("This machine does not accept commands from here.");
    return;
  }
  onRun();
}

void ConsoleView::onRun() {
  if (allChk->isChecked()) {
    const std::string command(proto::TrimSpace(runEdit->text().toStdString()));
    if (!command.empty()) onRunAll(command);
    return;
  }
  auto r = selected();
  if (!r) return;
  const std::string command(proto::TrimSpace(runEdit->text().toStdString()));
  if (command.empty()) return;
  auto [runCtx, stop] = beginRun(command);
  const AppContext& a = app;
  a.go([this, &a, runCtx = runCtx, stop = stop, machine = *r, command] {
    const std::string& pk = machine.peer_pubkey;
    const auto started = std::chrono::steady_clock::now();
    auto [tctx, tcancel] = base::WithTimeout(runCtx, std::chrono::duration_cast<base::Duration>(a.timings.runTimeout));
    auto writer = std::make_shared<syncWriter>([this](std::string text) { batcher.write(text); });
    client::RunOptions opts;
    opts.Command = command;
    opts.Timeout = std::chrono::duration_cast<client::Duration>(a.timings.runTimeout);
    opts.Stdout = [writer](std::string_view b) { writer->Write(b); };
    opts.Stderr = opts.Stdout;
    auto outcome = a.session->Run(tctx, pk, opts);
    tcancel();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    a.record(activity::action::kRun, machine, command,
             !outcome.err ? "exit " + std::to_string(outcome.result.exit_code)
             : runCtx.Done() ? "stopped"
                             : outcome.err.Text(),
             took);
    // Whichever run ends resets the button; a newer run keeps its own cancel.
    a.post([this] {
      runCancel.reset();
      setRunning(false);
    });
    if (!outcome.err) {
      appendOutput(exitLine(static_cast<int>(outcome.result.exit_code)));
    } else if (runCtx.Done()) {
      appendOutput(std::string(kStoppedLine));
    } else {
      appendOutput(errorLine(shownError(outcome.err)));
    }
    stop();
  });
}

void ConsoleView::onRunAll(const std::string& command) {
  std::vector<state::PeerRecord> machines;
  std::size_t leftOut = 0;
  for (auto& m : shown()) {
    if (gatesFor(m).commands) {
      machines.push_back(std::move(m));
    } else {
      ++leftOut;
    }
  }
  if (machines.empty()) {
    app.status(std::string(kRunAllNone));
    return;
  }
  QMessageBox ask(QMessageBox::Question, q(kRunAllTitle), q(runAllQuestion(command, machines.size(), leftOut)),
                  QMessageBox::Yes | QMessageBox::No, this);
  ask.setTextFormat(Qt::PlainText);
  ask.setDefaultButton(QMessageBox::No);
  if (ask.exec() != QMessageBox::Yes) return;
  auto [runCtx, stop] = beginRun(command);
  const AppContext& a = app;
  a.go([this, &a, runCtx = runCtx, stop = stop, machines = std::move(machines), command] {
    std::vector<client::FanoutTarget> targets;
    for (const auto& m : machines) targets.push_back({m.peer_pubkey, m.name});
    auto collected = std::make_shared<fanoutCollector>(targets.size());
    client::FanoutOptions fo;
    fo.Run.Command = command;
    fo.Limit = std::chrono::duration_cast<client::Duration>(a.timings.runTimeout);
    fo.Output = [collected](std::size_t i, bool, std::string_view data) { collected->add(i, data); };
    fo.Done = [&, collected](std::size_t i, const client::FanoutResult& r) {
      const std::string result = fanoutResultText(r, runCtx.Done());
      if (r.started) {
        a.record(activity::action::kRun, machines[i], command, result.rfind("error: ", 0) == 0 ? result.substr(7) : result,
                 std::chrono::duration_cast<std::chrono::milliseconds>(r.took));
      }
      appendOutput(collected->finish(i, machines[i].name, result));
    };
    const auto results = client::RunOnMany(*a.session, runCtx, targets, fo);
    std::vector<std::string> names, texts;
    std::vector<client::Duration> took;
    for (std::size_t i = 0; i < results.size(); ++i) {
      names.push_back(machines[i].name);
      texts.push_back(fanoutResultText(results[i], runCtx.Done()));
      took.push_back(results[i].took);
    }
    appendOutput(fanoutSummary(names, texts, took));
    a.post([this] {
      runCancel.reset();
      setRunning(false);
    });
    stop();
  });
}

std::pair<base::Context, base::CancelFunc> ConsoleView::beginRun(const std::string& command) {
  history.add(command);
  runEdit->clear();
  appendOutput(commandEcho(command));
  auto [runCtx, stop] = base::WithCancel(app.ctx);
  runCancel = stop;
  setRunning(true);
  return {runCtx, stop};
}

void ConsoleView::onStopRun() {
  if (!runCancel) return;
  appendOutput(std::string(kStoppingLine));
  (*runCancel)();
}

void ConsoleView::setRunning(bool running) {
  runBtn->setText(running ? "Stop" : "Run");
  applyRunGate(running);
}

}  // namespace tindrell::app
