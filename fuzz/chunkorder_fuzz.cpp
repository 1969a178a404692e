// Feeds the output-chunk reordering a peer's worth of chunks: sequence
// numbers near the next one and anywhere at all, repeats, data of any size,
// and the result's end named at any point. Whatever comes, chunks are
// written once each, in order, with the data the held one carried, and what
// is held stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "client/chunkorder.hpp"

namespace {

using namespace tindrell;

constexpr std::int64_t kAhead = 16;
constexpr std::size_t kBytes = 256;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::int64_t Int64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    std::int64_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  client::ChunkOrder order(kAhead, kBytes);
  std::map<std::int64_t, std::string> held;  // what each accepted chunk carried
  std::int64_t written = 0;
  while (in.n > 0) {
    const std::uint8_t op = in.Byte();
    if (op & 1) {
      const std::int64_t end = (op & 2) ? in.Int64() : static_cast<std::int64_t>(in.Byte()) - 8;
      order.End(end);
      Check(order.Total() == (end < 1 ? 0 : end));
    } else {
      const std::int64_t seq = (op & 2) ? in.Int64() : order.Next() + (op >> 2) - 8;
      proto::StreamChunk chunk;
      chunk.fd = std::to_string(seq);
      for (std::size_t len = in.Byte(); len > 0 && in.n > 0; --len) chunk.data.push_back(in.Byte());
      const std::string text(chunk.data.begin(), chunk.data.end());
      const std::int64_t have = order.Have();
      const std::int64_t next = order.Next();
      bool wrote_this = false;
      const std::int64_t n = order.Offer(seq, std::move(chunk), [&](const proto::StreamChunk& w) {
        // In order, each once, with the data it was taken with.
        Check(w.fd == std::to_string(written));
        const std::string got(w.data.begin(), w.data.end());
        if (written == seq && !held.count(seq)) {
          Check(got == text);
          wrote_this = true;
        } else {
          auto it = held.find(written);
          Check(it != held.end() && it->second == got);
          held.erase(it);
        }
        ++written;
      });
      const bool taken = order.Have() == have + 1 || wrote_this;
      if (taken && !wrote_this) held.emplace(seq, text);
      Check(order.Next() == next + n);
      Check(order.Next() == written);
      Check(!taken || (seq >= next && seq - next < kAhead));
      Check(order.Have() >= have);
    }
    std::size_t bytes = 0;
    for (const auto& [_, text] : held) bytes += text.size();
    Check(order.HeldBytes() == bytes && bytes <= kBytes);
    Check(order.Have() - order.Next() == static_cast<std::int64_t>(held.size()));
    for (const auto& [s, _] : held) Check(s > order.Next() && s - order.Next() < kAhead);
    Check(order.Complete() == (order.Total() >= 0 && order.Next() >= order.Total()));
  }
  return 0;
}
