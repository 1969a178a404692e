// Not a test: pictures the account dialogs (welcome, import with a pasted
// backup, export passphrase with two different entries) for a person to
// look at. Run under Xvfb: portability_screenshot OUTDIR
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <string>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/portability/importdialog.hpp"
#include "app/portability/passphrasedialog.hpp"
#include "appmodel/portability/portability.hpp"
#include "picture.hpp"

using namespace tindrell;
using screenshot::Picture;


int main(int argc, char** argv) {
  // Made before the arguments are counted, because QApplication removes the options it knows, such
  // as -platform, from argc.
  QApplication qapp(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: portability_screenshot OUTDIR\n");
    return 2;
  }
  // The folder must already exist, since saving a picture does not create it. A failed picture
  // sets the exit code to 1 and the others are still tried.
  const QString dir = QString::fromLocal8Bit(argv[1]);
  int rc = 0;
  // The answer is dropped because Picture closes the dialog itself once the picture is saved.
  if (!Picture(dir + "/welcome.png", [] { (void)app::askWelcome(); }, [](QWidget*) {})) rc = 1;
  if (!Picture(dir + "/import.png", [] { (void)app::ImportDialog::askImportOwnedBy(nullptr); },
               [](QWidget* w) {
                 // Shortened with ellipses, so it is not a backup that could be imported. It is
                 // there to show the dialog with text pasted in.
                 w->findChild<QPlainTextEdit*>("importText")
                     ->setPlainText("{\n  \"v\": 1,\n  \"kind\": \"tindrell-backup\",\n  \"created_at\": 1781234567,\n"
                                    "  \"pub\": \"pub1…\",\n  \"kdf\": \"scrypt\",\n  …\n}");
                 w->findChild<QLineEdit*>("importPassphrase")->setText("passphrase");
               })) {
    rc = 1;
  }
  if (!Picture(dir + "/passphrase.png",
               [] {
                 (void)app::PassphraseDialog::ask(nullptr, std::string(app::kExportTitle),
                                                  std::string(app::kExportWarning), true);
               },
               [](QWidget* w) {
                 // The second entry lacks the last letter, so the picture shows the dialog with
                 // two entries that do not match.
                 w->findChild<QLineEdit*>("passphraseEdit")->setText("correct horse");
                 w->findChild<QLineEdit*>("passphraseConfirmEdit")->setText("correct hors");
               })) {
    rc = 1;
  }
  return rc;
}
