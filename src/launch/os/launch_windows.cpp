#if defined(_WIN32)

#include <string>

#include "launch/launch.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"
// windows.h comes through win_util.hpp.
#include "platform/os/win_util.hpp"

namespace tindrell::launch {

namespace {

// The full path of `program` (".exe" added when it has no extension) as
// the system's search order finds it, empty when it is nowhere.
std::string findProgram(const std::string& program) {
  if (program.empty()) return {};
  const std::wstring name = platform::win::Widen(program);
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH + 1, buf, nullptr);
  if (n == 0 || n > MAX_PATH) return {};
  return platform::win::Narrow(std::wstring(buf, n));
}

}  // namespace

LaunchEnv osLaunchEnv() {
  LaunchEnv env;
  env.runHidden = platform::runHidden;
  env.runNormal = platform::runNormal;
  env.openExternal = platform::openExternal;
  env.writeTempFile = writeTempFile;
  env.findProgram = findProgram;
  env.getEnv = [](const std::string& name) { return platform::GetEnv(name); };
  return env;
}

void launchRDP(const LaunchEnv& env, const LaunchTarget& t) { launchRDPWithMstsc(env, t); }
void launchSSH(const LaunchEnv& env, const LaunchTarget& t) { launchSSHWithCmd(env, t); }

}  // namespace tindrell::launch

#endif  // _WIN32
