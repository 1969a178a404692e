/*
 * Decides whether a machine can be updated from here, which command does it, and how the result is
 * told to the operator. The capability check and the command choice both branch on isWindows, so
 * the shell that is checked is the one that is run. Once the command ends, updateOutcome picks one
 * telling line of its output, or a fixed explanation when there is none.
 */
#include "appmodel/updates/updates.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tindrell::app {

namespace {

bool isWindows(std::string_view os) { return proto::ToLower(os) == "windows"; }

// Other types and spellings count as off: the number 1 and the text "True" both give false.
bool flagValue(const boost::json::value& v) {
  if (v.is_bool()) return v.as_bool();
  return v.is_string() && v.as_string() == "true";
}

// Pick is called only with a non-empty list, so front() and back() are valid in the callers'
// lambdas.
template <class Pick>
std::string pickLine(std::string_view text, Pick pick) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With "a\n\nb" the starts are 0, 2 and 3; the blank middle line is dropped, and the last step
  // sets start to 5, past the size of 4, which ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = proto::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return {};
  return std::string(pick(lines));
}

}  // namespace

std::string updateBlockedReason(std::string_view os, const std::vector<std::string>& capabilities) {
  // An empty list is not treated as a refusal.
  if (capabilities.empty()) return {};
  const std::string needed = std::string("exec.") + (isWindows(os) ? "powershell" : "sh");
  if (std::find(capabilities.begin(), capabilities.end(), needed) != capabilities.end()) return {};
  return "This machine does not allow commands to be run (" + needed +
         " is not granted), so it cannot be updated from here.";
}

updateCommand updateCommandFor(std::string_view os) {
  // The call operator & is needed because PowerShell would otherwise read the quoted path as a
  // string, not a program to run.
  if (isWindows(os)) return {"powershell", R"(& "C:\Program Files\Tindrell\tindrell.exe" update)"};
  return {"sh", "tindrell update"};
}

bool autoUpdateFlag(const boost::json::object& config) {
  // The flat key wins whenever it is present, even if its value is false or of another type.
  if (const auto* v = config.if_contains("update.auto")) return flagValue(*v);
  if (const auto* u = config.if_contains("update"); u && u->is_object()) {
    if (const auto* v = u->as_object().if_contains("auto")) return flagValue(*v);
  }
  return false;
}

std::string lastLine(std::string_view text) {
  return pickLine(text, [](const auto& lines) { return lines.back(); });
}

std::string firstLine(std::string_view text) {
  return pickLine(text, [](const auto& lines) { return lines.front(); });
}

// The order of tests matters: an unknown update command is recognised first, then err is handled
// without looking at exitCode. A non-zero exit shows the first output line, the other cases the
// last.
std::string updateOutcome(std::string_view output, int exitCode, const base::Error& err) {
  if (output.find("unknown command \"update\"") != std::string_view::npos) {
    return "This machine's agent is too old to update itself — the update command did not exist yet. Install the "
           "current agent on that machine once, the same way it was set up, and this button works from then on.";
  }
  if (err) {
    std::string last = lastLine(output);
    if (!last.empty()) return last;
    return "The machine stopped responding, which is what a successful update looks like — it restarts itself. "
           "Check the version again in a moment.";
  }
  if (exitCode != 0) {
    std::string first = firstLine(output);
    return first.empty() ? "The update command failed." : first;
  }
  std::string last = lastLine(output);
  if (!last.empty()) return last;
  return "The machine ran the command and reported nothing at all, so it did not update. Check the agent version "
         "above; if it has not changed, install the current agent on that machine once by hand.";
}

}  // namespace tindrell::app
