// The agent's numbered output chunks put back in order. They come from the
// peer as it sends them and the relays carry them: out of order, repeated,
// with gaps, with sequence numbers far in the future or below zero, and
// past the end its result names. Each chunk is written once, in order;
// chunks held back waiting for an earlier one stay within a count of
// chunks ahead and a number of bytes, and a chunk beyond either is dropped,
// as a lost one would be (the agent sends it again until it is
// acknowledged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "proto/bodies.hpp"

namespace tindrell::client {

// An agent sends at most a few hundred chunks ahead of what it has had
// acknowledged.
inline constexpr std::size_t kMaxHeldChunkBytes = 16 * 1024 * 1024;

class ChunkOrder {
 public:
  using Write = std::function<void(const proto::StreamChunk&)>;

  // max_ahead: how far past the next chunk to write a chunk may be and still
  // be held (at least 1).
  explicit ChunkOrder(std::int64_t max_ahead, std::size_t max_bytes = kMaxHeldChunkBytes);

  // Takes chunk `seq`: writes it and every held chunk that follows it when it
  // is the next one, holds it when it is ahead, drops it when it was written
  // or is held already, or lies beyond the bounds. Returns how many chunks
  // were written.
  std::int64_t Offer(std::int64_t seq, proto::StreamChunk chunk, const Write& write);

  // The result's count of chunks (below 1: none).
  void End(std::int64_t total) { total_ = total < 1 ? 0 : total; }
  // -1 until End.
  std::int64_t Total() const { return total_; }
  // Every chunk the result counts has been written.
  bool Complete() const { return total_ >= 0 && next_ >= total_; }

  // The next chunk to write, which is how many were written.
  std::int64_t Next() const { return next_; }
  // Written and held.
  std::int64_t Have() const { return next_ + static_cast<std::int64_t>(held_.size()); }
  std::size_t HeldBytes() const { return held_bytes_; }

 private:
  const std::int64_t max_ahead_;
  const std::size_t max_bytes_;
  std::int64_t next_ = 0;
  std::int64_t total_ = -1;
  std::map<std::int64_t, proto::StreamChunk> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace tindrell::client
