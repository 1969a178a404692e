// The add/edit dialog of one own forward: four fields, checked by the
// caller's rule before the dialog closes.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "tunnel/forwards.hpp"

class QLabel;
class QLineEdit;

namespace tindrell::app {

class ForwardSheet : public QDialog {
  Q_OBJECT

 public:
  // Empty when the forward may be saved, else the sentence to show.
  using Validate = std::function<std::string(const tunnel::customForward&)>;

  ForwardSheet(QWidget* owner, const std::string& title, Validate validate, const tunnel::customForward& start);

  // Runs the dialog: the forward (name and address trimmed) when saved.
  static std::optional<tunnel::customForward> ask(QWidget* owner, const std::string& title, Validate validate,
                                                  const tunnel::customForward& start);

 private:
  void onSave();

  Validate validate;
  QLineEdit* nameEdit = nullptr;
  QLineEdit* localEdit = nullptr;
  QLineEdit* hostEdit = nullptr;
  QLineEdit* remoteEdit = nullptr;
  QLabel* errorLbl = nullptr;
  tunnel::customForward result;
};

}  // namespace tindrell::app
