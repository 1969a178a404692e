// File-system paths from and to the UTF-8 text every module passes around.
// On Windows std::filesystem::path reads a std::string in the system's
// code page, which turns any non-ASCII name (a profile folder named "Zoë")
// into a different path; these read and write UTF-8 on every OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tindrell::base {

inline std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tindrell::base
