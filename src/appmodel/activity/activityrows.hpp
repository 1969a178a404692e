// The activity window's rows and texts: the log's entries newest first,
// optionally only one machine's, each cell safe to show (names and details
// can come from machines).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.hpp"

namespace tindrell::app {

inline constexpr std::string_view kActivityTitle = "Activity";
inline constexpr std::string_view kActivityOnlySelected = "Only the selected machine";
inline constexpr std::size_t kActivityRowLimit = 2000;

struct activityRow {
  std::string when;     // local time, "2026-12-16 11:20:05"
  std::string action;
  std::string machine;  // the name at the time, else the key's start
  std::string detail;
  std::string result;
  std::string took;     // "1.2s", or empty
};

inline constexpr std::array<std::string_view, 6> kActivityColumns = {"Time", "Action", "Machine",
                                                                     "What", "Result", "Took"};
std::string activityCellText(const activityRow& r, int column);

// Newest first, at most `limit`; only `machine`'s entries when it is not empty.
std::vector<activityRow> activityRows(const std::vector<activity::Entry>& entries, std::string_view machine,
                                      std::size_t limit = kActivityRowLimit);

// The line under the table: how many entries are shown and whether some
// lines could not be read.
std::string activitySummary(std::size_t shown, std::size_t total, int unreadable, std::string_view machineName);

// An entry's UTC time ("2026-12-16T10:20:05Z") as local time; text that is
// not such a time comes back shown as it is.
std::string localTimeText(std::string_view utc);

}  // namespace tindrell::app
