#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/filelock.hpp"

namespace tindrell::platform {

// flock rather than fcntl's record locks: a record lock is dropped when the
// process closes any descriptor of the file, which a later ReadFile of the
// same path would do behind the holder's back.
base::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return base::Error::New("lock " + path + ": " + std::strerror(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
  // Closing the only descriptor releases the lock.
  ::close(static_cast<int>(handle_));
}

}  // namespace tindrell::platform

#endif  // !_WIN32
