#include "client/chunkorder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tindrell {
namespace {

using client::ChunkOrder;

proto::StreamChunk Chunk(const std::string& text, const std::string& fd = "stdout") {
  proto::StreamChunk c;
  c.fd = fd;
  c.data.assign(text.begin(), text.end());
  return c;
}

// What a peer's chunks look like when they arrive: in order, shuffled,
// repeated, with a gap, far in the future, below zero, past the end the
// result names, and with the end named before the chunks are in.
struct Arrival {
  std::int64_t seq;
  std::string data;
};

struct OrderCase {
  const char* name;
  std::vector<Arrival> arrivals;
  std::int64_t end;      // the result's count, given after the arrivals; -1: none
  std::int64_t max_ahead;
  std::string written;   // what reaches the sink, in order
  std::int64_t next;
  std::int64_t have;
  bool complete;
};

TEST(ChunkOrder, ArrivalOrders) {
  constexpr auto kFar = std::numeric_limits<std::int64_t>::max();
  const std::vector<OrderCase> cases = {
      {"in order", {{0, "a"}, {1, "b"}, {2, "c"}}, 3, 8, "abc", 3, 3, true},
      {"reversed", {{2, "c"}, {1, "b"}, {0, "a"}}, 3, 8, "abc", 3, 3, true},
      {"shuffled", {{1, "b"}, {3, "d"}, {0, "a"}, {2, "c"}}, 4, 8, "abcd", 4, 4, true},
      {"repeats of written and of held chunks",
       {{0, "a"}, {0, "X"}, {2, "c"}, {2, "Y"}, {1, "b"}, {1, "Z"}},
       3,
       8,
       "abc",
       3,
       3,
       true},
      {"a gap holds back what follows it", {{0, "a"}, {2, "c"}, {3, "d"}}, 4, 8, "a", 1, 3, false},
      {"a huge sequence number is dropped", {{0, "a"}, {kFar, "X"}, {1, "b"}}, 2, 8, "ab", 2, 2, true},
      {"just past the window is dropped, just inside is held", {{4, "X"}, {3, "d"}}, -1, 4, "", 0, 1, false},
      {"negative sequence numbers are dropped", {{-1, "X"}, {std::numeric_limits<std::int64_t>::min(), "Y"}, {0, "a"}},
       1,
       8,
       "a",
       1,
       1,
       true},
      {"an empty chunk still counts", {{0, ""}, {1, "b"}}, 2, 8, "b", 2, 2, true},
      {"chunks past the end are held, never written", {{0, "a"}, {2, "X"}}, 1, 8, "a", 1, 2, true},
      {"no chunks and an end of zero", {}, 0, 8, "", 0, 0, true},
      {"an end below zero means none", {}, -5, 8, "", 0, 0, true},
      {"nothing yet", {}, -1, 8, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkOrder order(c.max_ahead);
    std::string out;
    for (const auto& a : c.arrivals) {
      order.Offer(a.seq, Chunk(a.data), [&](const proto::StreamChunk& w) { out.append(w.data.begin(), w.data.end()); });
    }
    if (c.end != -1) order.End(c.end);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(order.Next(), c.next);
    EXPECT_EQ(order.Have(), c.have);
    EXPECT_EQ(order.Complete(), c.complete);
  }
}

TEST(ChunkOrder, TheEndNamedEarlyIsReachedAsTheMissingChunksCome) {
  ChunkOrder order(8);
  std::string out;
  auto sink = [&](const proto::StreamChunk& w) { out.append(w.data.begin(), w.data.end()); };
  EXPECT_EQ(order.Offer(0, Chunk("a"), sink), 1);
  order.End(3);
  EXPECT_EQ(order.Total(), 3);
  EXPECT_FALSE(order.Complete());
  EXPECT_EQ(order.Offer(2, Chunk("c"), sink), 0);
  EXPECT_FALSE(order.Complete());
  EXPECT_EQ(order.Offer(1, Chunk("b"), sink), 2) << "the held chunk goes out with the one it waited for";
  EXPECT_TRUE(order.Complete());
  EXPECT_EQ(out, "abc");
}

TEST(ChunkOrder, HeldBytesStayWithinTheBoundAndAreGivenBackWhenWritten) {
  ChunkOrder order(100, 10);
  std::string out;
  auto sink = [&](const proto::StreamChunk& w) { out.append(w.data.begin(), w.data.end()); };
  order.Offer(1, Chunk("123456"), sink);
  EXPECT_EQ(order.HeldBytes(), 6u);
  order.Offer(1, Chunk("12"), sink);  // a repeat of a held chunk holds nothing more
  EXPECT_EQ(order.HeldBytes(), 6u);
  order.Offer(2, Chunk("78901"), sink);  // 11 bytes held would be too many
  EXPECT_EQ(order.HeldBytes(), 6u);
  EXPECT_EQ(order.Have(), 1) << "the chunk over the bound was held";
  order.Offer(2, Chunk("7890"), sink);  // exactly at the bound
  EXPECT_EQ(order.HeldBytes(), 10u);
  order.Offer(0, Chunk(""), sink);
  EXPECT_EQ(out, "1234567890");
  EXPECT_EQ(order.HeldBytes(), 0u);
  EXPECT_EQ(order.Next(), 3);
}

TEST(ChunkOrder, EachChunkGoesOutWithItsOwnStream) {
  ChunkOrder order(8);
  std::vector<std::string> fds;
  order.Offer(1, Chunk("e", "stderr"), [&](const proto::StreamChunk& w) { fds.push_back(w.fd); });
  order.Offer(0, Chunk("o", "stdout"), [&](const proto::StreamChunk& w) { fds.push_back(w.fd); });
  EXPECT_EQ(fds, (std::vector<std::string>{"stdout", "stderr"}));
}

}  // namespace
}  // namespace tindrell
