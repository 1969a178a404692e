// The display name box, and the log switches of the Help menu.
#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>

#include "app/app.hpp"
#include "appmodel/logging.hpp"
#include "appmodel/profile.hpp"
#include "platform/desktop.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

void App::onSaveFriendlyName() {
  const std::string name(proto::TrimSpace(friendlyEdit->text().toStdString()));
  if (name.empty() || name == friendlyName) return;
  if (base::Error e = saveFriendlyName(*store, name)) {
    errorBox("Save name", e);
    return;
  }
  friendlyName = name;
  setStatus("Publishing your name…");
  go([this, name] {
    auto [pctx, pcancel] = base::WithTimeout(ctx, timings.profileTimeout);
    base::Error e = sess->PublishProfile(pctx, name);
    pcancel();
    setStatusAsync(e ? std::string("Name saved, but publishing it failed.") : "Your name is now " + name + ".");
  });
}

void App::onToggleDebugLogging() {
  const bool now = debugEnabled(dir);
  if (base::Error e = setDebugEnabled(dir, !now)) {
    errorBox(std::string(kDebugLoggingTitle), e);
    debugAct->setChecked(now);
    return;
  }
  debugAct->setChecked(!now);
  QMessageBox box(QMessageBox::Information, QString::fromStdString(std::string(kDebugLoggingTitle)),
                  QString::fromStdString(debugToggleText(!now, logFilePath(dir))), QMessageBox::Ok, mw);
  box.exec();
}

void App::onOpenLogFolder() {
  // The file manager may take a moment to answer; the window does not wait.
  go([file = logFilePath(dir), d = dir] { (void)platform::showInFileManager(file, d); });
}

}  // namespace tindrell::app
