// The client's log file in the state directory and the switch for detailed
// logging. The switch is a marker file read at start-up, so it takes effect
// at the next start and the running logger keeps its level.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tindrell::app {

inline constexpr std::string_view kLogFileName = "tindrell-client.log";
inline constexpr std::string_view kDebugMarker = "debug_logging";
inline constexpr std::string_view kDebugLoggingTitle = "Debug logging";

std::string logFilePath(const std::string& dir);

// A logger appending to the log file in dir (created 0600, the directory
// 0700): debug records and up when `debug`, else warnings and up. With an
// empty dir, or a file that cannot be opened, records go to standard error.
// The function closes the file.
std::pair<std::shared_ptr<base::Logger>, std::function<void()>> newFileLogger(const std::string& dir, bool debug);

// Whether the marker for detailed logging is present.
bool debugEnabled(const std::string& dir);
// Writes (empty, 0600) or deletes the marker; an already missing marker is
// fine.
base::Error setDebugEnabled(const std::string& dir, bool on);

// The message shown after switching detailed logging on or off.
std::string debugToggleText(bool on, const std::string& logPath);

}  // namespace tindrell::app
