#include "state/statelock.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/utf8path.hpp"
#include "state/store.hpp"
#include "platform/filelock.hpp"

namespace tindrell::state {

struct StateLock::Dir {
  std::string path;
  // Serialises this process's threads and lets the holder nest.
  std::recursive_mutex mu;
  int depth = 0;                             // guarded by mu
  std::unique_ptr<platform::FileLock> file;  // held while depth > 0
};

namespace {

// Two spellings of one directory ("dir", "dir/", "./dir", a symbolic link)
// must find one entry, or a thread holding the lock under one name would
// wait for itself under the other.
std::string Canonical(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(base::PathFromUtf8(dir), ec);
  if (ec) p = std::filesystem::absolute(base::PathFromUtf8(dir), ec).lexically_normal();
  if (ec) return dir;
  std::string out = base::PathToUtf8(p);
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') && out[out.size() - 2] != ':') out.pop_back();
  return out;
}

std::shared_ptr<StateLock::Dir> EntryFor(const std::string& dir) {
  static std::mutex mu;
  // Entries stay for the life of the process: a process uses a handful of
  // directories, and a lock taken must find the entry it was taken on.
  static std::map<std::string, std::shared_ptr<StateLock::Dir>> dirs;
  const std::string key = Canonical(dir);
  std::lock_guard lk(mu);
  auto& entry = dirs[key];
  if (!entry) {
    entry = std::make_shared<StateLock::Dir>();
    entry->path = key;
  }
  return entry;
}

}  // namespace

base::Result<StateLock> StateLock::Take(const std::string& dir) {
  std::shared_ptr<Dir> d = EntryFor(dir);
  d->mu.lock();
  if (d->depth == 0) {
    auto file = platform::FileLock::Acquire(JoinPath(d->path, kStateLockFile));
    if (!file) {
      d->mu.unlock();
      return base::Error::Wrap("client: lock the state directory", file.error());
    }
    d->file = std::move(*file);
  }
  ++d->depth;
  return StateLock(std::move(d));
}

StateLock::~StateLock() {
  if (!held_) return;  // moved from
  if (--held_->depth == 0) held_->file.reset();
  held_->mu.unlock();
}

}  // namespace tindrell::state
