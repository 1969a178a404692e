/*
 * Keeps a recency list and a hash index into it in step under one mutex, so that lookup, refresh
 * and eviction of an entry take constant time on average.
 */
#include "nostr/replay.hpp"

namespace tindrell::nostr {

namespace {
constexpr std::size_t kInitialIndexRoom = 1024;
}

ReplayCache::ReplayCache(std::size_t size, std::chrono::system_clock::duration ttl, base::NowFunc clock)
    : size_(size > 0 ? size : kDefaultReplaySize),
      ttl_(ttl > ttl.zero() ? ttl : std::chrono::duration_cast<std::chrono::system_clock::duration>(kDefaultReplayTTL)),
      clock_(clock ? std::move(clock) : base::NowFunc(base::SystemNow)) {
  index_.reserve(kInitialIndexRoom);
}

void ReplayCache::RemoveLocked(List::iterator it) {
  // The index entry goes first, because its key views the string inside the list node.
  index_.erase(std::string_view(it->id));
  recency_.erase(it);
}

bool ReplayCache::Seen(std::string_view id) {
  if (id.empty()) return true;
  const base::WallTime now = clock_();
  std::lock_guard lk(mu_);

  if (auto found = index_.find(id); found != index_.end()) {
    const List::iterator it = found->second;
    if (now < it->expires) {
      // splice relinks the node without moving it, so the indexed iterator and key stay valid.
      recency_.splice(recency_.begin(), recency_, it);
      return true;
    }
    RemoveLocked(it);
  }

  while (!recency_.empty() && !(recency_.back().expires > now)) RemoveLocked(std::prev(recency_.end()));
  while (!recency_.empty() && recency_.size() >= size_) RemoveLocked(std::prev(recency_.end()));

  // Room was made first: with size_ 2 and two live entries, the least recent has just been
  // evicted.
  recency_.push_front(replayEntry{std::string(id), now + ttl_});
  index_.emplace(std::string_view(recency_.front().id), recency_.begin());
  return false;
}

void ReplayCache::Forget(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto found = index_.find(id); found != index_.end()) RemoveLocked(found->second);
}

std::size_t ReplayCache::Len() const {
  std::lock_guard lk(mu_);
  return recency_.size();
}

}  // namespace tindrell::nostr
