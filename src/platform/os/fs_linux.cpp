/*
 * Gives the platform layer its file access on non-Windows systems through raw descriptors, turning
 * failed calls into errors of the form "op path: reason". Reads gather a file into a string, with
 * a plain form and a bounded one that accepts only regular files. Writers share one loop that
 * finishes partial writes, and files and folders created here are open to their owner alone. To
 * replace a file durably, a caller creates a TempFile in the target's folder, writes, syncs and
 * closes it, then passes its path to RenameReplace, which also flushes the folder entry.
 */
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "platform/fs.hpp"

namespace tindrell::platform {

using base::Error;
using base::Result;

const Error kNotExist = Error::Sentinel("file does not exist");
const Error kFileTooLarge = Error::Sentinel("file too large");

namespace {

// "op path: reason", keeping kNotExist in the chain for ENOENT.
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return Error::WithCause(std::move(text), kNotExist);
  return Error::New(std::move(text));
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the
// result can always be opened as a folder name.
std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A write may take only part of the data, so the view shrinks by what was taken until nothing is
// left. Empty data succeeds without a system call.
Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  const auto notRegular = [&] { return Error::New("read " + path + ": not a regular file"); };
  const auto tooLarge = [&] {
    return Error::WithCause("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", kFileTooLarge);
  };
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Should the name have become a pipe meanwhile, O_NONBLOCK keeps the open
  // from waiting for a writer; the check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SysError("open", path, errno);
  // Closes the descriptor on every return below. The errors returned there read errno while the
  // result is being built, before this destructor runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asked again of the open descriptor: the name may have come to mean another file since the stat
  // above, and this answer is about the file actually read.
  if (::fstat(fd, &st) != 0) return SysError("read", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // One byte past the bound tells a file that grew from one that fits.
  while (out.size() <= maxBytes) {
    // With maxBytes 10 and 8 bytes held, this asks for at most 3; receiving all 3 makes 11, which
    // ends the loop as too large.
    const std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The content is wiped before the string is freed, so a rejected file leaves no copy in this
  // buffer.
  base::SecureZero(out);
  return tooLarge();
}

// Creates missing parents first, by recursion. For "/a/b/c" with only "/a" present, it makes
// "/a/b" and then "/a/b/c"; folders that already exist keep their mode.
Error MakeDirs(const std::string& path) {
  if (path.empty()) return Error::New("mkdir : empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent)) return e;
  }
  // EEXIST counts as success: another process may have made the folder since the stat, and for
  // "a/b/" the parent step has already made "a/b".
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return {};
}

Error WriteFilePrivate(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  // An older file may have been created with wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("chmod", path, err);
  }
  if (Error e = WriteAll(fd, path, data)) {
    ::close(fd);
    return e;
  }
  // Some file systems report a failed write only at close, so its result matters here.
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

// Ends an unterminated last line first: appending "two" to a file holding "one" gives
// "one\ntwo\n". Read access is needed for that look at the last byte.
Error AppendLinePrivate(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    out += '\n';
  }
  out.append(line);
  out += '\n';
  Error e = WriteAll(fd, path, out);
  // An earlier write error is kept in preference to one from close.
  if (::close(fd) != 0 && !e) e = SysError("close", path, errno);
  return e;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return Error::New("rename " + from + " " + to + ": " + std::strerror(err));
  }
  // Best effort: the rename has happened either way, and some file systems
  // refuse fsync on a directory.
  const int dfd = ::open(DirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + "/" + std::string(prefix) + std::to_string(crypto::RandomUniform(4294967296ULL));
    // O_EXCL makes the open fail if the name exists, so an existing file is never reused; only
    // that case draws another number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(path, fd));
    if (errno != EEXIST) return SysError("open", path, errno);
  }
  return SysError("open", path, EEXIST);
}

// Only the descriptor is released; the file stays on disk under its name.
TempFile::~TempFile() {
  if (open_) ::close(static_cast<int>(handle_));
}

Error TempFile::SetPrivateMode() {
  if (::fchmod(static_cast<int>(handle_), 0600) != 0) return SysError("chmod", path_, errno);
  return {};
}

Error TempFile::Write(std::string_view data) { return WriteAll(static_cast<int>(handle_), path_, data); }

Error TempFile::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return SysError("sync", path_, errno);
  return {};
}

Error TempFile::Close() {
  if (!open_) return Error::New("close " + path_ + ": file already closed");
  // Cleared before the call so that the destructor won't close the same number again, even when
  // close reports an error; by then it could belong to another file.
  open_ = false;
  if (::close(static_cast<int>(handle_)) != 0) return SysError("close", path_, errno);
  return {};
}

}  // namespace tindrell::platform

#endif  // !_WIN32
