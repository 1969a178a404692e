/*
 * Builds one account replacement from an import result and hands it to the store; the import scope
 * decides whether settings and a display name go along with the key and machines.
 */
#include "state/accountimport.hpp"

#include "state/settings.hpp"
#include "proto/unicode.hpp"

namespace tindrell::state {

base::Error applyImport(Store& store, const ImportResult& result, ImportScope scope, const ReplaceHook& hook) {
  if (!result.Identity) return base::Error::New("client: the import holds no key");
  AccountReplacement r;
  r.identity = result.Identity.get();
  if (scope == ImportScope::FirstRun) {
    if (!result.Peers.empty()) r.peers = result.Peers;
    return store.ReplaceAccount(r, hook);
  }
  r.peers = result.Peers;
  auto settings = protectImportedSettings(result.Settings);
  if (!settings) return settings.error();
  r.settingsText = settingsFileText(*settings);
  if (auto it = result.Settings.find(std::string(kClientName)); it != result.Settings.end()) {
    const std::string name(proto::TrimSpace(it->second));
    if (!name.empty()) r.clientName = name;
  }
  base::Error err = store.ReplaceAccount(r, hook);
  // Both plain copies of the settings are wiped whether or not the store took them, so nothing may
  // read them after this.
  for (auto& [key, value] : *settings) base::SecureZero(value);
  if (r.settingsText) base::SecureZero(*r.settingsText);
  return err;
}

}  // namespace tindrell::state
