/*
 * Tells whether a shell name is one of six known names by comparing text; an empty Shell matches
 * none.
 */
#include "proto/bodies.hpp"

#include <array>

namespace tindrell::proto {

bool Shell::Valid() const {
  static const std::array<const Shell*, 6> known = {&kShellPowerShell, &kShellPwsh, &kShellCmd,
                                                    &kShellBash,       &kShellSh,   &kShellRaw};
  for (const Shell* s : known) {
    if (*s == *this) return true;
  }
  return false;
}

}  // namespace tindrell::proto
