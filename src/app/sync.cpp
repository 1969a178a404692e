// The machine list kept on the relays: the recovery after connecting and the
// check box that switches it.
#include <QCheckBox>

#include "app/app.hpp"
#include "client/machinelist.hpp"
#include "client/settings.hpp"

namespace tindrell::app {

bool App::machineListSyncEnabled() {
  std::lock_guard lk(mu);
  return syncList;
}

void App::recoverMachineList() {
  if (!machineListSyncEnabled()) return;
  auto local = store->Peers();
  if (!local.ok()) {
    setStatusAsync(machineListOutcome(false, 0, 0, 0, local.error()));
    return;
  }
  RecoverOutcome out = app::recoverMachineList(
      ctx, [s = sess](const base::Context& c) { return s->FetchMachineList(c); }, *local);
  if (ctx.Done()) return;
  if (out.added) {
    if (base::Error e = store->SetPeers(out.merged)) {
      setStatusAsync(machineListOutcome(false, 0, 0, 0, e));
      return;
    }
    post([this] { reloadMachines(); });
  }
  setStatusAsync(out.text);
  if (out.fetchFailed) return;
  if (out.stored) listSync->seed(*out.stored);
  listSync->changed(ctx);
}

void App::onToggleMachineListSync() {
  const bool on = syncChk->isChecked();
  if (base::Error e = client::setMachineListSync(dir, on)) {
    syncChk->setChecked(!on);
    errorBox("Machine list", base::Error::Wrap("this setting could not be saved", e));
    return;
  }
  {
    std::lock_guard lk(mu);
    syncList = on;
  }
  if (on) {
    setStatus("Storing your machine list…");
    listSync->changed(ctx);
  } else {
    setStatus("Removing your stored machine list…");
    go([this] { listSync->off(ctx); });
  }
}

}  // namespace tindrell::app
