// The files window: read a small text file on the selected machine, edit it
// and write it back. Requests run on background tasks; their results come
// back through AppContext::post and are dropped when the window is gone.
#pragma once

#include <QDialog>

#include "app/context.hpp"
#include "state/store.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tindrell::app {

class FilesWindow : public QDialog {
  Q_OBJECT

 public:
  FilesWindow(const AppContext& app, state::PeerRecord machine, QWidget* owner);

 protected:
  void reject() override;

 private:
  void onOpen();
  void onSave();

  const AppContext& app;
  state::PeerRecord machine;
  // The path of the last successful read, the only place Save writes to;
  // empty before one and after a failed read.
  std::string readPath;
  QLineEdit* pathEdit = nullptr;
  QPushButton* saveBtn = nullptr;
  QPlainTextEdit* text = nullptr;
  QLabel* statusLbl = nullptr;
};

}  // namespace tindrell::app
