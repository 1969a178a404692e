// The state directory's lock, shared by every process that writes there
// (the desktop app and tindrell-cli, or two of either). Whoever reads a
// state file in order to change it and write it back (peers.json,
// settings.json, forwards.json, portpins.json, dismissed-approvals.json, an
// account replacement, the activity log's move aside) holds it from the
// read to the rename, so that no process writes back a copy that misses
// another's change. Files are still replaced atomically, so readers that
// only read take no lock.
//
// One lock covers the whole directory: the writes are small and rare, and a
// replacement that touches four files needs no order among four locks.
//
// Threads: within a process the lock is also a mutex. A thread that already
// holds it may take it again (a locked operation calling another one); the
// operating system's lock is taken at the outermost level only, since a
// second file handle would wait for the first. Lock order: a class's own
// mutex first, then this lock; no other lock is taken while holding it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::state {

// Kept in the state directory, empty, never removed.
inline constexpr std::string_view kStateLockFile = "state.lock";

class StateLock {
 public:
  // Waits until this thread holds the lock of the state directory `dir`
  // (created on first use as dir/state.lock). Fails when the lock file
  // cannot be opened, for instance in a directory that is not writable.
  static base::Result<StateLock> Take(const std::string& dir);

  StateLock(StateLock&& other) noexcept : held_(std::move(other.held_)) {}
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

  struct Dir;  // one per state directory and process

 private:
  explicit StateLock(std::shared_ptr<Dir> held) : held_(std::move(held)) {}
  std::shared_ptr<Dir> held_;
};

}  // namespace tindrell::state
