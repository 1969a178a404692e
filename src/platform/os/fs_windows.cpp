#if defined(_WIN32)

#include <string>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os/win_util.hpp"

namespace tindrell::platform {

using base::Error;
using base::Result;

const Error kNotExist = Error::Sentinel("file does not exist");
const Error kFileTooLarge = Error::Sentinel("file too large");

namespace {

// Windows reports a missing file and a missing directory on the way to it with different codes;
// both count as not existing.
Error SysError(std::string_view op, const std::string& path, DWORD code) {
  std::string text = std::string(op) + " " + path + ": " + win::ErrorText(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::WithCause(std::move(text), kNotExist);
  return Error::New(std::move(text));
}

// Accepts both separators. "C:\a" gives "C:", "\a" gives an empty text and "a" gives "."; MakeDirs
// stops its recursion on each of these.
std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error WriteAll(HANDLE h, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return SysError("write", path, ::GetLastError());
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Full sharing lets other programs write, rename or delete the file while it is being read.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // The leading :: picks the Win32 function; without it the name would find this namespace's own
    // ReadFile.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return SysError("read", path, err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  const auto notRegular = [&] { return Error::New("read " + path + ": not a regular file"); };
  const auto tooLarge = [&] {
    return Error::WithCause("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", kFileTooLarge);
  };
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that the handle says
  // what the name is instead of a bare "access denied".
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  // Devices (NUL, CON, COM1) and pipes open like files; only a file on a
  // disk that is not a folder is one.
  if (::GetFileType(h) != FILE_TYPE_DISK) return notRegular();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return SysError("read", path, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return notRegular();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return SysError("read", path, ::GetLastError());
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[16384];
  // One byte past the bound tells a file that grew from one that fits.
  while (out.size() <= maxBytes) {
    const std::size_t left = maxBytes + 1 - out.size();
    const DWORD want = static_cast<DWORD>(left < sizeof buf ? left : sizeof buf);
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) return SysError("read", path, ::GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
  }
  base::SecureZero(out);
  return tooLarge();
}

// Works from the deepest existing directory down: for "C:\a\b" with neither present, it makes
// "C:\a" first and then "b".
Error MakeDirs(const std::string& path) {
  if (path.empty()) return Error::New("mkdir : empty path");
  const std::wstring w = win::Widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return SysError("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = DirOf(path);
  // Stop at the drive ("C:") or the top of a UNC path.
  if (parent != path && parent != "." && !parent.empty() && parent.back() != ':' && parent.find_first_not_of("/\\") != std::string::npos) {
    if (Error e = MakeDirs(parent)) return e;
  }
  // The profile directory is already private to the user; the new directory
  // inherits its access list.
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process may have created the directory since the attribute check, so this code is
    // not a failure.
    if (err != ERROR_ALREADY_EXISTS) return SysError("mkdir", path, err);
  }
  return {};
}

Error WriteFilePrivate(const std::string& path, std::string_view data) {
  // Empties an existing file. With share mode 0 nobody else can open it until it is closed, so no
  // reader sees it half written.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  Error e = WriteAll(h, path, data);
  // CloseHandle comes first in the condition so that it runs even after a failed write; the write
  // error is the one kept.
  if (!::CloseHandle(h) && !e) e = SysError("close", path, ::GetLastError());
  return e;
}

Error AppendLinePrivate(const std::string& path, std::string_view line) {
  // Append-only access: every write lands at the end, even with another
  // process appending too.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  // The missing line break, the line and its own break are gathered into one buffer, so they
  // normally go out in a single write and another appender cannot land between them.
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    char last = '\n';
    DWORD got = 0;
    OVERLAPPED at{};
    // The 64-bit position of the last byte is split in two: a size of 0x100000001 gives Offset 0
    // and OffsetHigh 1.
    at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    if (::ReadFile(h, &last, 1, &got, &at) && got == 1 && last != '\n') out += '\n';
  }
  out.append(line);
  out += '\n';
  Error e = WriteAll(h, path, out);
  if (!::CloseHandle(h) && !e) e = SysError("close", path, ::GetLastError());
  return e;
}

Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(win::Widen(path).c_str())) return SysError("remove", path, ::GetLastError());
  return {};
}

// A file another process (or thread) has open cannot be replaced: the
// rename fails with "access denied" or a sharing violation for as long as
// the handle stays, which for a reader of a state file is a few
// milliseconds. Waits of 1, 2, 4 ... up to 50 ms, about two seconds in
// all, outlast any such reader; an error that persists is real.
Error RenameReplace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win::Widen(from), wto = win::Widen(to);
  DWORD wait_ms = 1, waited_ms = 0;
  for (;;) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!held || waited_ms >= 2000) return Error::New("rename " + from + " " + to + ": " + win::ErrorText(err));
    ::Sleep(wait_ms);
    waited_ms += wait_ms;
    wait_ms = wait_ms >= 50 ? 50 : wait_ms * 2;
  }
}

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string path;
  // Lives outside the loop so the final message carries the last real cause, be it a taken name
  // after 100 tries or the error that ended the search.
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + "\\" + std::string(prefix) + std::to_string(crypto::RandomUniform(4294967296ULL));
    HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<TempFile>(new TempFile(path, reinterpret_cast<std::intptr_t>(h)));
    }
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return SysError("open", path, err);
}

// Only closes the handle; the file stays on disk.
TempFile::~TempFile() {
  if (open_) ::CloseHandle(AsHandle(handle_));
}

// Windows has no permission bits; the file inherits the private access list
// of the user's profile directory.
Error TempFile::SetPrivateMode() { return {}; }

Error TempFile::Write(std::string_view data) { return WriteAll(AsHandle(handle_), path_, data); }

// Needs the handle still open, so call it after the last Write and before Close.
Error TempFile::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return SysError("sync", path_, ::GetLastError());
  return {};
}

Error TempFile::Close() {
  if (!open_) return Error::New("close " + path_ + ": file already closed");
  // Cleared first, so neither a second Close nor the destructor touches the handle again.
  open_ = false;
  if (!::CloseHandle(AsHandle(handle_))) return SysError("close", path_, ::GetLastError());
  return {};
}

}  // namespace tindrell::platform

#endif  // _WIN32
