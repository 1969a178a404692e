// The machine table without widgets: ordering, filtering and the texts of its
// cells, the capability gates of the action buttons, the detail line, the
// liveness texts after a ping and the texts of the rename, tag and remove
// edits. The window code only moves these values into widgets.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/store.hpp"

namespace tindrell::app {

// One row of the machine table. `full` is the row's index in the whole sorted
// list, before the search filter dropped anything.
struct peerRow {
  std::string pk, name, status;
  std::vector<std::string> tags;
  std::string os;
  bool skipSAS = false;
  int full = 0;
};

inline constexpr std::string_view kStatusNone = "—";
inline constexpr std::string_view kStatusUnverified = "⚠ unverified";
inline constexpr std::string_view kUnverifiedPrefix = "⚠ unverified · ";
inline constexpr std::string_view kDetailNone = "Pick a machine on the left, or add one.";

// Oldest pairing first (paired_at compared as text); equal times keep their
// order.
std::vector<state::PeerRecord> sortMachines(std::vector<state::PeerRecord> list);
// The rows the search text lets through, in the sorted order.
std::vector<peerRow> buildPeerRows(const std::vector<state::PeerRecord>& sorted, std::string_view query);
// "web1  [a]  [b]  [+2]"
std::string rowNameWithTags(std::string_view name, const std::vector<std::string>& tags);
// The machine table: the name with its first tags (names can come from the
// machine itself: control characters are shown) and the liveness status.
inline constexpr std::array<std::string_view, 2> kPeerColumns = {"Name", "Status"};
std::string peerCellText(const peerRow& r, int column);
// "Tindrell — %d machines", the same form for every count.
std::string windowTitle(int count);
// The index of the row for the key, -1 when it is not shown.
int rowIndexFor(const std::vector<peerRow>& rows, std::string_view pk);

// Which actions a machine's announced capabilities allow.
struct Gates {
  bool proxy = false, browserExit = false, services = false, files = false, commands = false, serviceControl = false,
       limitedMode = false;
};
Gates gatesFor(const state::PeerRecord& r);

// Why each gated action is off, for its tooltip; empty for an action the
// machine allows.
struct GateReasons {
  std::string proxy, browserExit, services, files, commands, serviceControl;
};
GateReasons gateReasons(const Gates& g);

// The text above the action row for the selected machine.
std::string machineDetailLine(const state::PeerRecord& r);

// Liveness texts. An empty `err` means the ping was answered after `rtt`.
std::string pingStatus(std::chrono::nanoseconds rtt, const base::Error& err);
std::string livenessText(std::chrono::nanoseconds rtt, const base::Error& err, const state::PeerRecord& r);
// The Status cell: the liveness text, marked for machines added without
// comparing the six-digit code.
std::string statusCellText(std::chrono::nanoseconds rtt, const base::Error& err, const state::PeerRecord& r);

// A text in double quotes as Go's strconv.Quote writes it: \" \\ and
// \a \b \f \n \r \t \v escaped, other control bytes and invalid UTF-8 as
// \xHH, other non-printable code points as \uHHHH or \UHHHHHHHH, printable
// Unicode kept as it is.
std::string goQuote(std::string_view s);

// "Remove %q? It disappears from this list. You can add it again with a new code."
std::string removeQuestion(std::string_view name);

// Texts of the edits on the selected machine.
inline constexpr std::string_view kRenameTitle = "Rename machine";
inline constexpr std::string_view kRenamePrompt = "What should this machine be called here? Only you see this name.";
inline constexpr std::string_view kTagsTitle = "Tags";
inline constexpr std::string_view kTagsPrompt =
    "Labels to help you find this machine. Separate them with commas.\n"
    "The machine is never told about them, and only your key can read them.";
inline constexpr std::string_view kRemoveTitle = "Remove machine";
// "Pick a machine in the list first, then press Rename."
std::string pickFirstText(std::string_view button);
// "A machine needs a name, so this one is still called <name>."
std::string nameNeededText(std::string_view current);

// The number of comma-separated pieces of the answer that are not empty (a
// piece of spaces counts).
int countTagPieces(std::string_view answer);
// The answer split at every comma, in canonical form (at most 16, sorted).
std::vector<std::string> tagsFromAnswer(std::string_view answer);
// The status after saving tags: "Only the first 16 tags were kept." /
// "Tags saved: a, b" / "Tags cleared."
std::string tagsSavedText(int pieces, const std::vector<std::string>& stored);
// The tags as the edit dialog shows them: joined with ", ".
std::string joinTags(const std::vector<std::string>& tags);

// Applies `edit` to the stored record of `pk` as it is now, under the
// store's lock: the table's copy may be older than what the session has
// recorded since (last_seen, availability), and an edit changes only its own
// field. A machine no longer stored gives an error with kNotFound as cause
// and is not written back.
base::Error editStoredMachine(state::Store& store, std::string_view pk,
                              const std::function<void(state::PeerRecord&)>& edit);
inline constexpr std::string_view kMachineGone = "This machine is no longer in the list.";

}  // namespace tindrell::app
