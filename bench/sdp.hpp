// Session descriptions shaped for the benchmarks that compare paths.
#pragma once

#include <sstream>
#include <string>

namespace tindrell::bench {

// Drops every candidate line that is not relayed, so neither end can take
// the direct path.
inline std::string RelayedCandidatesOnly(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) == 0 && line.find(" typ relay") == std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace tindrell::bench
