// The running program's file and its restart on Windows. A running
// executable cannot be replaced or deleted there, but it can be renamed:
// the old file moves aside first and the new one takes its name.
#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "platform/os/win_util.hpp"
#include "selfupdate/install.hpp"

namespace tindrell::selfupdate {

using base::Error;
namespace win = platform::win;

base::Result<std::string> ownExecutable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) {
    return Error::New("selfupdate: cannot find the running program: " + win::ErrorText(::GetLastError()));
  }
  buf.resize(n);
  // Links resolved; the path as given when that fails.
  HANDLE h = ::CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::Narrow(buf);
  std::wstring final(32768, L'\0');
  const DWORD m = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  ::CloseHandle(h);
  if (m == 0 || m >= final.size()) return win::Narrow(buf);
  final.resize(m);
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final = L"\\\\" + final.substr(8);
  } else if (final.rfind(L"\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  return win::Narrow(final);
}

Error relaunch() {
  auto exe = ownExecutable();
  if (!exe) return exe.error();
  return relaunchFrom(*exe);
}

Error relaunchFrom(const std::string& exe) {
  const std::wstring path = win::Widen(exe);
  const std::wstring dir = std::filesystem::path(path).parent_path().wstring();
  std::wstring cmd = L"\"" + path + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
    return Error::New("start " + exe + ": " + win::ErrorText(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

namespace detail {

Error moveAside(const std::string& exe, const std::string& aside) {
  if (!::MoveFileExW(win::Widen(exe).c_str(), win::Widen(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Error::New("rename " + exe + " " + aside + ": " + win::ErrorText(::GetLastError()));
  }
  return {};
}

Error putInPlace(const std::string& newPath, const std::string& exe) { return platform::RenameReplace(newPath, exe); }

}  // namespace detail

}  // namespace tindrell::selfupdate
