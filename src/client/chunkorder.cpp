#include "client/chunkorder.hpp"

#include <algorithm>
#include <utility>

namespace tindrell::client {

ChunkOrder::ChunkOrder(std::int64_t max_ahead, std::size_t max_bytes)
    : max_ahead_(std::max<std::int64_t>(max_ahead, 1)), max_bytes_(max_bytes) {}

std::int64_t ChunkOrder::Offer(std::int64_t seq, proto::StreamChunk chunk, const Write& write) {
  // seq >= next_ >= 0 below, so seq - next_ cannot overflow.
  if (seq < next_ || held_.count(seq) != 0) return 0;
  if (seq - next_ >= max_ahead_ || held_bytes_ + chunk.data.size() > max_bytes_) return 0;
  held_bytes_ += chunk.data.size();
  held_.emplace(seq, std::move(chunk));
  const std::int64_t before = next_;
  for (auto it = held_.find(next_); it != held_.end(); it = held_.find(next_)) {
    if (write) write(it->second);
    held_bytes_ -= it->second.data.size();
    held_.erase(it);
    ++next_;
  }
  return next_ - before;
}

}  // namespace tindrell::client
