#if defined(_WIN32)

#include "platform/filelock.hpp"
#include "platform/os/win_util.hpp"

namespace tindrell::platform {

namespace {

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// The whole lock is the first byte of the file; a byte range beyond the end
// of the (empty) file can be locked like any other.
base::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Error::New("open " + path + ": " + win::ErrorText(::GetLastError()));
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return base::Error::New("lock " + path + ": " + win::ErrorText(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

FileLock::~FileLock() {
  OVERLAPPED at{};
  ::UnlockFileEx(AsHandle(handle_), 0, 1, 0, &at);
  ::CloseHandle(AsHandle(handle_));
}

}  // namespace tindrell::platform

#endif  // _WIN32
