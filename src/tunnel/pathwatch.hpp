// Internal to the tunnel module (the registry's users do not include it):
// the path watcher behind the registry's selected/showPath options, which
// keeps the path badge of the selected machine current.
//
// Threading: runs on a registry task for the registry's life; selected and
// showPath are called on that task.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::tunnel {

// The path badge refreshes this often.
inline constexpr auto kPathRefresh = std::chrono::seconds(2);

// Shows the badge of the machine `selected` names right away and then every
// kPathRefresh until ctx ends; blocks until then.
void watchPath(const base::Context& ctx, const Registry& reg, const std::function<std::string()>& selected,
               const std::function<void(const PathBadge&)>& showPath);

}  // namespace tindrell::tunnel
