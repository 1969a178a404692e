/*
 * Covers the way of remote output to the console box, and the history of typed commands.
 * ansiParser removes escape sequences, toCRLF makes line endings uniform, and syncWriter applies
 * both before it calls its sink. outputBatcher joins bursts into one delivery, outputQueue hands
 * text out in slices, and trimCount says how much old text must go. Output can be split at any
 * byte, so many cases cut a sequence or a character in two and check that the state survives
 * between calls.
 */
#include "appmodel/console/console.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

using namespace tindrell;
using namespace tindrell::app;

namespace {

// Kept as a string of its own because a hex escape swallows every hex digit after it: written in
// one literal, the escape byte followed by "cb" would be read as a single number. The table splits
// literals after \x07 and \x9b for the same reason.
const std::string kEsc = "\x1b";

TEST(AnsiParser, RemovesSequencesAndKeepsText) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  // In UTF-8 a C1 control is the byte C2 followed by 80 to 9F, while C2 A9 is an ordinary
  // character. A C2 at the end of a chunk therefore cannot be judged until the next byte arrives.
  const std::vector<Case> cases = {
      {"colour", {kEsc + "[31mred" + kEsc + "[0m"}, "red"},
      {"title ended by BEL", {"a" + kEsc + "]0;evil title\x07" "b"}, "ab"},
      {"title ended by ST", {"a" + kEsc + "]2;t" + kEsc + "\\b"}, "ab"},
      {"OSC 52 clipboard write", {kEsc + "]52;c;ZXZpbA==\x07ok"}, "ok"},
      {"screen clear and home", {kEsc + "[2J" + kEsc + "[Hhi"}, "hi"},
      {"cursor position report request", {kEsc + "[6nx"}, "x"},
      {"two-byte escape dropped with its byte", {"a" + kEsc + "cb"}, "ab"},
      {"DCS string", {kEsc + "Pq#0;2;0;0;0" + kEsc + "\\z"}, "z"},
      {"ESC ESC inside string end", {kEsc + "]x" + kEsc + kEsc + "\\y"}, "y"},
      {"split CSI", {"a" + kEsc, "[3", "1mb"}, "ab"},
      {"split OSC across chunks", {"a" + kEsc + "]0;ti", "tle\x07" "b"}, "ab"},
      {"split string terminator", {kEsc + "]0;t" + kEsc, "\\done"}, "done"},
      {"C1 CSI and OSC as UTF-8", {"a\xc2\x9b" "b\xc2\x9d" "c"}, "abc"},
      {"C1 split across chunks", {"a\xc2", "\x9b" "b"}, "ab"},
      {"ordinary two-byte characters stay", {"caf\xc3\xa9 \xc2\xa9 \xc2\xa0"}, "caf\xc3\xa9 \xc2\xa9 \xc2\xa0"},
      {"a stray lead byte is dropped", {"\xc2" + kEsc + "[1mx\xc2y"}, "xy"},
      // Dropping a C1 pair must not join a stray lead byte before it with a
      // continuation byte after it into a new C1 control.
      {"no C1 control formed across a dropped one", {"\xc2\xc2\x9d\x9b" "z"}, "\x9bz"},
      {"the same split across chunks", {"\xc2", "\xc2\x9d", "\x9bz"}, "\x9bz"},
      {"controls other than ESC pass", {"a\tb\x08\x07" "c"}, "a\tb\x08\x07" "c"},
  };
  for (const auto& c : cases) {
    ansiParser p;
    std::string got;
    // One parser takes all chunks of a case, so an unfinished sequence carries over; each case
    // starts with a fresh one.
    for (const auto& chunk : c.chunks) got += p.Feed(chunk);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AnsiParser, EndlessParametersStayBounded) {
  // A hostile peer never ends its control sequence; the filter outputs
  // nothing and keeps working once it does end.
  ansiParser p;
  // Digits are valid parameters, so none of them ends the sequence. Eight feeds of 1 MiB put 8 MiB
  // inside it before the final m closes it.
  const std::string junk(1 << 20, '1');
  EXPECT_EQ(p.Feed(kEsc + "["), "");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.Feed(junk), "");
  EXPECT_EQ(p.Feed("mafter"), "after");
}

