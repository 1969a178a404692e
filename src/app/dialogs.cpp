#include "app/dialogs.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "app/app.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::app {

welcomeChoice askWelcome() {
  QDialog dlg;
  dlg.setObjectName("welcomeDialog");
  dlg.setWindowTitle("Welcome to Tindrell");
  dlg.setMinimumWidth(440);
  auto* v = new QVBoxLayout(&dlg);
  auto* heading = new QLabel("Welcome to Tindrell");
  QFont f = heading->font();
  f.setBold(true);
  f.setPointSize(12);
  heading->setFont(f);
  v->addWidget(heading);
  auto* text = new QLabel(QString::fromStdString("Your account is one key, kept on " +
                                                 std::string(platform::ThisComputer()) +
                                                 ". No sign-up, no password.\n\n"
                                                 "Create a new one, or load one you already have."));
  text->setObjectName("welcomeText");
  text->setWordWrap(true);
  v->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* create = new QPushButton("Create New Account");
  auto* import = new QPushButton("Import Account");
  auto* quit = new QPushButton("Quit");
  create->setDefault(true);
  row->addWidget(create);
  row->addWidget(import);
  row->addWidget(quit);
  v->addLayout(row);

  welcomeChoice choice = welcomeChoice::quit;
  QObject::connect(create, &QPushButton::clicked, &dlg, [&] {
    choice = welcomeChoice::create;
    dlg.accept();
  });
  QObject::connect(import, &QPushButton::clicked, &dlg, [&] {
    choice = welcomeChoice::importAccount;
    dlg.accept();
  });
  QObject::connect(quit, &QPushButton::clicked, &dlg, &QDialog::reject);
  if (dlg.exec() != QDialog::Accepted) return welcomeChoice::quit;
  return choice;
}

std::optional<std::string> textPromptOwnedBy(QWidget* owner, const std::string& title, const std::string& prompt,
                                             const std::string& initial) {
  QDialog dlg(owner);
  dlg.setObjectName("textPrompt");
  dlg.setWindowTitle(QString::fromStdString(title));
  dlg.setMinimumSize(460, 170);
  auto* v = new QVBoxLayout(&dlg);
  auto* label = new QLabel(QString::fromStdString(prompt));
  label->setWordWrap(true);
  v->addWidget(label);
  auto* edit = new QLineEdit(QString::fromStdString(initial));
  v->addWidget(edit);
  v->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* save = new QPushButton("Save");
  auto* cancel = new QPushButton("Cancel");
  save->setDefault(true);
  row->addWidget(save);
  row->addWidget(cancel);
  v->addLayout(row);
  QObject::connect(save, &QPushButton::clicked, &dlg, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  return edit->text().toStdString();
}

}  // namespace tindrell::app
