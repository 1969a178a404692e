// The add-machine dialog without widgets: its fixed texts, the countdown of
// the code's validity, the comparison question and what the operator reads
// when a pairing run ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::app {

// How long the dialog tells the operator the code is good for. The run
// itself keeps going behind the expiry text until the code's own lifetime
// (an hour) ends, so a machine that is a little late still gets through.
inline constexpr std::chrono::minutes kCodeShownValid{20};

inline constexpr std::string_view kAddMachineTitle = "Add a machine";
inline constexpr std::string_view kAddStep1 = "1. Install Tindrell on the machine you want to reach.";
inline constexpr std::string_view kDownloadButton = "Open the download page";
inline constexpr std::string_view kDownloadNote = "The download page picks the right file and shows what to run there.";
inline constexpr std::string_view kDownloadPage = "https://tindrell.app/download";
inline constexpr std::string_view kAddStep2 = "2. Type this code on that machine when it asks for one.";
inline constexpr std::string_view kWaitingText = "Waiting for the machine…";
inline constexpr std::string_view kCodeExpiredText = "This code has expired — cancel and add the machine again.";
inline constexpr std::string_view kCodeCopiedText = "Code copied to the clipboard.";
inline constexpr std::string_view kCompareTitle = "Is this your machine?";
inline constexpr std::string_view kPairErrorTitle = "Pair";

// "m:ss" of the time left, rounded to whole seconds; negative counts as zero.
std::string countdownClock(std::chrono::nanoseconds left);
// The dialog's status while the code is shown: the countdown, or the expiry
// text once nothing is left.
std::string countdownText(std::chrono::nanoseconds left);

// The comparison question. The host name is the machine's own claim: it is
// quoted with its controls escaped, and shown as plain text.
std::string compareQuestion(std::string_view hostname, std::string_view sas);

// How a pairing run ended, for the main window's status line and the
// dialog's status label (empty: the dialog has nothing to add or is closed
// by then).
enum class pairEnd { added, declined, cancelled, failed };
struct pairOutcomeText {
  pairEnd end = pairEnd::failed;
  std::string status;
  std::string dialog;
  std::string console;  // appended to the console; empty for none
};
// `cancelled`: the dialog had ended the run. `accepted`/`name`: the result of
// a run that returned without an error (`name` is the stored record's name,
// empty when the machine declined).
pairOutcomeText pairOutcome(const base::Error& err, bool cancelled, bool accepted, std::string_view name);

}  // namespace tindrell::app
