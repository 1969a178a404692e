#include "appmodel/tunnels/tunnels.hpp"


#include "appmodel/rows.hpp"
#include "base/hostport.hpp"
#include "launch/launch.hpp"
#include "platform/ostexts.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::vector<std::string> presetNamesForRecord(const state::PeerRecord& r) {
  const Gates g = gatesFor(r);
  return launch::presetNamesFor(r.os, g.proxy, g.browserExit);
}

std::optional<serveChoice> serveFor(std::string_view name, bool custom, int index, const state::PeerRecord& r,
                                    const std::vector<tunnel::customForward>& own) {
  if (custom) {
    if (index < 0 || static_cast<std::size_t>(index) >= own.size()) return std::nullopt;
    const tunnel::customForward f = own[static_cast<std::size_t>(index)].trimmed();
    return serveChoice{tunnel::serveForwardTo(f.RemoteHost, f.RemotePort), static_cast<int>(f.LocalPort)};
  }
  const Gates g = gatesFor(r);
  if (name == launch::kWISP && !g.browserExit) return std::nullopt;
  if (name == launch::kSOCKS5 && !g.proxy) return std::nullopt;
  const auto p = launch::presetNamed(name);
  if (!p) return std::nullopt;
  if (name == launch::kSOCKS5) return serveChoice{tunnel::serveSocks(), p->defaultPort};
  const int port = name == launch::kWISP ? launch::wispPortFor(r.peer_pubkey) : p->defaultPort;
  return serveChoice{tunnel::serveForwardTo("127.0.0.1", p->targetPort), port};
}

std::string_view forwardColumnTitle(int column) {
  switch (column) {
    case 0: return "Forward";
    case 1: {
      static const std::string local = "On " + std::string(platform::ThisComputer());
      return local;
    }
    case 2: return "On the machine";
    case 3: return "State";
    default: return "";
  }
}

// The column numbers must stay in step with forwardColumnTitle; an unknown column gives empty text
// in both.
std::string forwardCellText(const tunnel::forwardRow& row, int column) {
  switch (column) {
    // Names of own forwards are the operator's; the target of a custom row
    // is too, but both are shown as text only, never as markup.
    case 0: return proto::VisibleText(row.name);
    case 1: return row.localPort > 0 ? "127.0.0.1:" + std::to_string(row.localPort) : "—";
    case 2: return proto::VisibleText(row.target);
    case 3: return std::string(tunnel::forwardStateText(row.state));
    default: return {};
  }
}

portAnswer parsePortAnswer(std::string_view answer) {
  const std::string_view t = proto::TrimSpace(answer);
  if (t.empty()) return {portAnswer::clear, 0};
  const auto port = base::ParsePort(t);
  if (!port) return {};
  return {portAnswer::set, *port};
}

std::string setPortPrompt(std::string_view name) {
  return "Which port on this computer should " + std::string(name) +
         " listen on?\nIt is remembered for this machine. Leave it empty to go back to the usual one.";
}

std::string panelTitle(std::string_view machine) { return "Tunnels — " + proto::VisibleText(machine); }
std::string notOfferedNote(std::string_view name) {
  return "This machine does not offer " + std::string(name) + ".";
}
std::string openingNote(std::string_view name) { return "Opening " + std::string(name) + "…"; }
std::string failedNote(std::string_view name, std::string_view why) {
  return std::string(name) + " failed: " + std::string(why);
}
std::string builtInNote(std::string_view name) {
  return std::string(name) + " is built in, so it cannot be changed. Add your own forward instead.";
}
std::string removeQuestionFor(std::string_view name) {
  return "Remove " + std::string(name) + "? It stops and leaves the list. You can add it again.";
}
std::string openingStatus(std::string_view name, std::string_view machine) {
  return "Opening " + std::string(name) + " to " + proto::VisibleText(machine) + "…";
}

}  // namespace tindrell::app
