// An exclusive lock on a file that other processes honour: flock on Linux,
// LockFileEx on Windows. It is what lets the desktop app and tindrell-cli
// change the same state directory without losing each other's writes.
//
// The lock belongs to the open file, not to the thread: a second FileLock
// on the same path waits for the first even inside one process, so a thread
// that takes it twice waits for itself for ever. Callers that nest go
// through state::StateLock, which counts the nesting and opens the file
// once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tindrell::platform {

class FileLock {
 public:
  // Opens (creating, mode 0600) the file at `path` and waits until this
  // process holds the exclusive lock on it. The file's contents are never
  // read or written; it exists only to be locked.
  static base::Result<std::unique_ptr<FileLock>> Acquire(const std::string& path);
  // Releases the lock and closes the file. The file stays: removing it
  // while another process waits on it would hand out two locks.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace tindrell::platform
