#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/detached.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace tindrell::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string TempDir() {
  if (std::string dir = GetEnv("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

namespace {

enum class Output { Inherit, Discard, Attached };

// Starts the program with a clean signal state and, unless it is Attached,
// stdin from /dev/null (a launched program has no business reading the
// terminal we may have been started from). Returns the child's pid.
base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, Output out) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (out != Output::Attached) ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out == Output::Discard) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::New("start " + program + ": " + std::generic_category().message(rc));
  return pid;
}

// The exit status of the child, or -1 when it did not end within `limit`
// (it is then killed) or could not be waited for.
int WaitBounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// file:// URI of an absolute path: every byte outside the unreserved set and
// "/" is percent-encoded (a comma would otherwise split dbus-send's array).
std::string FileURI(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : abs) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

base::Error runHidden(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, Output::Inherit);
  if (!pid) return pid.error();
  // Reap it whenever it ends so it never lingers as a zombie.
  base::StartDetached([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

base::Error runNormal(const std::string& program, const std::vector<std::string>& args) {
  return runHidden(program, args);
}

base::Result<int> runAttached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, Output::Attached);
  if (!pid) return pid.error();
  int status = 0;
  for (;;) {
    if (::waitpid(*pid, &status, 0) == *pid) break;
    if (errno != EINTR) return base::Error::New("wait for " + program + ": " + std::generic_category().message(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

base::Error runCommandLine(const std::string& commandLine) { return runNormal("/bin/sh", {"-c", commandLine}); }

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string systemProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (const std::string path = dir + name; IsExecutableFile(path)) return path;
  }
  return {};
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const std::string path = GetEnv("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    // The shell reads an empty or relative entry against the current
    // directory, which may be anyone's (a download folder, a checkout).
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate.append("/").append(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string findSsh() { return findProgram("ssh"); }

base::Error openExternal(const std::string& target) { return runHidden("xdg-open", {target}); }

base::Error showInFileManager(const std::string& file, const std::string& dir) {
  struct stat st {};
  if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
    // The freedesktop file-manager interface selects the file; desktops
    // without it fall back to opening the folder.
    auto pid = Spawn("dbus-send",
                     {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                      "array:string:" + FileURI(file), "string:"},
                     Output::Discard);
    if (pid && WaitBounded(*pid, std::chrono::seconds(5)) == 0) return {};
  }
  return openExternal(dir);
}

}  // namespace tindrell::platform

#endif  // !_WIN32
