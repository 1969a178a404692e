// The desktop program: takes no arguments, exits 0 after a normal end and 1
// when it could not start.
#include <QApplication>
#include <QMessageBox>

#include "app/app.hpp"
#include "appmodel/logging.hpp"
#include "state/store.hpp"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Tindrell");
  QApplication::setDesktopFileName("tindrell");

  using namespace tindrell;
  const std::string dir = state::DefaultDir();
  auto [logger, closeLog] = app::newFileLogger(dir, app::debugEnabled(dir));
  base::SetLog(logger);

  base::Error err;
  {
    app::App a(dir, logger);
    err = a.run();
  }
  if (err) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tindrell"), QString::fromStdString("Could not start: " + err.Text()),
                    QMessageBox::Ok);
    box.exec();
    closeLog();
    return 1;
  }
  closeLog();
  return 0;
}
