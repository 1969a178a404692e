// The agent-update window without widgets: when updating is blocked, the
// command that updates an agent on each OS, the automatic-update flag in an
// agent's settings, and the text that explains how an update ended.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tindrell::app {

// Empty when the machine allows the command an update needs.
std::string updateBlockedReason(std::string_view os, const std::vector<std::string>& capabilities);

// The shell and command that run the installed agent's own update.
struct updateCommand {
  std::string shell;
  std::string command;
};
updateCommand updateCommandFor(std::string_view os);

// `update.auto`, or `auto` inside an `update` object: true only for the
// boolean true or the exact text "true".
bool autoUpdateFlag(const boost::json::object& config);

// The last / first line of `text` that is not empty after trimming.
std::string lastLine(std::string_view text);
std::string firstLine(std::string_view text);

// What the operator reads after "Update now".
std::string updateOutcome(std::string_view output, int exitCode, const base::Error& err);

inline constexpr std::string_view kUpdatesIntro = "Install the newest Tindrell on this machine.";
inline constexpr std::string_view kAutoUpdateLabel = "Install updates automatically";
inline constexpr std::string_view kAutoUpdateNote =
    "The machine checks once an hour and installs a newer published version by itself.";
inline constexpr std::string_view kSettingsUnreadable = "This machine does not allow its settings to be read from here.";
inline constexpr std::string_view kSettingSaved = "Saved.";
inline constexpr std::string_view kSettingFailedPrefix = "Could not change that setting: ";
inline constexpr std::string_view kUpdating = "Updating…";

}  // namespace tindrell::app
