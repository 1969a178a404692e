/*
 * Checks two helpers: one cuts a byte stream into lines of bounded length, the other runs an
 * indexed loop on several threads under a limit. The splitter is fed the same text in different
 * chunks, and the loop counts its own calls and overlap with atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/lines.hpp"
#include "base/parallel.hpp"

namespace {

using tindrell::base::LineSplitter;

std::vector<std::string> Split(const std::vector<std::string>& chunks, std::size_t max) {
  LineSplitter s(max);
  std::vector<std::string> out;
  const auto sink = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) s.Feed(c, sink);
  // Finish hands over a last line that had no line feed. Without it, "c" in the second case would
  // be lost.
  s.Finish(sink);
  return out;
}

TEST(LineSplitter, LinesSurviveAnyChunkingAndLongOnesComeInBoundedPieces) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t max;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, 64, {"a", "b"}},
      {{"a", "b", "\nc"}, 64, {"ab", "c"}},  // unfinished last line comes at the end
      {{"one\r", "\ntwo\r\n"}, 64, {"one", "two"}},  // CRLF split across chunks
      {{"\n\n"}, 64, {"", ""}},
      {{"abcdefghij\n"}, 4, {"abcd", "efgh", "ij"}},
      {{"ab", "cdefghij", "kl\n"}, 4, {"abcd", "efgh", "ijkl"}},
      {{"abc\r", "\n"}, 4, {"abc"}},  // a CR at the cut stays with its LF
      {{"abcdefgh"}, 4, {"abcd", "efgh"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& ch : c.chunks) shown += "[" + ch + "]";
    EXPECT_EQ(Split(c.chunks, c.max), c.want) << shown << " max " << c.max;
  }
  // Byte by byte gives the same lines as one piece.
  const std::string text = "first line\r\nsecond\n\nlast";
  std::vector<std::string> bytes;
  for (char ch : text) bytes.emplace_back(1, ch);
  EXPECT_EQ(Split(bytes, 1024), Split({text}, 1024));
}

TEST(ParallelFor, EveryIndexOnceAndNeverMoreThanTheLimitAtATime) {
  // A limit of 0 behaves like 1, and 64 is more than the 40 indexes.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::atomic<int>> seen(40);
    std::atomic<int> running{0}, peak{0};
    tindrell::base::ParallelFor(seen.size(), limit, [&](std::size_t i) {
      const int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
      // ends when this thread stored its value or another stored a larger one.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Gives other workers a chance to overlap, so that a broken limit shows in peak.
      std::this_thread::yield();
      ++seen[i];
      --running;
    });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(peak.load(), static_cast<int>(std::max<std::size_t>(limit, 1))) << "limit " << limit;
  }
}

}  // namespace
