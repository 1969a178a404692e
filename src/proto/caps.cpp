/*
 * Searches the constant capability tables and builds exec names; comparisons are exact, case
 * included, and an unknown name simply finds nothing.
 */
#include "proto/caps.hpp"

#include <algorithm>

namespace tindrell::proto {

std::optional<std::string_view> CapabilityGroupOf(std::string_view name) {
  for (const auto& c : kCapabilityNames) {
    if (c.name == name) return c.group;
  }
  return std::nullopt;
}

// The views point at string literals behind the tables, so they outlive the returned vector.
std::vector<std::string_view> CapabilityNamesOf(std::string_view group) {
  std::vector<std::string_view> out;
  for (const auto& g : kCapabilityGroups) {
    if (g.group != group) continue;
    for (const auto& c : g.names) out.push_back(c.name);
  }
  return out;
}

bool HasCapability(const std::vector<std::string>& caps, std::string_view name) {
  return std::find(caps.begin(), caps.end(), name) != caps.end();
}

std::string ExecCapability(std::string_view shell) { return "exec." + std::string(shell); }

}  // namespace tindrell::proto
