// The running program's file and its restart on POSIX systems.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "selfupdate/install.hpp"

extern char** environ;

namespace tindrell::selfupdate {

using base::Error;

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

base::Result<std::string> ownExecutable() {
  std::error_code ec;
  std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Error::New("selfupdate: cannot find the running program: " + ec.message());
  // Once an update has taken its name the kernel marks the running file
  // deleted; the name itself now holds the new program.
  const std::string_view deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
    p.resize(p.size() - deleted.size());
  }
  return p;
}

Error relaunch() {
  auto exe = ownExecutable();
  if (!exe) return exe.error();
  return relaunchFrom(*exe);
}

Error relaunchFrom(const std::string& exe) {
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sysError("start", exe, rc);
  return {};
}

namespace detail {

// A second name for the running file: `exe` never stops naming a whole
// program, whatever moment the installer is stopped at.
Error moveAside(const std::string& exe, const std::string& aside) {
  if (::link(exe.c_str(), aside.c_str()) == 0) return {};
  const int err = errno;
  // File systems without hard links: a plain rename, as elsewhere.
  if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
    if (::rename(exe.c_str(), aside.c_str()) == 0) return {};
    return sysError("rename", exe, errno);
  }
  return sysError("link", exe, err);
}

Error putInPlace(const std::string& newPath, const std::string& exe) { return platform::RenameReplace(newPath, exe); }

}  // namespace detail

}  // namespace tindrell::selfupdate
