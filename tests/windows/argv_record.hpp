// What argv_recorder.exe wrote, read back: one argument per record, its
// byte count, a colon, the UTF-8 bytes and a line break.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// The whole of a record once it can be read; nothing while it cannot. The
// recorder renames its record into place, and for a moment after the
// rename its handle (opened for deletion) still holds the file: a reader
// that does not share deletion, as the C runtime's does not, cannot open it
// then, although it exists. A wait for a record waits for this, not for
// the file to exist.
inline std::optional<std::string> ReadRecord(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tindrell::testsupport
