#include "appmodel/updates/updates.hpp"

#include <algorithm>

#include "appmodel/console/console.hpp"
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

namespace {

constexpr std::string_view kUnknownUpdate = "unknown command \"update\"";

std::string outcomeOf(bool tooOld, const std::string& first, const std::string& last, int exitCode,
                      const base::Error& err) {
  if (tooOld) {
    return "This machine's agent is too old to update itself — the update command did not exist yet. Install the "
           "current agent on that machine once, the same way it was set up, and this button works from then on.";
  }
  if (err) {
    if (!last.empty()) return last;
    return "The machine stopped responding, which is what a successful update looks like — it restarts itself. "
           "Check the version again in a moment.";
  }
  if (exitCode != 0) return first.empty() ? "The update command failed." : first;
  if (!last.empty()) return last;
  return "The machine ran the command and reported nothing at all, so it did not update. Check the agent version "
         "above; if it has not changed, install the current agent on that machine once by hand.";
}

}  // namespace

std::string updateOutcome(std::string_view output, int exitCode, const base::Error& err) {
  return outcomeOf(output.find(kUnknownUpdate) != std::string_view::npos, firstLine(output), lastLine(output),
                   exitCode, err);
}

void updateOutput::add(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (!tooOld_) {
    std::string look = seam_;
    look.append(chunk);
    tooOld_ = look.find(kUnknownUpdate) != std::string::npos;
    const std::size_t k = kUnknownUpdate.size() - 1;
    seam_ = look.substr(look.size() > k ? look.size() - k : 0);
  }
  for (std::string_view rest = chunk; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    line_.append(piece.substr(0, keep_ > line_.size() ? keep_ - line_.size() : 0));
    if (lf == std::string_view::npos) break;
    if (std::string done = lastLine(line_); !done.empty()) {
      if (first_.empty()) first_ = done;
      last_ = std::move(done);
    }
    line_.clear();
    rest.remove_prefix(lf + 1);
  }
  tail_.append(chunk);
  if (tail_.size() > keep_) tail_.erase(0, utf8Start(tail_, tail_.size() - keep_));
}

std::string updateOutput::text() const {
  std::lock_guard lk(mu_);
  return tail_;
}

std::string updateOutput::outcome(int exitCode, const base::Error& err) const {
  std::lock_guard lk(mu_);
  const std::string open = lastLine(line_);
  return outcomeOf(tooOld_, first_.empty() ? open : first_, open.empty() ? last_ : open, exitCode, err);
}

}  // namespace tindrell::app
