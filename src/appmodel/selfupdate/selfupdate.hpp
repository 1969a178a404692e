// The texts of "Check for Updates", of the install that follows and of the
// About box, and what a check's answer means, without widgets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::app {

inline constexpr std::string_view kCheckTitle = "Check for Updates";
inline constexpr std::string_view kCheckingStatus = "Checking for updates…";
inline constexpr std::string_view kCheckFailedStatus = "Update check failed.";
inline constexpr std::string_view kUpToDateStatus = "Tindrell is up to date.";
inline constexpr std::string_view kAvailableTitle = "Update available";
inline constexpr std::string_view kUpdateTitle = "Update";
inline constexpr std::string_view kUpdateFailedStatus = "Update failed.";
inline constexpr std::string_view kRestartingStatus = "Restarting…";
inline constexpr std::string_view kAboutTitle = "About Tindrell";

// What the newest release's tag (or the failure to learn it) means for a
// build of version `current`. A failed check is never "up to date".
struct updateCheck {
  enum class outcome { failed, available, upToDate } kind = outcome::failed;
  std::string status;  // the status line
  std::string title;   // the message box's
  std::string text;
};
updateCheck decideUpdateCheck(std::string_view current, const base::Result<std::string>& tag);

std::string downloadingStatus(std::string_view tag);
std::string installFailedText(const base::Error& err);
std::string installedText(std::string_view tag);
std::string relaunchFailedText(std::string_view tag);

// The About box: the product and version, the copyright line ("© holder
// year") and the two links.
struct aboutTexts {
  std::string heading;    // "Tindrell 0.1.0"
  std::string blurb;
  std::string copyright;  // "© The Tindrell authors 2026"
  std::string website;    // address
  std::string releases;   // address
};
aboutTexts aboutFor(std::string_view version, std::string_view holder, int year, std::string_view website,
                    std::string_view releases);

// The holder named in the copyright line (a setting; this is its default).
inline constexpr std::string_view kCopyrightHolder = "The Tindrell authors";

}  // namespace tindrell::app
