/*
 * Asks for a passphrase, with a second field to confirm it when the caller wants one. Each edit
 * runs validate(), which shows the verdict of passphraseProblem in the status label and enables OK
 * only when there is no problem; a click on OK runs it once more before accepting. ask() wraps the
 * whole exchange: it shows the dialog, copies the passphrase out and clears the fields.
 */
#include "app/portability/passphrasedialog.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "appmodel/portability/portability.hpp"

namespace tindrell::app {

namespace {

// The field is created without a parent; the layout it is added to hands it to the dialog, which
// then deletes it.
QLineEdit* passwordField(const char* name) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  e->setEchoMode(QLineEdit::Password);
  // Nothing typed here may leave the field another way than by "OK".
  e->setContextMenuPolicy(Qt::NoContextMenu);
  // An input method may remember or suggest what is composed through it, so the field does without
  // one.
  e->setAttribute(Qt::WA_InputMethodEnabled, false);
  return e;
}

}  // namespace

PassphraseDialog::PassphraseDialog(QWidget* owner, const std::string& title, const std::string& message, bool confirm)
    : QDialog(owner), confirm_(confirm) {
  setObjectName("passphraseDialog");
  setWindowTitle(q(title));
  setMinimumWidth(480);
  auto* v = new QVBoxLayout(this);
  // A Qt label breaks lines at line feeds; the CR LF a Windows text control
  // needs would show as doubled breaks here.
  auto* text = new QLabel(q(message));
  text->setObjectName("passphraseMessage");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  v->addWidget(text);
  auto* form = new QFormLayout;
  first_ = passwordField("passphraseEdit");
  form->addRow(q(std::string(kPassphraseLabel)), first_);
  // The second field is created only for confirmation, so the code below tests second_ before
  // using it.
  if (confirm_) {
    second_ = passwordField("passphraseConfirmEdit");
    form->addRow(q(std::string(kConfirmLabel)), second_);
  }
  v->addLayout(form);
  status_ = new QLabel(q(std::string(kEnterPassphrase)));
  status_->setObjectName("passphraseStatus");
  v->addWidget(status_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  ok_ = new QPushButton("OK");
  ok_->setObjectName("passphraseOk");
  // No edit has run validate() yet, so OK starts out disabled and the label shows the opening
  // prompt.
  ok_->setEnabled(false);
  ok_->setDefault(true);
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("passphraseCancel");
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  v->addLayout(buttons);

  connect(first_, &QLineEdit::textChanged, this, [this] { validate(); });
  if (second_) connect(second_, &QLineEdit::textChanged, this, [this] { validate(); });
  connect(ok_, &QPushButton::clicked, this, [this] {
    if (validate()) accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// An empty problem text means the input is acceptable. Without a second field b is empty, and
// confirm_ goes along so that a missing field can be told from one left blank.
bool PassphraseDialog::validate() {
  const std::string a = first_->text().toStdString();
  const std::string b = second_ ? second_->text().toStdString() : std::string();
  const std::string problem = passphraseProblem(a, b, confirm_);
  status_->setText(q(problem));
  ok_->setEnabled(problem.empty());
  return problem.empty();
}

// Returns nothing when cancelled or closed. Otherwise the caller owns the returned copy and has to
// wipe it, as onExport does through its Secrets or by hand.
std::optional<std::string> PassphraseDialog::ask(QWidget* owner, const std::string& title, const std::string& message,
                                                 bool confirm) {
  PassphraseDialog dlg(owner, title, message, confirm);
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  std::string out = dlg.first_->text().toStdString();
  dlg.first_->clear();
  if (dlg.second_) dlg.second_->clear();
  return out;
}

}  // namespace tindrell::app
