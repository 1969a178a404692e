#include "app/console/consoleview.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/outputbox.hpp"
#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

ConsoleView::ConsoleView(const AppContext& app_, Selected selected_, QWidget* parent)
    : QWidget(parent),
      app(app_),
      selected(std::move(selected_)),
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
  command->addWidget(runEdit, 1);
  command->addWidget(runBtn);
  v->addLayout(command);
  output = new OutputBox("output");
  v->addWidget(output, 1);

  QObject::connect(runBtn, &QPushButton::clicked, this, [this] { onButton(); });
  QObject::connect(runEdit, &QLineEdit::returnPressed, this, [this] { onEnter(); });
}

ConsoleView::~ConsoleView() = default;

void ConsoleView::appendOutput(const std::string& text) { batcher.write(toCRLF(text)); }

void ConsoleView::setCommandsAllowed(bool on) {
  commandsAllowed = on;
  runBtn->setEnabled(on || runCancel.has_value());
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
  if (!commandsAllowed) {
    app.status("This machine does not accept commands from here.");
    return;
  }
  onRun();
}

void ConsoleView::onRun() {
  auto r = selected();
  if (!r) return;
  const std::string command(proto::TrimSpace(runEdit->text().toStdString()));
  if (command.empty()) return;
  history.add(command);
  runEdit->clear();
  appendOutput(commandEcho(command));

  auto [runCtx, stop] = base::WithCancel(app.ctx);
  runCancel = stop;
  setRunning(true);
  const AppContext& a = app;
  a.go([this, &a, runCtx = runCtx, stop = stop, pk = r->peer_pubkey, command] {
    auto [tctx, tcancel] = base::WithTimeout(runCtx, std::chrono::duration_cast<base::Duration>(a.timings.runTimeout));
    auto writer = std::make_shared<syncWriter>([this](std::string text) { batcher.write(text); });
    client::RunOptions opts;
    opts.Command = command;
    opts.Timeout = std::chrono::duration_cast<client::Duration>(a.timings.runTimeout);
    opts.Stdout = [writer](std::string_view b) { writer->Write(b); };
    opts.Stderr = opts.Stdout;
    auto outcome = a.session->Run(tctx, pk, opts);
    tcancel();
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

void ConsoleView::onStopRun() {
  if (!runCancel) return;
  appendOutput(std::string(kStoppingLine));
  (*runCancel)();
}

void ConsoleView::setRunning(bool running) {
  runBtn->setText(running ? "Stop" : "Run");
  runBtn->setEnabled(running || commandsAllowed);
}

}  // namespace tindrell::app