TEST(ToCRLF, LineEndings) {
  EXPECT_EQ(toCRLF("plain"), "plain");
  // A carriage return without a line feed is dropped, and an existing pair is not doubled.
  EXPECT_EQ(toCRLF("a\r\nb\rc\n"), "a\r\nbc\r\n");
  EXPECT_EQ(toCRLF("\n\n"), "\r\n\r\n");
  EXPECT_EQ(toCRLF("progress 10%\rprogress 20%"), "progress 10%progress 20%");
  // Converting twice must equal converting once, so text that already has CR LF endings can pass
  // through again unharmed.
  EXPECT_EQ(toCRLF(toCRLF("x\r\ny\n")), toCRLF("x\r\ny\n"));
}

TEST(TrimCount, KeepsTheBoxNearOneMebibyte) {
  EXPECT_EQ(trimCount(0, 1000), 0);
  EXPECT_EQ(trimCount(1'047'576, 1000), 0);                 // exactly the limit
  // Crossing the limit cuts more than the excess: 1,048,000 + 1,000 is 1,049,000, and taking off
  // 131,496 leaves 917,504, seven eighths of 1,048,576. That leaves room for 131,072 more before
  // the next cut.
  EXPECT_EQ(trimCount(1'048'000, 1000), 131'496);
  EXPECT_EQ(1'048'000 - trimCount(1'048'000, 1000) + 1000, 917'504);  // what the box holds after
  EXPECT_EQ(trimCount(10, 2'000'000), 10);                  // one huge batch clears the box
}

TEST(CommandHistory, AddBrowseAndLimit) {
  commandHistory h;
  // With no entries both directions return no value, which differs from the empty string that down
  // gives past the newest entry.
  EXPECT_FALSE(h.up());
  EXPECT_FALSE(h.down());
  h.add("a");
  // A command equal to the one just before it is not stored again; the later "a" after "b" is,
  // because only neighbours are compared.
  h.add("a");
  EXPECT_EQ(h.items(), (std::vector<std::string>{"a"}));
  h.add("b");
  h.add("a");
  EXPECT_EQ(h.items(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(*h.up(), "a");
  EXPECT_EQ(*h.up(), "b");
  EXPECT_EQ(*h.up(), "a");
  EXPECT_EQ(*h.up(), "a");  // stays at the oldest
  EXPECT_EQ(*h.down(), "b");
  EXPECT_EQ(*h.down(), "a");
  EXPECT_EQ(*h.down(), "");  // past the newest: the box empties
  EXPECT_EQ(*h.down(), "");

  commandHistory many;
  // One more than the limit of 200, so the oldest entry, cmd0, has to go.
  for (int i = 0; i < 201; ++i) many.add("cmd" + std::to_string(i));
  ASSERT_EQ(many.items().size(), 200u);
  EXPECT_EQ(many.items().front(), "cmd1");
  EXPECT_EQ(*many.up(), "cmd200");
}

// Runs the batcher's waits on real threads and collects what it delivers.
struct BatchHarness {
  // Guards delivered, which the waiting threads fill while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  std::vector<std::thread> threads;
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  // The window of one hour does not run out during a test, so text is delivered by an explicit
  // flush or by the end of the context.
  outputBatcher batcher{cc.first, [this](std::function<void()> fn) { threads.emplace_back(std::move(fn)); },
                        [this](std::string text) {
                          std::lock_guard lk(mu);
                          delivered.push_back(std::move(text));
                          cv.notify_all();
                        },
                        std::chrono::hours(1)};
  // The context must end before the joins: otherwise each thread would sit out its hour. Joining
  // here also keeps the threads from outliving the members they use.
  ~BatchHarness() {
    cc.second();
    for (auto& t : threads) t.join();
  }
};

TEST(OutputBatcher, OneDeliveryPerBatchAndNothingLost) {
  BatchHarness h;
  h.batcher.write("");
  EXPECT_TRUE(h.threads.empty());  // empty text schedules nothing
  h.batcher.write("a");
  h.batcher.write("b");
  h.batcher.write("c");
  EXPECT_EQ(h.threads.size(), 1u);  // one wait for the whole burst
  h.batcher.flush();                // as the wait would when its time is up
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"abc"}));
  }
  h.batcher.write("d");
  EXPECT_EQ(h.threads.size(), 2u);  // a new batch, a new wait
  // Ending the context ends the wait at once and delivers what is left.
  h.cc.second();
  std::unique_lock lk(h.mu);
  // Ending the context releases both waits, but the first batch is already gone, so exactly one
  // more delivery is expected. The 30 seconds merely keep a broken batcher from hanging the test.
  ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(30), [&] { return h.delivered.size() == 2; }));
  EXPECT_EQ(h.delivered[1], "d");
}

