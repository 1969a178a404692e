#include "app/files/fileswindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <optional>

#include "app/files/filetext.hpp"
#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"
#include "appmodel/files/files.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

FilesWindow::FilesWindow(const AppContext& app_, state::PeerRecord machine_, QWidget* owner)
    : QDialog(owner), app(app_), machine(std::move(machine_)) {
  setObjectName("filesWindow");
  setModal(true);
  setWindowTitle(q("Files — " + proto::VisibleText(machine.name)));
  setMinimumSize(640, 460);
  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  pathEdit = new QLineEdit;
  pathEdit->setObjectName("pathEdit");
  pathEdit->setPlaceholderText(q(pathPlaceholder()));
  auto* openBtn = new QPushButton("Open");
  openBtn->setObjectName("openBtn");
  saveBtn = new QPushButton("Save");
  saveBtn->setObjectName("saveBtn");
  // Save writes what was read back where it was read from: nothing yet.
  saveBtn->setEnabled(false);
  top->addWidget(pathEdit, 1);
  top->addWidget(openBtn);
  top->addWidget(saveBtn);
  v->addLayout(top);
  text = new QPlainTextEdit;
  text->setObjectName("fileText");
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  v->addWidget(text, 1);
  auto* bottom = new QHBoxLayout;
  statusLbl = new QLabel(q(kFilesHint));
  statusLbl->setObjectName("filesStatus");
  statusLbl->setTextFormat(Qt::PlainText);
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("closeBtn");
  bottom->addWidget(statusLbl);
  bottom->addStretch(1);
  bottom->addWidget(closeBtn);
  v->addLayout(bottom);

  // Enter in the path box opens; it must not press a default button.
  openBtn->setAutoDefault(false);
  saveBtn->setAutoDefault(false);
  closeBtn->setAutoDefault(false);
  QObject::connect(openBtn, &QPushButton::clicked, this, [this] { onOpen(); });
  QObject::connect(pathEdit, &QLineEdit::returnPressed, this, [this] { onOpen(); });
  QObject::connect(saveBtn, &QPushButton::clicked, this, [this] { onSave(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  auto* saveKey = new QShortcut(QKeySequence::Save, this);
  QObject::connect(saveKey, &QShortcut::activated, this, [this] {
    if (saveBtn->isEnabled()) onSave();
  });
}

// Esc, "Close" and the close box all come here.
void FilesWindow::reject() {
  if (text->document()->isModified()) {
    QMessageBox ask(QMessageBox::Warning, q(kDiscardTitle), q(discardQuestion(readPath)),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setTextFormat(Qt::PlainText);
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes) return;
  }
  QDialog::reject();
}

void FilesWindow::onOpen() {
  const std::string path(proto::TrimSpace(pathEdit->text().toStdString()));
  if (path.empty()) return;
  const AppContext& a = app;
  QPointer<FilesWindow> self(this);
  a.go([&a, self, pk = machine.peer_pubkey, path] {
    auto [rctx, rcancel] = requestContext(a, a.timings.filesTimeout);
    auto stat = a.session->FsStat(rctx, pk, path);
    auto read = a.session->ReadFile(rctx, pk, path, 0, 0);
    rcancel();
    a.post([&a, self, path, stat = std::move(stat), read = std::move(read)] {
      if (!read.ok()) {
        // The text still shown is not the file now named in the path box.
        if (self) {
          self->readPath.clear();
          self->saveBtn->setEnabled(false);
        }
        a.errorBox("Read", read.error());
        return;
      }
      if (!self) return;
      self->readPath = path;
      setFileText(self->text, boxText(toCRLF(std::string_view(reinterpret_cast<const char*>(read->data.data()), read->data.size()))));
      std::optional<proto::FsStatOK> st;
      if (stat.ok()) st = *stat;
      self->statusLbl->setText(q(fileStatusText(*read, st)));
      self->saveBtn->setEnabled(!read->truncated);
    });
  });
}

void FilesWindow::onSave() {
  const std::string path = readPath;
  if (path.empty()) return;
  QMessageBox ask(QMessageBox::Warning, "Save file", q(saveQuestion(path, proto::VisibleText(machine.name))),
                  QMessageBox::Yes | QMessageBox::No, this);
  ask.setTextFormat(Qt::PlainText);
  if (ask.exec() != QMessageBox::Yes) return;
  const QString saving = fileText(text->document());
  const std::string data = fileSaveData(saving.toStdString());
  const AppContext& a = app;
  QPointer<FilesWindow> self(this);
  a.go([&a, self, m = machine, path, data, saving] {
    auto [wctx, wcancel] = requestContext(a, a.timings.filesTimeout);
    auto wrote = a.session->FsWrite(wctx, m.peer_pubkey, path, base::Bytes(data.begin(), data.end()), "", true, false);
    wcancel();
    // The path and the size, never the contents.
    a.record(activity::action::kFileWrite, m, path,
             wrote.ok() ? "wrote " + std::to_string(wrote->bytes_written) + " bytes" : wrote.error().Text());
    a.post([&a, self, saving, wrote = std::move(wrote)] {
      if (!wrote.ok()) {
        a.errorBox("Save", wrote.error());
        return;
      }
      if (!self) return;
      self->statusLbl->setText(q("wrote " + std::to_string(wrote->bytes_written) + " bytes"));
      // Edits made while the write was on its way are still unsaved.
      if (fileText(self->text->document()) == saving) self->text->document()->setModified(false);
    });
  });
}

}  // namespace tindrell::app
