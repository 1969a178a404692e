// "Check for Updates" and the install that follows it: the release check
// and the installer run on background tasks, their outcomes come back to
// the user-interface thread as status lines and message boxes. A second
// check while one runs is allowed; each shows its own outcome. An outcome
// that arrives after the main window has gone is dropped.
#pragma once

#include <QObject>

#include <functional>
#include <string>

#include "app/context.hpp"

class QWidget;

namespace tindrell::app {

class SelfUpdateFlow : public QObject {
  Q_OBJECT

 public:
  // `openPage` opens an address in the browser; `closeMain` closes the main
  // window after a successful restart (the normal shutdown follows).
  SelfUpdateFlow(const AppContext& app, QWidget* owner, std::function<void(const std::string&)> openPage,
                 std::function<void()> closeMain);

  void onCheckUpdates();
  void installUpdate(const std::string& tag);

 private:
  void showCheck(const base::Result<std::string>& tag);
  void showInstall(const std::string& tag, const base::Error& err);

  const AppContext& app;
  QWidget* owner;
  std::function<void(const std::string&)> openPage;
  std::function<void()> closeMain;
};

}  // namespace tindrell::app
