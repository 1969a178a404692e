#include "app/tunnels/forwardsheet.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>


#include "app/qtext.hpp"
#include "base/hostport.hpp"
#include "appmodel/tunnels/tunnels.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::app {

namespace {

// A port field as typed: not trimmed (a space in a field is shown back as
// a mistake), and anything that is no port counts as 0, which validation
// then refuses.
std::int64_t portField(const QLineEdit* e) { return base::ParsePort(e->text().toStdString()).value_or(0); }

// The other half of portField: 0 is shown as an empty field, and an empty field reads back as 0.
QString portText(std::int64_t port) { return port > 0 ? QString::number(port) : QString(); }

}  // namespace

ForwardSheet::ForwardSheet(QWidget* owner, const std::string& title, Validate validate_,
                           const tunnel::customForward& start)
    : QDialog(owner), validate(std::move(validate_)) {
  setObjectName("forwardSheet");
  setModal(true);
  setWindowTitle(q(title));
  setMinimumSize(380, 240);
  auto* v = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  auto field = [&](int row, const QString& label, const char* name, const QString& text) {
    grid->addWidget(new QLabel(label), row, 0);
    auto* e = new QLineEdit(text);
    e->setObjectName(name);
    grid->addWidget(e, row, 1);
    return e;
  };
  nameEdit = field(0, "Name", "fwdName", q(start.Name));
  localEdit = field(1, q("Local port on " + std::string(platform::ThisComputer())), "fwdLocalPort", portText(start.LocalPort));
  hostEdit = field(2, "Address on the machine", "fwdRemoteHost", q(start.RemoteHost));
  remoteEdit = field(3, "Port on the machine", "fwdRemotePort", portText(start.RemotePort));
  v->addLayout(grid);
  auto* hint = new QLabel(q(kBusyPortHint));
  hint->setStyleSheet("color: #666666;");
  v->addWidget(hint);
  errorLbl = new QLabel;
  errorLbl->setObjectName("fwdError");
  errorLbl->setTextFormat(Qt::PlainText);
  errorLbl->setWordWrap(true);
  v->addWidget(errorLbl);
  v->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancelBtn = new QPushButton("Cancel");
  auto* saveBtn = new QPushButton("Save");
  saveBtn->setDefault(true);
  buttons->addWidget(cancelBtn);
  buttons->addWidget(saveBtn);
  v->addLayout(buttons);
  QObject::connect(cancelBtn, &QPushButton::clicked, this, [this] { reject(); });
  QObject::connect(saveBtn, &QPushButton::clicked, this, [this] { onSave(); });
}

void ForwardSheet::onSave() {
  tunnel::customForward f;
  f.Name = nameEdit->text().toStdString();
  f.LocalPort = portField(localEdit);
  f.RemoteHost = hostEdit->text().toStdString();
  f.RemotePort = portField(remoteEdit);
  // The rule sees the name and address as typed, before trimming. With no rule set, every forward
  // passes. A refusal leaves the fields untouched so the user can correct them.
  if (const std::string why = validate ? validate(f) : std::string(); !why.empty()) {
    errorLbl->setText(q(why));
    return;
  }
  // Stored before accept(), because ask reads it as soon as exec returns. This member hides
  // QDialog::result() inside the class.
  result = f.trimmed();
  accept();
}

std::optional<tunnel::customForward> ForwardSheet::ask(QWidget* owner, const std::string& title, Validate validate,
                                                       const tunnel::customForward& start) {
  ForwardSheet sheet(owner, title, std::move(validate), start);
  // exec runs its own event loop, so the owner's timers and posted callbacks keep firing while the
  // dialog is open.
  if (sheet.exec() != QDialog::Accepted) return std::nullopt;
  return sheet.result;
}

}  // namespace tindrell::app
