// The passphrase dialog: one password field, or two that must match when a
// new passphrase is chosen. The text typed is returned as typed and lives
// nowhere else: no history, no clipboard, no log.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tindrell::app {

class PassphraseDialog : public QDialog {
  Q_OBJECT

 public:
  PassphraseDialog(QWidget* owner, const std::string& title, const std::string& message, bool confirm);

  // The passphrase when "OK" accepted it.
  static std::optional<std::string> ask(QWidget* owner, const std::string& title, const std::string& message,
                                        bool confirm);

 private:
  bool validate();

  bool confirm_;
  QLineEdit* first_ = nullptr;
  QLineEdit* second_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace tindrell::app
