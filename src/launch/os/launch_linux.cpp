#if !defined(_WIN32)

#include <string>

#include "launch/launch.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"

namespace tindrell::launch {

LaunchEnv osLaunchEnv() {
  LaunchEnv env;
  env.runHidden = platform::runHidden;
  env.runNormal = platform::runNormal;
  env.openExternal = platform::openExternal;
  env.writeTempFile = writeTempFile;
  env.runCommandLine = platform::runCommandLine;
  env.systemProgram = platform::systemProgram;
  env.findProgram = platform::findProgram;
  env.findSsh = platform::findSsh;
  env.getEnv = [](const std::string& name) { return platform::GetEnv(name); };
  return env;
}

// What a Linux operator has: a Remote Desktop client from the desktop's
// packages and the desktop's terminal.
void launchRDP(const LaunchEnv& env, const LaunchTarget& t) { launchRDPWithFreeRDP(env, t); }
void launchSSH(const LaunchEnv& env, const LaunchTarget& t) { launchSSHInTerminal(env, t); }

}  // namespace tindrell::launch

#endif  // !_WIN32
