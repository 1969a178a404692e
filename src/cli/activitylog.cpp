// The activity log from a terminal: what was done where, oldest first, so
// the newest line ends up next to the prompt.
#include <algorithm>
#include <cstdio>

#include "cli/cli.hpp"
#include "proto/unicode.hpp"

namespace tindrell::cli {

int ActivityLog(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  activity::Query q;
  if (o.machine) {
    auto m = ResolveMachine(**store, *o.machine);
    if (!m) return Fail(m.error());
    q.machine = m->pubkey;
  }
  if (o.since) {
    auto since = activity::SinceFrom(*o.since, base::SystemNow());
    if (!since) {
      return Fail("--since " + base::Quote(*o.since) + " is neither a time back from now (30m, 2h, 7d) nor a date (2026-12-01)");
    }
    q.since = *since;
  }
  activity::Log log((*store)->Dir());
  auto got = log.Read(q);
  if (!got) return Fail(got.error());
  if (got->entries.empty()) {
    std::printf("Nothing recorded%s.\n", o.machine || o.since ? " that matches" : " yet");
  }
  for (const auto& e : got->entries) {
    std::string who = e.name.empty() ? (e.machine.empty() ? "-" : e.machine.substr(0, 12)) : e.name;
    std::string line = e.ts;
    if (line.size() > 10 && line[10] == 'T') line[10] = ' ';
    line += "  " + e.action + std::string(e.action.size() < 10 ? 10 - e.action.size() : 0, ' ') + "  " + who;
    if (!e.detail.empty()) line += "  " + e.detail;
    if (!e.result.empty()) line += "  -> " + e.result;
    if (e.duration_ms > 0) line += " (" + base::GoDuration(std::chrono::milliseconds(e.duration_ms)) + ")";
    // Names and details may come from machines: no control character
    // reaches the terminal.
    std::printf("%s\n", Printable(line).c_str());
  }
  if (got->unreadable > 0) {
    std::fprintf(stderr, "tindrell-cli: %d unreadable line%s in %s skipped.\n", got->unreadable,
                 got->unreadable == 1 ? "" : "s", log.Path().c_str());
  }
  return kExitOK;
}

}  // namespace tindrell::cli
