// The files window: read a small text file on the selected machine, edit it
// and write it back. Requests run on background tasks; their results come
// back through AppContext::post and are dropped when the window is gone.
#pragma once

#include <QDialog>

#include "app/context.hpp"
#include "client/store.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tindrell::app {

class FilesWindow : public QDialog {
  Q_OBJECT

 public:
  FilesWindow(const AppContext& app, client::PeerRecord machine, QWidget* owner);

 private:
  void onOpen();
  void onSave();

  const AppContext& app;
  client::PeerRecord machine;
  QLineEdit* pathEdit = nullptr;
  QPushButton* saveBtn = nullptr;
  QPlainTextEdit* text = nullptr;
  QLabel* statusLbl = nullptr;
};

}  // namespace tindrell::app
