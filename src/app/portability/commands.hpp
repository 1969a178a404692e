// Moving the account in and out of the desktop app: the first-run import,
// and the main window's Export… and Import… commands. The slow step (scrypt
// over about 128 MiB) runs on a background task; its outcome comes back to
// the user-interface thread, which alone shows dialogs and the status line.
#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <string>

#include "app/context.hpp"
#include "state/store.hpp"

class QWidget;

namespace tindrell::app {

// What the main window shows after an import replaced the account.
struct importedAccount {
  std::size_t machines = 0;
  bool machineListSync = true;
  std::string clientName;  // empty: the backup named none
};

// The first-run import, shown without an owner: true when an account is now
// in place. Takes the key and the machines; the backup's settings and relay
// list stay behind (the machine list setting decides whether the relays
// fill in the rest).
bool importAtFirstRun(state::Store& store);

// Main window: Export… and Import…. `replaced` runs on the user-interface
// thread once the new account is on disk; the window follows it there.
void onExport(const AppContext& app, QWidget* owner);
void onImport(const AppContext& app, QWidget* owner, std::function<void(const importedAccount&)> replaced);

// For tests: answers the file dialogs (save: the path to write; open: the
// file to read; empty: cancelled) instead of showing them.
extern std::function<QString(bool save, const QString& proposed)> backupFileHook;

}  // namespace tindrell::app
