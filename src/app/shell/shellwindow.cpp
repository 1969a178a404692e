#include "app/shell/shellwindow.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/outputbox.hpp"
#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"
#include "appmodel/shell/inputqueue.hpp"
#include "proto/unicode.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::app {

namespace {

// A writer that hands every chunk to a function and reports it written.
class funcWriter final : public mux::Writer {
 public:
  explicit funcWriter(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  // The view passed on covers the caller's buffer and is good only during this call, so the
  // function must copy what it keeps.
  mux::IoResult Write(const base::Context&, const std::uint8_t* p, std::size_t n) override {
    fn_(std::string_view(reinterpret_cast<const char*>(p), n));
    return {n, {}};
  }

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace

ShellWindow::ShellWindow(const AppContext& app_, state::PeerRecord machine_, QWidget* owner)
    : QDialog(owner), app(app_), machine(std::move(machine_)), input(std::make_shared<shellInput>()) {
  std::tie(ctx, cancel) = base::WithCancel(app.ctx);
  setObjectName("shellWindow");
  setModal(true);
  setWindowTitle(q("Shell — " + proto::VisibleText(machine.name)));
  setMinimumSize(720, 460);
  auto* v = new QVBoxLayout(this);
  output = new OutputBox("shellOutput");
  v->addWidget(output, 1);
  auto* line = new QHBoxLayout;
  inputEdit = new QLineEdit;
  inputEdit->setObjectName("shellInput");
  inputEdit->setPlaceholderText("Type a command, then Enter or Send…");
  auto* sendBtn = new QPushButton("Send");
  sendBtn->setObjectName("shellSendBtn");
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("closeBtn");
  // Enter in the input line sends; it must not press a default button.
  sendBtn->setAutoDefault(false);
  closeBtn->setAutoDefault(false);
  line->addWidget(inputEdit, 1);
  line->addWidget(sendBtn);
  line->addWidget(closeBtn);
  v->addLayout(line);
  QObject::connect(sendBtn, &QPushButton::clicked, this, [this] { onSend(); });
  QObject::connect(inputEdit, &QLineEdit::returnPressed, this, [this] { onSend(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  // The operator types at once; the output box would otherwise take the
  // first keys.
  inputEdit->setFocus();
}

// Repeats what exec() does at its end, which covers a window destroyed without exec() having
// returned.
ShellWindow::~ShellWindow() {
  cancel();
  input->close();
}

int ShellWindow::exec() {
  startStream();
  const int r = QDialog::exec();
  // The stream ends with the context; output still on its way is dropped.
  cancel();
  input->close();
  return r;
}

// An empty line is sent as well, since a bare Enter means something to a shell.
void ShellWindow::onSend() {
  const std::string typed = inputEdit->text().toStdString();
  inputEdit->clear();
  (void)input->write(shellLine(typed));
}

void ShellWindow::startStream() {
  QPointer<ShellWindow> self(this);
  const AppContext& a = app;
  auto append = [&a, self](std::string text) {
    a.post([self, text = std::move(text)] {
      if (self) self->output->appendOutput(text);
    });
  };
  // Also disables the input line, because nothing reads the queue once the stream is over.
  auto ended = [&a, self](std::string text) {
    a.post([self, text = std::move(text)] {
      if (!self) return;
      self->output->appendOutput(text);
      self->inputEdit->setEnabled(false);
    });
  };
  a.go([&a, ctx = ctx, in = input, pk = machine.peer_pubkey, append, ended] {
    auto t = a.tunnels->ensureTunnel(pk);
    if (!t.ok()) {
      ended("connect failed: " + shownError(t.error()) + "\r\n");
      return;
    }
    // One parser serves the whole stream, since an escape sequence can be split between two
    // chunks, such as "ESC[3" and then "1m".
    auto filter = std::make_shared<ansiParser>();
    funcWriter out([&](std::string_view chunk) { append(toCRLF(filter->Feed(chunk))); });
    base::Error err = (*t)->session()->ShellIO(ctx, in, out);
    // An error after cancellation is just the window closing. Only a real failure evicts the
    // tunnel; otherwise it stays for other users.
    const bool failed = err && !ctx.Done();
    if (failed) a.tunnels->evictTunnel(*t);
    ended(failed ? "\r\n[shell ended: " + shownError(err) + "]\r\n" : std::string("\r\n[shell closed]\r\n"));
  });
}

}  // namespace tindrell::app
