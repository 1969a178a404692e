// The agent-update window without widgets: when updating is blocked, the
// command that updates an agent on each OS, the automatic-update flag in an
// agent's settings, and the text that explains how an update ended.
#pragma once

#include <boost/json/object.hpp>

#include <mutex>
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

// Both output streams of the update command, written from the run's tasks:
// the newest `keep` bytes for the console (which would drop anything older
// at once), and from the whole output only what updateOutcome reads of it,
// so a command that prints for all of its 900 s holds a bounded amount.
class updateOutput {
 public:
  explicit updateOutput(std::size_t keep = 1'048'576) : keep_(keep) {}
  void add(std::string_view chunk);
  // The newest `keep` bytes, starting at a character.
  std::string text() const;
  // updateOutcome of everything added, with lines longer than `keep` cut.
  std::string outcome(int exitCode, const base::Error& err) const;

 private:
  mutable std::mutex mu_;
  std::size_t keep_;
  std::string tail_;
  std::string line_;   // the line being read, at most `keep` bytes of it
  std::string first_;  // the first non-empty line once it has ended
  std::string last_;   // the last non-empty line that has ended
  bool tooOld_ = false;
  std::string seam_;   // the end of what came before, for a marker cut in two
};

inline constexpr std::string_view kUpdatesIntro = "Install the newest Tindrell on this machine.";
inline constexpr std::string_view kAutoUpdateLabel = "Install updates automatically";
inline constexpr std::string_view kAutoUpdateNote =
    "The machine checks once an hour and installs a newer published version by itself.";
inline constexpr std::string_view kSettingsUnreadable = "This machine does not allow its settings to be read from here.";
inline constexpr std::string_view kSettingSaved = "Saved.";
inline constexpr std::string_view kSettingFailedPrefix = "Could not change that setting: ";
inline constexpr std::string_view kUpdating = "Updating…";

}  // namespace tindrell::app
