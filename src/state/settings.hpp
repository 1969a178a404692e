// The client settings file, settings.json: a flat map of string keys to
// string values in the state directory. Like identity.json and peers.json it
// is replaced atomically, so a failed save leaves the previous settings, and
// a damaged file is simply treated as empty (the next save replaces it).
// Within a process it is written from the user-interface thread only; the
// app and tindrell-cli may still change it at the same time, so a change to
// some keys goes through updateClientSettings, which reads and writes under
// the state directory's lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::state {

using Settings = std::map<std::string, std::string>;

inline constexpr std::string_view kSettingsFile = "settings.json";

// Settings keys.
inline constexpr std::string_view kMachineListSync = "machineListSync";
inline constexpr std::string_view kClientName = "clientName";
inline constexpr std::string_view kTurnProvider = "turnProvider";
inline constexpr std::string_view kTurnCloudflareKeyID = "turnCloudflareKeyID";
inline constexpr std::string_view kTurnCoturnURL = "turnCoturnURL";
inline constexpr std::string_view kTurnTwilioAccountSID = "turnTwilioAccountSID";
inline constexpr std::string_view kTurnStaticURLs = "turnStaticURLs";
inline constexpr std::string_view kTurnStaticUsername = "turnStaticUsername";
inline constexpr std::string_view kTurnCredentialsURL = "turnCredentialsURL";
// Followed by a provider value ("cloudflare", "coturn", "twilio", "static").
inline constexpr std::string_view kTurnSecretPrefix = "turnSecret.";
// Older static-provider keys, read as fall-backs only.
inline constexpr std::string_view kTurnURLs = "turnURLs";
inline constexpr std::string_view kTurnUsername = "turnUsername";
inline constexpr std::string_view kTurnPassword = "turnPassword";

// The map in settings.json; empty when the file is missing, unreadable, not
// a JSON object of strings, or an empty object. Never fails.
Settings loadClientSettings(const std::string& dir);
// Writes the map (0600), or removes the file when the map is empty. A map
// read earlier may miss another process's change; prefer
// updateClientSettings.
base::Error saveClientSettings(const std::string& dir, const Settings& settings);
// Reads settings.json afresh, lets `edit` change the map and saves it, all
// under the state directory's lock: how to change some keys and keep what
// another process saved meanwhile. An error from `edit` is returned and
// nothing is saved. `edit` must not take other locks.
base::Error updateClientSettings(const std::string& dir, const std::function<base::Error(Settings&)>& edit);
// Sets machineListSync to "true" or "false" and saves.
base::Error setMachineListSync(const std::string& dir, bool on);
// Off only for the exact value "false".
bool machineListSyncEnabled(const Settings& settings);

// The text settings.json holds for the map; empty for an empty map (which
// means no file).
std::string settingsFileText(const Settings& settings);

// The settings a backup carries: settings.json as stored, with the relay
// providers' secrets opened (the backup's own encryption protects them, and
// another computer could not open this one's protection), then the saved
// display name (client_name, trimmed, when non-empty) and the machine list
// setting as "true" or "false", which win over stored values.
base::Result<Settings> backupSettings(const std::string& dir);

// The imported settings ready for settings.json: provider secrets protected
// for this user again.
base::Result<Settings> protectImportedSettings(Settings settings);

}  // namespace tindrell::state
