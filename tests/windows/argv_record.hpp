// What argv_recorder.exe wrote, read back: one argument per record, its
// byte count, a colon, the UTF-8 bytes and a line break.
#pragma once
#include <string>
#include <vector>

namespace tindrell::testsupport {

inline std::vector<std::string> ParseArgvRecord(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    const std::size_t len = std::stoul(text.substr(at, colon - at));
    out.push_back(text.substr(colon + 1, len));
    at = colon + 1 + len + 1;
  }
  return out;
}

}  // namespace tindrell::testsupport
