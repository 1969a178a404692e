// Texts and conversions of the files and services windows, without widgets.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "proto/bodies.hpp"

namespace tindrell::app {

// "%d bytes", or "%d bytes · mode %s" from a stat that found the file, with
// " · truncated (view only)" after a partial read.
std::string fileStatusText(const proto::FsReadOK& read, const std::optional<proto::FsStatOK>& stat);

// The text box's contents as the bytes to write: CR LF back to LF.
std::string fileSaveData(std::string_view boxText);

// "Overwrite PATH on MACHINE with the edited contents?"
std::string saveQuestion(std::string_view path, std::string_view machine);

// Closing the files window with edits not yet written.
inline constexpr std::string_view kDiscardTitle = "Unsaved changes";
// "Close without saving your changes to PATH?"
std::string discardQuestion(std::string_view path);

inline constexpr std::string_view kFilesHint = "Type a file path to open it. Small text files only.";
// "Path, e.g. " and an example path as this OS writes one.
std::string pathPlaceholder();

// "Services — NAME", with "  ·  read-only" without the service-control right.
std::string servicesTitle(std::string_view machine, bool serviceControl);

// The services table: name, status, display name, as the agent reports
// them, with their control characters made visible.
inline constexpr std::array<std::string_view, 3> kServiceColumns = {"Name", "Status", "Display name"};
std::string serviceCellText(const proto::ServiceInfo& s, int column);

}  // namespace tindrell::app
