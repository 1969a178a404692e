#include "app/portability/importdialog.hpp"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/portability/commands.hpp"
#include "app/qtext.hpp"
#include "appmodel/portability/portability.hpp"
#include "base/hex.hpp"
#include "state/backup.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

ImportDialog::ImportDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("importDialog");
  setWindowTitle(q(std::string(kImportTitle)));
  setMinimumWidth(520);
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(q(std::string(kImportPrompt))));
  text_ = new QPlainTextEdit;
  text_->setObjectName("importText");
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setMinimumHeight(120);
  // A pasted key is a secret: it is not kept for undo once the dialog goes.
  text_->setUndoRedoEnabled(false);
  v->addWidget(text_);

  auto* fileRow = new QHBoxLayout;
  auto* open = new QPushButton(q(std::string(kOpenFileButton)));
  open->setObjectName("importOpenFile");
  kind_ = new QLabel;
  kind_->setObjectName("importKind");
  fileRow->addWidget(open);
  fileRow->addWidget(kind_);
  fileRow->addStretch(1);
  v->addLayout(fileRow);

  auto* passRow = new QHBoxLayout;
  passLabel_ = new QLabel(q(std::string(kImportPassphrasePrompt)));
  passLabel_->setObjectName("importPassphraseLabel");
  pass_ = new QLineEdit;
  pass_->setObjectName("importPassphrase");
  pass_->setEchoMode(QLineEdit::Password);
  pass_->setContextMenuPolicy(Qt::NoContextMenu);
  // The passphrase row stays hidden, and Import below stays disabled, until classify() has seen
  // text that calls for them.
  passLabel_->hide();
  pass_->hide();
  passRow->addWidget(passLabel_);
  passRow->addWidget(pass_, 1);
  v->addLayout(passRow);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  import_ = new QPushButton(q(std::string(kImportButton)));
  import_->setObjectName("importOk");
  import_->setEnabled(false);
  import_->setDefault(true);
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("importCancel");
  buttons->addWidget(import_);
  buttons->addWidget(cancel);
  v->addLayout(buttons);

  connect(text_, &QPlainTextEdit::textChanged, this, [this] { classify(); });
  connect(open, &QPushButton::clicked, this, [this] { openFile(); });
  connect(import_, &QPushButton::clicked, this, [this] { onImport(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Clearing the text can still fire textChanged and so run classify(). That works because the child
// widgets it uses live until the base class destructor.
ImportDialog::~ImportDialog() {
  text_->clear();
  pass_->clear();
}

void ImportDialog::classify() {
  const importKind k = classifyImport(text_->toPlainText().toStdString());
  kind_->setText(q(importKindLabel(k)));
  // Hiding the field does not empty it: a passphrase typed before the text changed kind is still
  // returned by askImportOwnedBy.
  const bool needs = importKindNeedsPassphrase(k);
  passLabel_->setVisible(needs);
  pass_->setVisible(needs);
  import_->setEnabled(k != importKind::unknown);
}

void ImportDialog::openFile() {
  const QString path = backupFileHook ? backupFileHook(false, QString())
                                      : QFileDialog::getOpenFileName(this, q(std::string(kImportTitle)), QString(),
                                                                     q(std::string(kBackupFilter)));
  if (path.isEmpty()) return;
  auto data = state::ReadBackupFile(path.toStdString());
  if (!data) {
    QMessageBox box(QMessageBox::Critical, q(std::string(kImportTitle)),
                    q(proto::VisibleText(data.error().Text())), QMessageBox::Ok, this);
    box.exec();
    return;
  }
  text_->setPlainText(q(proto::TrimSpace(*data)));
  base::SecureZero(*data);
  classify();
}

void ImportDialog::onImport() {
  // Checked again on the click, so the dialog is accepted only with a recognised kind, whatever
  // state the button was in.
  if (classifyImport(text_->toPlainText().toStdString()) == importKind::unknown) {
    QMessageBox box(QMessageBox::Warning, q(std::string(kImportTitle)), q(std::string(kUnreadableImport)),
                    QMessageBox::Ok, this);
    box.exec();
    return;
  }
  accept();
}

std::optional<importInput> ImportDialog::askImportOwnedBy(QWidget* owner) {
  ImportDialog dlg(owner);
  // exec() returns with the dialog closed but not destroyed, so its fields can still be read
  // below.
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  importInput in;
  in.text = std::string(proto::TrimSpace(dlg.text_->toPlainText().toStdString()));
  // Not trimmed, unlike the text: spaces at either end may belong to the passphrase.
  in.passphrase = dlg.pass_->text().toStdString();
  if (in.text.empty()) return std::nullopt;
  return in;
}

}  // namespace tindrell::app
