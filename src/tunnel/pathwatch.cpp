#include "tunnel/pathwatch.hpp"

namespace tindrell::tunnel {

void watchPath(const base::Context& ctx, const Registry& reg, const std::function<std::string()>& selected,
               const std::function<void(const PathBadge&)>& showPath) {
  do {
    showPath(reg.pathFor(selected()));
  } while (!ctx.WaitFor(kPathRefresh));
}

}  // namespace tindrell::tunnel
