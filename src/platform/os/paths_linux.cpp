#if !defined(_WIN32)

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace tindrell::platform {

std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  if (std::string home = GetEnv("HOME"); !home.empty()) return home;
  // Services and some sudo set-ups run without HOME; the password database
  // still knows.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

namespace {

// The XDG base-directory rule: a relative value is to be ignored.
std::string XdgDir(std::string_view var, std::string_view fallback_under_home) {
  if (std::string v = GetEnv(var); !v.empty() && v.front() == '/') return v;
  std::string home = HomeDir();
  if (home.empty()) return {};
  return home + "/" + std::string(fallback_under_home);
}

}  // namespace

std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

}  // namespace tindrell::platform

#endif  // !_WIN32
