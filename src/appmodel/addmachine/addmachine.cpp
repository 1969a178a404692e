/*
 * Builds the operator's texts for a pairing run: the countdown, the code comparison and the
 * outcome. The functions keep no state, so the caller passes in the time left or the run's result
 * each time. Host name, code, error text and machine name go through proto::VisibleText before
 * they join a sentence.
 */
#include "appmodel/addmachine/addmachine.hpp"

#include <cstdio>

#include "proto/unicode.hpp"

namespace tindrell::app {

std::string countdownClock(std::chrono::nanoseconds left) {
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  // Rounds to the nearest second with ties to even: 61.5 s gives 62 and "1:02", while 0.5 s gives
  // 0.
  const auto secs = std::chrono::round<std::chrono::seconds>(left).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string countdownText(std::chrono::nanoseconds left) {
  // Rounded as the clock is, so the text never shows 0:00 as still valid.
  if (std::chrono::round<std::chrono::seconds>(left) <= std::chrono::seconds::zero()) {
    return std::string(kCodeExpiredText);
  }
  return std::string(kWaitingText) + " Code valid for " + countdownClock(left);
}

std::string compareQuestion(std::string_view hostname, std::string_view sas) {
  return "This machine says its name is " + proto::VisibleText(base::Quote(hostname)) +
         ". Anyone can claim any name, so make sure you know what you are approving.\n\n"
         "It should be showing this code:\n\n        " +
         proto::VisibleText(sas) + "\n\nDo the codes match?";
}

pairOutcomeText pairOutcome(const base::Error& err, bool cancelled, bool accepted, std::string_view name) {
  pairOutcomeText out;
  // Needs both flags: a run that was cancelled but still returned without an error falls through
  // and is reported by its real result.
  if (err && cancelled) {
    out.end = pairEnd::cancelled;
    out.status = "Pairing cancelled.";
    return out;
  }
  if (err) {
    out.end = pairEnd::failed;
    out.status = "Pairing failed: " + proto::VisibleText(err.Text());
    out.dialog = out.status;
    return out;
  }
  // An accepted run with an empty name counts as declined.
  if (accepted && !name.empty()) {
    const std::string shown = proto::VisibleText(name);
    out.end = pairEnd::added;
    out.status = "Added " + shown + ".";
    out.console = "\nAdded " + shown + ".\n";
    return out;
  }
  out.end = pairEnd::declined;
  out.status = "Pairing declined.";
  out.dialog = "That machine said no.";
  return out;
}

}  // namespace tindrell::app
