// The machine list kept on the relays: the recovery after connecting and the
// check box that switches it.
#include <QCheckBox>

#include "app/app.hpp"
#include "client/settings.hpp"

namespace tindrell::app {

// Takes the lock because the recovery calls this through its hook while onToggleMachineListSync()
// may be changing the flag.
bool App::machineListSyncEnabled() {
  std::lock_guard lk(mu);
  return syncList;
}

void App::recoverMachineList() {
  RecoveryHooks hooks;
  hooks.enabled = [this] { return machineListSyncEnabled(); };
  hooks.store = store.get();
  hooks.fetch = [s = sess](const base::Context& c) { return s->FetchMachineList(c); };
  // Posted, so that the list is reloaded on the interface thread whichever thread calls the hook.
  hooks.reload = [this] { post([this] { reloadMachines(); }); };
  hooks.status = [this](const std::string& text) { setStatusAsync(text); };
  runMachineListRecovery(ctx, hooks, *listSync);
}

void App::onToggleMachineListSync() {
  const bool on = syncChk->isChecked();
  // Saved before anything else changes: on failure the box is set back and `syncList` keeps its
  // value.
  if (base::Error e = client::setMachineListSync(dir, on)) {
    syncChk->setChecked(!on);
    errorBox(std::string(kListSyncSettingTitle), base::Error::New(std::string(kListSyncSavePrefix) + e.Text()));
    return;
  }
  {
    std::lock_guard lk(mu);
    syncList = on;
  }
  if (on) {
    setStatus(std::string(kListStoringText));
    listSync->changed(ctx);
  } else {
    setStatus(std::string(kListRemovingText));
    // Removal runs as a background task, so the interface does not wait for it.
    go([this] { listSync->off(ctx); });
  }
}

}  // namespace tindrell::app
