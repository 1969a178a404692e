// The import dialog: paste a backup or a key, or open a backup file; the
// kind of what is there shows as it is typed, and a passphrase field
// appears for the kinds that need one.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tindrell::app {

struct importInput {
  std::string text;        // trimmed
  std::string passphrase;  // as typed
};

class ImportDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ImportDialog(QWidget* owner);
  ~ImportDialog() override;

  // The text and passphrase when "Import" accepted them; none when
  // cancelled, closed or empty.
  static std::optional<importInput> askImportOwnedBy(QWidget* owner);

 private:
  void classify();
  void openFile();
  void onImport();

  QPlainTextEdit* text_ = nullptr;
  QLabel* kind_ = nullptr;
  QLabel* passLabel_ = nullptr;
  QLineEdit* pass_ = nullptr;
  QPushButton* import_ = nullptr;
};

}  // namespace tindrell::app
