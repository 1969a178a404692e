#include "proto/machinefilter.hpp"

#include <algorithm>
#include <array>

#include "proto/unicode.hpp"

namespace tindrell::proto {

namespace {

struct OSAliases {
  std::string_view key;
  std::array<std::string_view, 4> aliases;  // unused slots are empty
};

constexpr std::array<OSAliases, 3> kOSAliases = {{
    {"darwin", {"mac", "macos", "osx", "apple"}},
    {"windows", {"win", "pc", "", ""}},
    {"linux", {"unix", "", "", ""}},
}};

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool anyContains(std::span<const std::string> tags, std::string_view term) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return Contains(ToLower(t), term); });
}

std::string normaliseOSKey(std::string_view os) { return ToLower(TrimSpace(os)); }

bool osMatches(std::string_view key, std::string_view term) {
  if (key.empty()) return false;
  if (Contains(key, term)) return true;
  for (const auto& entry : kOSAliases) {
    if (entry.key != key) continue;
    for (std::string_view alias : entry.aliases) {
      if (!alias.empty() && Contains(alias, term)) return true;
    }
  }
  return false;
}

}  // namespace

MachineFilter ParseMachineFilter(std::string_view query) {
  struct Prefix {
    std::string_view text;
    std::vector<std::string> MachineFilter::*list;
  };
  static constexpr std::array<Prefix, 3> kPrefixes = {{
      {"name:", &MachineFilter::Names},
      {"tag:", &MachineFilter::Tags},
      {"os:", &MachineFilter::OS},
  }};
  MachineFilter f;
  for (std::string& word : SplitFields(ToLower(query))) {
    bool prefixed = false;
    for (const auto& p : kPrefixes) {
      if (word.rfind(p.text, 0) != 0) continue;
      prefixed = true;
      if (word.size() > p.text.size()) (f.*p.list).push_back(word.substr(p.text.size()));
      break;
    }
    if (!prefixed) f.Terms.push_back(std::move(word));
  }
  return f;
}

bool MachineFilter::Matches(std::string_view name, std::string_view os, std::span<const std::string> tags) const {
  const std::string lname = ToLower(name);
  const std::string key = normaliseOSKey(os);
  for (const auto& t : Names) {
    if (!Contains(lname, t)) return false;
  }
  for (const auto& t : Tags) {
    if (!anyContains(tags, t)) return false;
  }
  for (const auto& t : OS) {
    if (!osMatches(key, t)) return false;
  }
  for (const auto& t : Terms) {
    if (!Contains(lname, t) && !anyContains(tags, t) && !osMatches(key, t)) return false;
  }
  return true;
}

}  // namespace tindrell::proto
