// Not a test: pictures the update question and the About box for a person
// to look at. Run under Xvfb: selfupdate_screenshot OUTDIR
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <string>

#include "app/about/aboutdialog.hpp"
#include "appmodel/selfupdate/selfupdate.hpp"
#include "picture.hpp"
#include "base/version.hpp"

using namespace tindrell;
using screenshot::Picture;

// Each dialog is built and run inside the callback given to Picture. A false result is remembered
// in rc without stopping, so a failed first picture still lets the second be tried.
int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  // QApplication has already taken Qt's own options out of argc, so "-style fusion out" counts as
  // 2 here, not 4.
  if (argc != 2) {
    std::fprintf(stderr, "usage: selfupdate_screenshot OUTDIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  int rc = 0;
  const auto check = app::decideUpdateCheck(base::BuildVersion(), std::string("v0.2.0"));
  if (!Picture(dir + "/update-available.png",
               [&] {
                 QMessageBox b(QMessageBox::Information, QString::fromStdString(check.title),
                               QString::fromStdString(check.text), QMessageBox::Yes | QMessageBox::No);
                 // Qt's default would guess the format and could render markup-like text as rich
                 // text. Set it before exec, which blocks until the box closes.
                 b.setTextFormat(Qt::PlainText);
                 b.exec();
               },
               [](QWidget*) {})) {
    rc = 1;
  }
  if (!Picture(dir + "/about.png",
               [] {
                 // The year is a constant, so the picture doesn't change with the clock, and the
                 // callback ignores the string it gets.
                 app::AboutDialog d(app::aboutFor(base::BuildVersion(), app::kCopyrightHolder, 2026, "https://tindrell.app",
                                                  "https://github.com/tindrell/tindrell-client/releases/latest"),
                                    [](const std::string&) {}, nullptr);
                 d.exec();
               },
               [](QWidget*) {})) {
    rc = 1;
  }
  return rc;
}
