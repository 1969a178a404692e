/*
 * Loads and saves the string map in settings.json and converts its relay secrets for a backup and
 * back. A change runs load, edit and save inside one hold of the state lock, and the save takes
 * that lock again on the same thread. backupSettings opens protected secrets on the way out and
 * protectImportedSettings seals them on the way in; neither writes a file, so the caller passes
 * the result on.
 */
#include "state/settings.hpp"

#include "state/jsonfile.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "platform/dataprotect.hpp"
#include "platform/fs.hpp"
#include "proto/unicode.hpp"
#include "proto/json.hpp"

namespace tindrell::state {

using base::Error;

Settings loadClientSettings(const std::string& dir) {
  auto text = platform::ReadFile(JoinPath(dir, kSettingsFile));
  if (!text) return {};
  Settings out;
  // Unmarshal returns the reason for a failure, so a true result means damage; entries parsed
  // before it are dropped rather than returned as half a map.
  if (proto::json::Unmarshal(*text, out)) return {};
  return out;
}

Error saveClientSettings(const std::string& dir, const Settings& settings) {
  const std::string path = JoinPath(dir, kSettingsFile);
  // Not between another process's read and write of the file, nor in the
  // middle of an account replacement.
  auto held = StateLock::Take(dir);
  if (!held) return Error::Wrap("client: write settings", held.error());
  if (settings.empty()) {
    // An empty map is stored as no file at all, so a file that is already gone counts as saved.
    if (Error e = platform::RemoveFile(path); e && !e.Is(platform::kNotExist)) {
      return Error::Wrap("client: remove settings", e);
    }
    return {};
  }
  if (Error e = WriteStateFile(dir, kSettingsFile, jsonfile::Encode(settings))) {
    return Error::Wrap("client: write settings", e);
  }
  return {};
}

Error updateClientSettings(const std::string& dir, const std::function<Error(Settings&)>& edit) {
  auto held = StateLock::Take(dir);
  if (!held) return Error::Wrap("client: write settings", held.error());
  Settings s = loadClientSettings(dir);
  Error err = edit(s);
  // Nested: the lock is this thread's already.
  if (!err) err = saveClientSettings(dir, s);
  // The values may include provider secrets, so this copy is wiped on every path, also when edit
  // or the save failed.
  for (auto& [key, value] : s) base::SecureZero(value);
  return err;
}

Error setMachineListSync(const std::string& dir, bool on) {
  return updateClientSettings(dir, [on](Settings& s) {
    s[std::string(kMachineListSync)] = on ? "true" : "false";
    return Error();
  });
}

bool machineListSyncEnabled(const Settings& settings) {
  auto it = settings.find(std::string(kMachineListSync));
  return it == settings.end() || it->second != "false";
}

std::string settingsFileText(const Settings& settings) {
  return settings.empty() ? std::string() : jsonfile::Encode(settings);
}

namespace {

bool isProviderSecret(const std::string& key) { return key.rfind(kTurnSecretPrefix, 0) == 0; }

}  // namespace

base::Result<Settings> backupSettings(const std::string& dir) {
  Settings s = loadClientSettings(dir);
  for (auto& [key, value] : s) {
    // A plain value from an older file is carried as it is.
    if (!isProviderSecret(key) || !platform::IsProtectedText(value)) continue;
    auto plain = platform::UnprotectText(value);
    // One secret that cannot be opened fails the whole call, so a backup does not silently lack
    // it.
    if (!plain) return Error::Wrap("client: open the saved " + key, plain.error());
    base::SecureZero(value);
    value = std::move(*plain);
  }
  // Reduces whatever is stored to one of two words: a missing key or "no" becomes "true", and only
  // "false" stays "false".
  const bool sync = machineListSyncEnabled(s);
  if (auto name = platform::ReadFile(JoinPath(dir, kClientNameFile)); name) {
    const std::string trimmed(proto::TrimSpace(*name));
    if (!trimmed.empty()) s[std::string(kClientName)] = trimmed;
  }
  s[std::string(kMachineListSync)] = sync ? "true" : "false";
  return s;
}

base::Result<Settings> protectImportedSettings(Settings settings) {
  for (auto& [key, value] : settings) {
    // Text that is already protected is skipped, so running this twice does not seal a value
    // twice.
    if (!isProviderSecret(key) || value.empty() || platform::IsProtectedText(value)) continue;
    auto sealed = platform::ProtectText(value);
    if (!sealed) return Error::Wrap("client: protect the imported " + key, sealed.error());
    base::SecureZero(value);
    value = std::move(*sealed);
  }
  return settings;
}

}  // namespace tindrell::state
