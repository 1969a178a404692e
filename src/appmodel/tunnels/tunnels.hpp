// The tunnels panel and the main window's tunnel buttons without widgets:
// which listener a row or button starts (and on which port by default), the
// panel's cell texts, the answer of its "Set port…" prompt, and every note
// the panel shows.
//
// Pure functions over copies; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/store.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::app {

// What opening a forward starts: the listener's serve function and the local
// port tried first.
struct serveChoice {
  tunnel::ServeFunc fn;
  int defaultPort = 0;
};

// The built-in rows the machine offers (launch::presetNamesFor over its os
// and gates).
std::vector<std::string> presetNamesForRecord(const state::PeerRecord& r);

// A panel row's listener. A custom row is the machine's own forward at
// `index` of `own` (texts trimmed); a built-in one is the preset of that name.
// None when the row's forward is gone or the machine does not offer it (the
// proxy and browser-exit gates).
std::optional<serveChoice> serveFor(std::string_view name, bool custom, int index, const state::PeerRecord& r,
                                    const std::vector<tunnel::customForward>& own);

// ---- the panel's table --------------------------------------------------

inline constexpr int kForwardColumns = 4;
// "Forward", "On this PC" ("On this computer" on Linux), "On the machine",
// "State".
std::string_view forwardColumnTitle(int column);
// The row's text in that column ("127.0.0.1:<port>" or "—" for the port).
std::string forwardCellText(const tunnel::forwardRow& row, int column);

// ---- the "Set port…" answer ---------------------------------------------

struct portAnswer {
  enum kind { invalid, set, clear } what = invalid;
  int port = 0;
};
// The prompt's answer, trimmed: empty clears; a decimal 1..65535 sets; else
// invalid.
portAnswer parsePortAnswer(std::string_view answer);
std::string setPortPrompt(std::string_view name);

// ---- texts --------------------------------------------------------------

inline constexpr std::string_view kTunnelsTitle = "Tunnels";
inline constexpr std::string_view kPickMachineFirst = "Pick a machine first.";
inline constexpr std::string_view kPanelIntro = "Every way in to this machine, and whether it is open right now.";
inline constexpr std::string_view kPanelBuiltInHint =
    "The four above are built in. Add your own to reach any other port.";
inline constexpr std::string_view kBusyPortHint = "If that local port is busy, the next free one is used instead.";
inline constexpr std::string_view kSavedNote =
    "Saved. This machine's link is rebuilt the next time you open a forward on it.";
inline constexpr std::string_view kAddressCopied = "Address copied to the clipboard.";
inline constexpr std::string_view kOpenFirst = "Open this one first, then its address is ready to copy.";
inline constexpr std::string_view kForwardGone = "That forward is no longer in the list.";
inline constexpr std::string_view kPortsNumbers = "Both ports have to be a number between 1 and 65535.";
inline constexpr std::string_view kLocalPortTitle = "Local port";
inline constexpr std::string_view kAddForwardTitle = "Add forward";
inline constexpr std::string_view kEditForwardTitle = "Edit forward";
inline constexpr std::string_view kNothingOpenPath = "Path: nothing open yet";

std::string panelTitle(std::string_view machine);  // "Tunnels — <machine>"
std::string notOfferedNote(std::string_view name);
std::string openingNote(std::string_view name);  // "Opening <name>…"
std::string failedNote(std::string_view name, std::string_view why);
std::string builtInNote(std::string_view name);
std::string removeQuestionFor(std::string_view name);
// The main window's status while a button's tunnel opens.
std::string openingStatus(std::string_view name, std::string_view machine);

}  // namespace tindrell::app
