// The agent-update window: the agent's automatic-update setting and "Update
// now", which runs the installed agent's own update command on the machine.
// Requests run on background tasks; results whose window is gone only reach
// the console.
#pragma once

#include <QDialog>

#include "app/context.hpp"
#include "state/store.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tindrell::app {

class UpdatesWindow : public QDialog {
  Q_OBJECT

 public:
  UpdatesWindow(const AppContext& app, state::PeerRecord machine, QWidget* owner);

 private:
  void readSetting();
  void onAutoClicked();
  void onUpdateNow();

  const AppContext& app;
  state::PeerRecord machine;
  QCheckBox* autoChk = nullptr;
  QLabel* statusLbl = nullptr;
  QPushButton* updateBtn = nullptr;
};

}  // namespace tindrell::app
