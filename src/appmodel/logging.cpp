#include "appmodel/logging.hpp"

#include "state/store.hpp"
#include "platform/fs.hpp"

namespace tindrell::app {

std::string logFilePath(const std::string& dir) { return state::JoinPath(dir, kLogFileName); }

std::pair<std::shared_ptr<base::Logger>, std::function<void()>> newFileLogger(const std::string& dir, bool debug) {
  if (dir.empty()) return base::NewFileLogger("", debug);
  // A directory that cannot be made shows up as a file that cannot be
  // opened, which falls back to standard error.
  (void)platform::MakeDirs(dir);
  return base::NewFileLogger(logFilePath(dir), debug);
}

bool debugEnabled(const std::string& dir) {
  // Present is what counts; a marker we may not read is still there.
  auto marker = platform::ReadFile(state::JoinPath(dir, kDebugMarker));
  return marker.ok() || !marker.error().Is(platform::kNotExist);
}

base::Error setDebugEnabled(const std::string& dir, bool on) {
  const std::string path = state::JoinPath(dir, kDebugMarker);
  if (on) return platform::WriteFilePrivate(path, "");
  base::Error err = platform::RemoveFile(path);
  if (err && err.Is(platform::kNotExist)) return {};
  return err;
}

std::string debugToggleText(bool on, const std::string& logPath) {
  if (on) {
    return "Detailed logging is on from the next time you start Tindrell.\n\nIt records relays, message routing and "
           "how each tunnel is built — turn it on, restart, then reproduce the problem.\n\n" +
           logPath;
  }
  return "Detailed logging is off from the next time you start Tindrell.\n\nThe existing log is kept. It can name the "
         "machines you connect to, so read it before sending it to anyone.\n\n" +
         logPath;
}

}  // namespace tindrell::app
