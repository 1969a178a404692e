// The machine table's search syntax: free words match name, tags or operating
// system; "name:", "tag:" and "os:" words match one of them. Every test is a
// substring test on lower-case text; operating systems also match by alias
// ("mac" finds darwin, "pc" finds windows, "unix" finds linux).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::proto {

// What the filter looks at in a machine record; a stored record adapts as
// MachineFields{rec.name, rec.os, rec.tags}.
struct MachineFields {
  std::string_view name;
  std::string_view os;
  std::span<const std::string> tags;
};

struct MachineFilter {
  std::vector<std::string> Terms;  // free words
  std::vector<std::string> Names;  // "name:" words
  std::vector<std::string> Tags;   // "tag:" words
  std::vector<std::string> OS;     // "os:" words

  // The empty filter matches every machine.
  bool Empty() const { return Terms.empty() && Names.empty() && Tags.empty() && OS.empty(); }
  bool Matches(std::string_view name, std::string_view os, std::span<const std::string> tags) const;
  bool Matches(const MachineFields& m) const { return Matches(m.name, m.os, m.tags); }
};

MachineFilter ParseMachineFilter(std::string_view query);

}  // namespace tindrell::proto
