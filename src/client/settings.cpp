#include "client/settings.hpp"

#include "client/jsonfile.hpp"
#include "client/store.hpp"
#include "platform/fs.hpp"
#include "proto/json.hpp"

namespace tindrell::client {

using base::Error;

Settings loadClientSettings(const std::string& dir) {
  auto text = platform::ReadFile(JoinPath(dir, kSettingsFile));
  if (!text) return {};
  Settings out;
  // A parse error returns a fresh map, so any entries already read into out are dropped.
  if (proto::json::Unmarshal(*text, out)) return {};
  return out;
}

Error saveClientSettings(const std::string& dir, const Settings& settings) {
  const std::string path = JoinPath(dir, kSettingsFile);
  if (settings.empty()) {
    // An already missing file counts as success, so saving an empty map twice works.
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

Error setMachineListSync(const std::string& dir, bool on) {
  Settings s = loadClientSettings(dir);
  s[std::string(kMachineListSync)] = on ? "true" : "false";
  return saveClientSettings(dir, s);
}

bool machineListSyncEnabled(const Settings& settings) {
  auto it = settings.find(std::string(kMachineListSync));
  return it == settings.end() || it->second != "false";
}

}  // namespace tindrell::client
