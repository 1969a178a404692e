#include "app/portability/commands.hpp"

#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include <ctime>
#include <memory>
#include <thread>

#include "app/portability/importdialog.hpp"
#include "app/portability/passphrasedialog.hpp"
#include "app/qtext.hpp"
#include "appmodel/portability/portability.hpp"
#include "base/hex.hpp"
#include "state/accountimport.hpp"
#include "state/backup.hpp"
#include "state/settings.hpp"
#include "nostr/pool.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

// While this is empty the real file dialogs open. ImportDialog::openFile consults it too, with
// save false and no proposed name.
std::function<QString(bool save, const QString& proposed)> backupFileHook;

namespace {

// Plain text format shows markup in a message as typed instead of rendering it.
void box(QMessageBox::Icon icon, QWidget* owner, std::string_view title, const std::string& text) {
  QMessageBox b(icon, q(title), q(text), QMessageBox::Ok, owner);
  b.setTextFormat(Qt::PlainText);
  b.exec();
}

// Wipes the secret texts a background task carries, whichever way it ends.
struct Secrets {
  // An import puts the pasted text in a and the passphrase in b; an export fills only a, with its
  // passphrase.
  std::string a, b;
  ~Secrets() {
    base::SecureZero(a);
    base::SecureZero(b);
  }
};

}  // namespace

bool importAtFirstRun(state::Store& store) {
  auto in = ImportDialog::askImportOwnedBy(nullptr);
  if (!in) return false;
  auto secrets = std::make_shared<Secrets>();
  secrets->a = std::move(in->text);
  secrets->b = std::move(in->passphrase);
  // No window exists yet to stay responsive for, but the dialogs' event
  // loop keeps the desktop from calling the program hung during scrypt.
  std::optional<base::Result<state::ImportResult>> result;
  QEventLoop loop;
  std::thread work([&] {
    result.emplace(state::Import(secrets->a, secrets->b));
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  work.join();
  secrets.reset();
  if (!result->ok()) {
    box(QMessageBox::Critical, nullptr, kImportTitle, proto::VisibleText(result->error().Text()));
    return false;
  }
  // One replacement: the key and its machines land together or not at all,
  // so a failure here leaves the directory as empty of an account as it was.
  if (base::Error e = state::applyImport(store, **result, state::ImportScope::FirstRun)) {
    box(QMessageBox::Critical, nullptr, kImportTitle, proto::VisibleText(e.Text()));
    return false;
  }
  return true;
}

void onExport(const AppContext& app, QWidget* owner) {
  auto pass = PassphraseDialog::ask(owner, std::string(kExportTitle), std::string(kExportWarning), true);
  QString path;
  if (pass) {
    const QString proposed = q(defaultBackupName(std::time(nullptr)));
    path = backupFileHook ? backupFileHook(true, proposed)
                          : QFileDialog::getSaveFileName(owner, q(std::string(kExportTitle)), proposed,
                                                         q(std::string(kBackupFilter)));
  }
  if (!pass || path.isEmpty()) {
    if (pass) base::SecureZero(*pass);
    app.status(std::string(kExportCancelled));
    return;
  }
  auto settings = state::backupSettings(app.dir);
  if (!settings) {
    base::SecureZero(*pass);
    app.status(std::string(kExportFailed));
    app.errorBox(std::string(kExportErrorTitle), settings.error());
    return;
  }
  app.status(std::string(kExporting));
  auto secrets = std::make_shared<Secrets>();
  secrets->a = std::move(*pass);
  auto carried = std::make_shared<state::Settings>(std::move(*settings));
  const std::string target = path.toStdString();
  QPointer<QWidget> guard(owner);
  app.go([&app, secrets, carried, target, guard] {
    base::Error err;
    if (auto id = app.store->Identity(); !id) {
      err = id.error();
    } else {
      auto peers = app.store->Peers();
      auto bytes = state::ExportBundleWithSettings(*id, peers ? &*peers : nullptr, nostr::DefaultRelays(), *carried,
                                                    secrets->a);
      for (auto& [key, value] : *carried) base::SecureZero(value);
      if (!bytes) {
        err = bytes.error();
      } else {
        err = state::WriteBackupFile(target, *bytes);
      }
    }
    app.record({"", std::string(activity::action::kExport), "", "", target, err ? err.Text() : "ok", 0});
    app.post([&app, err, target, guard] {
      if (!guard) return;
      if (err) {
        app.status(std::string(kExportFailed));
        app.errorBox(std::string(kExportErrorTitle), err);
        return;
      }
      app.status(std::string(kExportedTo) + target);
    });
  });
}

void onImport(const AppContext& app, QWidget* owner, std::function<void(const importedAccount&)> replaced) {
  auto in = ImportDialog::askImportOwnedBy(owner);
  if (!in) {
    app.status(std::string(kImportCancelled));
    return;
  }
  app.status(std::string(kReadingAccount));
  auto secrets = std::make_shared<Secrets>();
  secrets->a = std::move(in->text);
  secrets->b = std::move(in->passphrase);
  QPointer<QWidget> guard(owner);
  app.go([&app, secrets, guard, replaced = std::move(replaced)] {
    auto result = std::make_shared<base::Result<state::ImportResult>>(state::Import(secrets->a, secrets->b));
    app.post([&app, result, guard, replaced] {
      if (!guard) return;
      if (!result->ok()) {
        app.status(std::string(kImportFailed));
        app.errorBox(std::string(kImportErrorTitle), result->error());
        return;
      }
      const state::ImportResult& r = **result;
      auto current = app.store->Peers();
      QMessageBox ask(QMessageBox::Warning, q(std::string(kReplaceTitle)),
                      q(replaceQuestion(current ? current->size() : 0)), QMessageBox::Yes | QMessageBox::No,
                      guard.data());
      ask.setTextFormat(Qt::PlainText);
      ask.setDefaultButton(QMessageBox::No);
      if (ask.exec() != QMessageBox::Yes) {
        app.status(std::string(kImportCancelled));
        return;
      }
      if (base::Error e = state::applyImport(*app.store, r, state::ImportScope::Everything)) {
        app.errorBox(std::string(kImportErrorTitle), e);
        return;
      }
      // What was pasted may be a key: the entry never names it.
      app.record({"", std::string(activity::action::kImport), "", "", "account", "ok", 0});
      importedAccount done;
      done.machines = r.Peers.size();
      done.machineListSync = state::machineListSyncEnabled(r.Settings);
      if (auto it = r.Settings.find(std::string(state::kClientName)); it != r.Settings.end()) {
        done.clientName = std::string(proto::TrimSpace(it->second));
      }
      if (replaced) replaced(done);
      app.status(std::string(kAccountReplaced));
      app.infoBox(std::string(kImportedTitle), importedText(done.machines), guard.data());
    });
  });
}

}  // namespace tindrell::app
