// The machine's own description of itself, laid out as the desktop
// console's information report.
#include <cstdio>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "client/sysinfo.hpp"

namespace tindrell::cli {

int Info(const Options& o) {
  return AskMachine(
      o, kInfoTimeout,
      [](client::Session& s, const base::Context& ctx, const std::string& pk) { return s.Info(ctx, pk); },
      [](const proto::SysInfoOK& info, const Machine& m, state::Store& store) {
        // Only a stored machine is updated; an unknown key is left unknown.
        if (base::Error e = store.RememberAvailability(m.pubkey, info.availability)) {
          base::Log()->Warn("remember availability", {{"err", e}});
        }
        std::fputs(client::formatInfo(info).c_str(), stdout);
        return kExitOK;
      });
}

}  // namespace tindrell::cli
