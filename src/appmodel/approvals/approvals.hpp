// The approvals inbox without widgets: the machines waiting to join, the
// remembered refusals (dismissed-approvals.json) and the texts of the inbox
// window and its button.
//
// Concurrency: `approvalInbox` is shared by the watcher's task (which asks
// `known` and hands in arrivals) and the user-interface thread (which reads
// the queue and finishes answers); every member takes its own lock and none
// holds it across a call out. Keys are compared in lower case throughout:
// a machine may spell its key in either case, and it is still one machine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "enroll/approvals.hpp"

namespace tindrell::app {

inline constexpr std::string_view kDismissedFile = "dismissed-approvals.json";
// A refusal file larger than this is not ours; it is read as damaged.
inline constexpr std::size_t kMaxDismissedFileBytes = 4 * 1024 * 1024;

// What was read from the refusals file. `damaged`: the file exists but is
// not a JSON array of texts (or cannot be read); the set is then empty and
// `why` says what was wrong.
struct dismissedRead {
  std::set<std::string> keys;  // lower case
  bool damaged = false;
  std::string why;
};
dismissedRead loadDismissedApprovals(const std::string& dir);
// Writes the whole set (sorted, two-space indentation, final line feed, mode
// 0600) through the state directory's atomic writer; an empty set removes
// the file.
base::Error saveDismissedApprovals(const std::string& dir, const std::set<std::string>& keys);

// Lower-case form of a key (A to Z only: keys are hex).
std::string approvalKey(std::string_view key);

// Replaces the entry of the same machine (keeping its first `At`, so the
// waiting time counts from the first request) or appends and keeps the list
// oldest first.
void upsertApproval(std::vector<enroll::PendingApproval>& list, const enroll::PendingApproval& approval);

// Texts of a row and of the window.
std::string approvalSystem(const proto::PairHello& hello);
std::string approvalCaps(const std::vector<std::string>& capabilities);
std::string approvalWaited(base::WallTime at, base::WallTime now);
std::string approvalShortID(std::string_view key);
// The inbox table: machine, system, waiting time at `now`. Every cell is
// what the machine claims about itself, its control characters made visible.
inline constexpr std::array<std::string_view, 3> kApprovalColumns = {"Machine", "System", "Waiting"};
std::string approvalCellText(const enroll::PendingApproval& a, base::WallTime now, int column);
// "1 machine asking" / "N machines asking".
std::string machinesAsking(std::size_t n);
// The status line when one arrives.
std::string machinesAskingStatus(std::size_t n);
std::string addQuestion(const enroll::PendingApproval& a);
// Shown while the watch has had to forget machines to make room: more asked
// than it keeps in mind, most likely a flood.
std::string floodWarning(std::uint64_t forgotten);

inline constexpr std::string_view kInboxTitle = "Machines asking to join";
inline constexpr std::string_view kInboxIntro =
    "These machines were set up with your Account ID and are waiting for you to let them in.";
inline constexpr std::string_view kInboxNameWarning =
    "Each machine picked its own name. Check its ID against the machine itself before you add it.";
inline constexpr std::string_view kInboxEmpty =
    "Nothing is waiting. A machine set up with your Account ID appears here when it asks to join.";
inline constexpr std::string_view kPickFirst = "Pick a machine in the list first.";
inline constexpr std::string_view kSendingAnswer = "Sending your answer…";
inline constexpr std::string_view kAnswerFailedPrefix = "Could not send your answer: ";
inline constexpr std::string_view kAddTitle = "Add this machine?";
inline constexpr std::string_view kRefuseAllTitle = "Refuse every waiting machine?";
inline constexpr std::string_view kRefuseAllText =
    "This cannot be undone here: these machines are told no, and they stop appearing in this list for good, "
    "including after a restart. You can still add any of them later using a code from Add Machine.";

class approvalInbox {
 public:
  // Reads the refusals file of `dir`; a damaged file counts as no refusals
  // and is kept aside (not overwritten) at the next save.
  dismissedRead load(const std::string& dir);

  // True when the machine is not to be offered: refused before, an empty
  // key, or already stored (`stored` are the stored machines' keys).
  bool known(std::string_view key, const std::vector<std::string>& stored) const;
  // The number now waiting.
  std::size_t arrived(const enroll::PendingApproval& a);
  std::vector<enroll::PendingApproval> queue() const;
  std::size_t waiting() const;
  // The most machines any watch report said it had forgotten.
  std::uint64_t forgotten() const;

  // The machine was answered: it leaves the queue, and a refused one is
  // remembered for good. The file is read again before it is written, under
  // the state directory's lock, so refusals saved by another process since
  // load() stay (and count here from now on). The error is that of saving
  // the refusals (the refusal still holds for this run).
  base::Error finish(bool approved, const enroll::PendingApproval& a);

 private:
  mutable std::mutex mu_;
  std::string dir_;
  std::vector<enroll::PendingApproval> pending_;
  std::set<std::string> dismissed_;
  std::uint64_t forgotten_ = 0;
};

}  // namespace tindrell::app
