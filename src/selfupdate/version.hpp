// Release versions as tags carry them ("v0.6.34", "1.0.0-rc1"), and which of
// two is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::selfupdate {

struct Version {
  std::vector<std::uint64_t> numbers;
  std::string suffix;  // after the first "-" or "+", empty when none
};

// nullopt when the text is not a version: an empty numeric part, or a piece
// that is not a decimal integer.
std::optional<Version> splitVersion(std::string_view text);

// True when `candidate` is a later release than `current`; false whenever
// either is not a version.
bool isNewer(std::string_view current, std::string_view candidate);

// The build's version as the user sees it: "dev" when it has none.
std::string displayVersion(std::string_view build);

// True for a release tag this program may put into a download address and
// show: 1 to 128 characters of letters, digits, ".", "_", "+" and "-".
bool usableTag(std::string_view tag);

}  // namespace tindrell::selfupdate
