/*
 * Looks up per-user directories in the environment; an unset variable gives an empty path.
 */
#if defined(_WIN32)

#include <string>

#include "platform/os/win_util.hpp"
#include "platform/paths.hpp"

namespace tindrell::platform {

using win::Narrow;
using win::Widen;

std::string GetEnv(std::string_view name) {
  // The wide call, so profile paths with non-ASCII user names survive.
  const std::wstring wname = Widen(name);
  const DWORD need = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) return {};
  // The first call counts the terminator, the second does not: "abc" gives need 4 and got 3.
  std::wstring value(need, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  // A value that grew between the two calls no longer fits and is treated as unset.
  if (got == 0 || got >= need) return {};
  value.resize(got);
  return Narrow(value);
}

std::string HomeDir() { return GetEnv("USERPROFILE"); }

std::string UserDataDir() { return GetEnv("LOCALAPPDATA"); }

std::string UserConfigDir() { return GetEnv("APPDATA"); }

}  // namespace tindrell::platform

#endif  // _WIN32
