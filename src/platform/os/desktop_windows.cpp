#if defined(_WIN32)

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
// windows.h (through win_util.hpp) must come before shellapi.h.
#include "platform/os/win_util.hpp"

#include <shellapi.h>

namespace tindrell::platform {

using win::ErrorText;
using win::Narrow;
using win::Widen;

std::string HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return Narrow(name);
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring dir(buf, n);
  // "C:\Users\x\AppData\Local\Temp\" without its separator, but a drive
  // root keeps it.
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return Narrow(dir);
}

namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or is empty, with quotes and the backslashes
// before them escaped.
void AppendArg(std::wstring& cmd, const std::wstring& s) {
  if (!cmd.empty()) cmd.push_back(L' ');
  if (s.empty()) {
    cmd += L"\"\"";
    return;
  }
  bool needsBackslash = false, hasSpace = false;
  for (wchar_t c : s) {
    if (c == L'"' || c == L'\\') needsBackslash = true;
    if (c == L' ' || c == L'\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) {
    cmd += s;
    return;
  }
  if (!needsBackslash) {
    cmd += L'"';
    cmd += s;
    cmd += L'"';
    return;
  }
  if (hasSpace) cmd += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      cmd.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    cmd += c;
  }
  if (hasSpace) {
    cmd.append(slashes, L'\\');
    cmd += L'"';
  }
}

// The system's own `file` (a bare file name), from the system folder or else
// the Windows folder; empty when it is in neither, with the folders tried
// in `tried`.
std::wstring SystemFile(const std::wstring& file, std::wstring* tried) {
  for (auto folderOf : {::GetSystemDirectoryW, ::GetWindowsDirectoryW}) {
    wchar_t buf[MAX_PATH + 1] = {};
    const UINT n = folderOf(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) continue;
    std::wstring path(buf, n);
    if (path.back() != L'\\') path.push_back(L'\\');
    path += file;
    if (IsFile(path)) return path;
    if (tried) *tried += (tried->empty() ? L"" : L" or ") + std::wstring(buf, n);
  }
  return {};
}

bool HasFolder(const std::wstring& name) { return name.find_first_of(L"\\/:") != std::wstring::npos; }

// "cmd" -> "cmd.exe"; a name with an extension stays as it is.
std::wstring WithExe(const std::wstring& name) { return name.find(L'.') == std::wstring::npos ? name + L".exe" : name; }

// The file to run for `program`: for a bare name ("cmd", "mstsc",
// "explorer.exe") the system's own, from the system folder or else the
// Windows folder, and nothing from anywhere else. Left to find it itself,
// CreateProcess would look in our own folder and the current one first, so
// a cmd.exe left in a downloads folder or on a share would run in place of
// the system's. A name with a folder is run as given (empty here).
base::Result<std::wstring> ApplicationFor(const std::string& program) {
  const std::wstring name = Widen(program);
  if (name.empty() || HasFolder(name)) return std::wstring();
  std::wstring tried;
  if (std::wstring path = SystemFile(WithExe(name), &tried); !path.empty()) return path;
  return base::Error::New("start " + program + ": no such program in " + Narrow(tried));
}

// Starts `application` (none: the first word of `cmd`, found by Windows'
// own search) with the whole command line `cmd`.
base::Error Spawn(const std::string& program, const std::wstring& application, std::wstring cmd, bool hidden) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  // The command line still names the program as it was given: that is
  // what the program sees as its own name.
  const wchar_t* file = application.empty() ? nullptr : application.c_str();
  if (!::CreateProcessW(file, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return base::Error::New("start " + program + ": " + ErrorText(::GetLastError()));
  }
  // Nothing waits for it; closing the handles lets Windows forget it when it
  // ends.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

base::Error Start(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  auto application = ApplicationFor(program);
  if (!application.ok()) return application.error();
  std::wstring cmd;
  AppendArg(cmd, Widen(program));
  for (const auto& a : args) AppendArg(cmd, Widen(a));
  return Spawn(program, *application, std::move(cmd), hidden);
}

// Whether a PATH entry names a folder from the root of a drive or share
// ("C:\\Tools", "\\\\server\\share"), not one read against the current
// folder ("", ".", "bin", "..\\bin", "C:bin", "\\bin").
bool IsAbsoluteFolder(const std::wstring& dir) {
  if (dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 3 && (dir[0] == L'\\' || dir[0] == L'/') && dir[1] == dir[0];
}

}  // namespace

base::Error runCommandLine(const std::string& commandLine) {
  auto application = ApplicationFor("cmd");
  if (!application.ok()) return application.error();
  return Spawn("cmd", *application, L"\"" + *application + L"\" /c " + Widen(commandLine), false);
}

std::string systemProgram(const std::string& name) {
  const std::wstring w = Widen(name);
  if (w.empty() || HasFolder(w)) return {};
  return Narrow(SystemFile(WithExe(w), nullptr));
}

std::string findProgram(const std::string& name) {
  const std::wstring w = Widen(name);
  if (w.empty()) return {};
  if (HasFolder(w)) return IsFile(w) ? name : std::string();
  // Only .exe: the other extensions of PATHEXT are scripts (.bat, .cmd)
  // or worse, and a name given with an extension of its own is used as
  // it is.
  const std::wstring file = WithExe(w);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t semi = std::min(path.find(L';', at), path.size());
    std::wstring dir = path.substr(at, semi - at);
    at = semi + 1;
    // An entry may be quoted, for a folder with a semicolon in its name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!IsAbsoluteFolder(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (IsFile(dir + file)) return Narrow(dir + file);
  }
  return {};
}

std::string findSsh() {
  // Windows' own OpenSSH client lives in a folder of the system folder;
  // PATH normally names it, but a PATH folder before it could hold another.
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) {
    std::wstring own(buf, n);
    if (own.back() != L'\\') own.push_back(L'\\');
    own += L"OpenSSH\\ssh.exe";
    if (IsFile(own)) return Narrow(own);
  }
  return findProgram("ssh");
}

base::Error runHidden(const std::string& program, const std::vector<std::string>& args) {
  return Start(program, args, true);
}

base::Error runNormal(const std::string& program, const std::vector<std::string>& args) {
  return Start(program, args, false);
}

base::Result<int> runAttached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  AppendArg(cmd, Widen(program));
  for (const auto& a : args) AppendArg(cmd, Widen(a));
  // The child shares our console; Ctrl-C reaches it through the console
  // itself, so nothing needs forwarding.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi)) {
    return base::Error::New("start " + program + ": " + ErrorText(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  const bool got = ::GetExitCodeProcess(pi.hProcess, &code) != 0;
  ::CloseHandle(pi.hProcess);
  if (!got) return base::Error::New("wait for " + program + ": " + ErrorText(::GetLastError()));
  return static_cast<int>(code);
}

base::Error openExternal(const std::string& target) {
  const std::wstring w = Widen(target);
  // The Ex form reports a system error code (ShellExecute's own codes up to
  // 32 read as unrelated system errors: no handler, 31, is "General
  // failure"), and shows no box of its own: the caller says what failed.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = w.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return base::Error::New("open " + target + ": " + ErrorText(::GetLastError()));
  return {};
}

base::Error showInFileManager(const std::string& file, const std::string& dir) {
  const std::wstring wfile = Widen(file);
  const DWORD attrs = wfile.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wfile.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return Start("explorer.exe", {"/select," + file}, false);
  return Start("explorer.exe", {dir}, false);
}

}  // namespace tindrell::platform

#endif  // _WIN32
