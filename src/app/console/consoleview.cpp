#include "app/console/consoleview.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

ConsoleView::ConsoleView(const AppContext& app_, Selected selected_, QWidget* parent)
    : QWidget(parent),
      app(app_),
      selected(std::move(selected_)),
      batcher(app_.ctx, app_.go, [this](std::string text) {
        app.post([this, text = std::move(text)] { appendTrimmed(text); });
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
  output = new QPlainTextEdit;
  output->setObjectName("output");
  output->setReadOnly(true);
  output->setLineWrapMode(QPlainTextEdit::NoWrap);
  output->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  output->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Without undo the box keeps no second copy of what it trims away.
  output->setUndoRedoEnabled(false);
  QFont mono("Monospace");
  mono.setStyleHint(QFont::TypeWriter);
  output->setFont(mono);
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

void ConsoleView::appendTrimmed(const std::string& text) {
  const QString add = boxText(text);
  QTextDocument* doc = output->document();
  QScrollBar* bar = output->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  // characterCount() counts the final paragraph separator too.
  const std::int64_t have = doc->characterCount() - 1;
  const std::int64_t cut = trimCount(have, static_cast<std::int64_t>(text.size()));
  if (cut >= have && have > 0) {
    // Everything goes: replacing the document is far cheaper than deleting a
    // megabyte through a cursor and then laying out what is appended.
    output->setPlainText(add);
  } else {
    QTextCursor c(doc);
    if (cut > 0) {
      c.setPosition(0);
      c.setPosition(static_cast<int>(cut), QTextCursor::KeepAnchor);
      c.removeSelectedText();
    }
    c.movePosition(QTextCursor::End);
    c.insertText(add);
  }
  if (atEnd) bar->setValue(bar->maximum());
}

}  // namespace tindrell::app
