// The account's display name: kept in client_name in the state directory,
// suggested from the computer's name when none is saved, and the name this
// client gives itself when it pairs with a machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "state/store.hpp"

namespace tindrell::app {

inline constexpr std::string_view kFriendlyNameFile = state::kClientNameFile;
inline constexpr std::size_t kMaxMachineNameBytes = 64;
inline constexpr std::string_view kDefaultPairName = "Tindrell";

// The saved name (trimmed) and false; or, when none is saved, the suggested
// name and true. A suggested name is shown but not written.
std::pair<std::string, bool> loadFriendlyName(const state::Store& store);
// Writes the name whole, in place, mode 0600.
base::Error saveFriendlyName(const state::Store& store, std::string_view name);

// The computer's host name made presentable; empty when it cannot be read.
std::string suggestedMachineName();
// Trimmed, one ".local" or ".lan" suffix dropped, at most 64 bytes.
std::string sanitiseMachineName(std::string_view text);

// The name given to machines: the name, else the suggested name, else
// "Tindrell".
std::string pairName(std::string_view name);
std::string pairNameFrom(std::string_view name, std::string_view fallback);

}  // namespace tindrell::app
