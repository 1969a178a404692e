#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "cli/cli.hpp"
#include "nostr/relaystatus.hpp"

namespace tindrell::cli {

namespace {

// Long enough for a healthy relay's TLS and WebSocket handshakes and the
// sign-in some ask for; --timeout changes it.
constexpr Duration kSettle = std::chrono::seconds(5);

// Display width of a UTF-8 text (the dash in empty cells is one column).
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

int RelayHealthTable(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  // Session start returns at the first relay; the others get until the
  // deadline, so a slow one is not shown as unreachable at once.
  auto& tr = (*conn)->transport();
  const auto until = std::chrono::steady_clock::now() + o.timeout.value_or(kSettle);
  while (std::chrono::steady_clock::now() < until && !(*conn)->ctx().Done()) {
    // Connected, and with what its information document says read (or
    // given up on), so that the limits column is filled in.
    auto all = tr.Status();
    if (std::all_of(all.begin(), all.end(), [](const auto& s) { return s.health.Connected && s.infoSettled; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto all = tr.Status();
  const auto now = base::UnixSeconds(base::SystemNow());
  std::vector<nostr::RelayRow> rows;
  for (const auto& s : all) rows.push_back(nostr::RowFor(s, now));
  const std::vector<std::string> head = {"RELAY", "STATE", "LAST EVENT", "LAST OK", "PROBLEM", "LIMITS"};
  std::vector<std::size_t> w(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) w[i] = Width(head[i]);
  for (const auto& r : rows) {
    w[0] = std::max(w[0], Width(r.url));
    w[1] = std::max(w[1], Width(r.state));
    w[2] = std::max(w[2], Width(r.lastEvent));
    w[3] = std::max(w[3], Width(r.lastOK));
    w[4] = std::max(w[4], Width(r.problem));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out += std::string(w[i] - Width(cells[i]) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  line(head);
  for (const auto& r : rows) line({r.url, r.state, r.lastEvent, r.lastOK, r.problem, r.limits});
  std::printf("%s.\n", nostr::RelaySummary(all).c_str());
  return kExitOK;
}

}  // namespace tindrell::cli