TEST(OutputBatcher, AFloodKeepsOnlyTheNewestTextOfABatch) {
  std::vector<std::string> got;
  std::vector<std::function<void()>> waits;
  // The waits are stored and not run, which makes the flush below the sole delivery. The last
  // argument, 10, is the limit in bytes.
  outputBatcher b(base::Context::Background(), [&](std::function<void()> fn) { waits.push_back(std::move(fn)); },
                  [&](std::string text) { got.push_back(std::move(text)); }, std::chrono::milliseconds(0), 10);
  b.write("0123456789");
  b.write("\xc3\xa9" "abcdefghi");  // the newest 10 bytes would start inside the é
  b.flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "abcdefghi");  // the newest whole characters within 10 bytes
  EXPECT_EQ(waits.size(), 1u);
}

TEST(OutputQueue, SlicesEndAtALineOrACharacterAndTheNewestTextIsKept) {
  struct Case {
    std::string name;
    std::vector<std::string> added;
    std::size_t limit, slice;
    std::vector<std::string> slices;
  };
  // The limit applies when text is added, the slice size when it is taken. With limit 6 the 12
  // bytes added keep their last six, "567", a line feed and "89". With limit 4 the cut would fall
  // inside the two-byte é, so all of it goes and "xyz" stays.
  const std::vector<Case> cases = {
      {"whole lines when one fits", {"ab\ncd\nef"}, 100, 7, {"ab\ncd\n", "ef"}},
      {"a long line is cut", {"abcdefgh"}, 100, 3, {"abc", "def", "gh"}},
      {"never inside a character", {"a\xc3\xa9\xc3\xa9"}, 100, 3, {"a\xc3\xa9", "\xc3\xa9"}},
      {"over the limit the oldest go", {"0123\n", "4567\n", "89"}, 6, 100, {"567\n89"}},
      {"the oldest go at a character", {"\xc3\xa9xyz"}, 4, 100, {"xyz"}},
  };
  for (const auto& c : cases) {
    outputQueue q(c.limit);
    for (const auto& a : c.added) q.add(a);
    // The loop stops after ten slices, so a take that makes no progress fails the comparison
    // instead of running forever.
    std::vector<std::string> got;
    while (!q.empty() && got.size() < 10) got.push_back(q.take(c.slice));
    EXPECT_EQ(got, c.slices) << c.name;
  }
}

TEST(SyncWriter, FiltersAcrossChunksAndMakesLineEndingsUniform) {
  std::string got;
  syncWriter w([&](std::string text) { got += text; });
  // The title sequence opens in this call and closes in the next, so neither half may reach the
  // sink.
  w.Write("one" + kEsc + "]0;ti");
  w.Write("tle\x07\n" + kEsc + "[1mtwo\r\n");
  EXPECT_EQ(got, "one\r\ntwo\r\n");
}

TEST(ConsoleTexts, Lines) {
  EXPECT_EQ(commandEcho("ls -l"), "\n$ ls -l\n");
  EXPECT_EQ(exitLine(0), "  [exit 0]\n");
  EXPECT_EQ(exitLine(127), "  [exit 127]\n");
  EXPECT_EQ(errorLine("boom"), "  error: boom\n");
}

}  // namespace
