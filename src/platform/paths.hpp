// Where the operating system keeps per-user things: the home (profile)
// directory and the per-user data directory. Values are UTF-8 paths; an empty
// text means the location is unknown on this machine.
#pragma once

#include <string>
#include <string_view>

namespace tindrell::platform {

// The value of an environment variable, empty when unset.
std::string GetEnv(std::string_view name);

// The user's home (profile) directory: $HOME (then the password database) on
// Linux, %USERPROFILE% on Windows.
std::string HomeDir();

// The per-user directory for application data that is not configuration:
// $XDG_DATA_HOME (when absolute) or ~/.local/share on Linux, %LOCALAPPDATA% on
// Windows.
std::string UserDataDir();

// The per-user configuration directory: $XDG_CONFIG_HOME (when absolute) or
// ~/.config on Linux, %APPDATA% on Windows.
std::string UserConfigDir();

}  // namespace tindrell::platform
