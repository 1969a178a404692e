// Bounded, time-limited memory of identifiers already seen. Relays deliver
// the same event more than once (one copy per relay, replays after a
// reconnection, re-sends by an agent); ReplayCache turns the repeats into
// single deliveries. The pool keys it by gift-wrap event id, the session by
// envelope id.
#pragma once

#include <chrono>
#include <iterator>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace tindrell::nostr {

// The relay pool's cache when none is configured.
inline constexpr std::size_t kDefaultReplaySize = 16384;
inline constexpr std::chrono::hours kDefaultReplayTTL{48};
// The session's cache of envelope ids.
inline constexpr std::chrono::minutes kSessionReplayTTL{15};

class ReplayCache {
 public:
  // `size` is the capacity in entries and `ttl` the lifetime of an entry from
  // its insertion; a zero size or non-positive ttl falls back to the
  // defaults above. `clock` defaults to the system clock.
  explicit ReplayCache(std::size_t size = kDefaultReplaySize,
                       std::chrono::system_clock::duration ttl = kDefaultReplayTTL, base::NowFunc clock = {});

  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // True if `id` was seen before and has not expired; otherwise records it
  // and returns false. The empty id counts as seen and is never recorded.
  // A repeat refreshes the entry's recency but not its expiry.
  bool Seen(std::string_view id);

  // Drops `id` so that a later copy counts as new.
  void Forget(std::string_view id);

  // Entries held, expired ones included until they are evicted.
  std::size_t Len() const;

 private:
  struct replayEntry {
    std::string id;
    base::WallTime expires;
  };
  using List = std::list<replayEntry>;

  void RemoveLocked(List::iterator it);

  const std::size_t size_;
  const std::chrono::system_clock::duration ttl_;
  const base::NowFunc clock_;

  mutable std::mutex mu_;
  List recency_;  // front: most recently inserted or confirmed
  // Keys view the id stored in the list node, which never moves.
  std::unordered_map<std::string_view, List::iterator> index_;
};

}  // namespace tindrell::nostr
