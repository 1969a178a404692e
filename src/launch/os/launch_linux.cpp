#if !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "launch/launch.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"

namespace tindrell::launch {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path execvp would run for `program`: a name with a slash as it is, else
// the first executable file of that name in a PATH directory (an empty entry
// is the current directory, as for the shell).
std::string findProgram(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return isExecutableFile(program) ? program : std::string();
  const std::string path = platform::GetEnv("PATH");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate;
    candidate.append(dir.empty() ? std::string_view(".") : dir).append("/").append(program);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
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

// What a Linux operator has: a Remote Desktop client from the desktop's
// packages and the desktop's terminal.
void launchRDP(const LaunchEnv& env, const LaunchTarget& t) { launchRDPWithFreeRDP(env, t); }
void launchSSH(const LaunchEnv& env, const LaunchTarget& t) { launchSSHInTerminal(env, t); }

}  // namespace tindrell::launch

#endif  // !_WIN32
