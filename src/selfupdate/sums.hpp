// The SHA256SUMS file published with each release.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tindrell::selfupdate {

// File name -> lower-case hex digest. Lines that are empty, comments ("#"),
// or not exactly "<64 hex digits> <name>" (the name optionally marked binary
// with one leading "*") are skipped; a later line for a name wins.
std::map<std::string, std::string> ParseSums(std::string_view text);

}  // namespace tindrell::selfupdate
