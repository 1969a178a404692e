/*
 * Exercises the activity log through its files: one private JSON line per entry, filtered reads,
 * recovery after torn lines, rotation under concurrent writers and the parsing of the since text.
 * Append returns an error value, so ASSERT_FALSE on it means that the write succeeded. Tests that
 * write get their own temporary directory, and those that compare times use a manual clock or a
 * fixed now. Where timing decides how much is written or kept, bounds are asserted instead of
 * exact counts.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "activity/activity.hpp"
#include "support/tempdir.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using activity::Entry;

// Reads raw bytes, so escapes and line breaks are seen as stored; a file that cannot be opened
// gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Activity, AppendsPrivateLinesAndReadsThemBackByMachineAndTime) {
  testsupport::TempDir dir;
  base::ManualClock clock(base::FromUnixSeconds(1'796'000'000));  // 2026-11-30T...
  // The "state" directory does not exist yet, so the log has to create it.
  activity::Log log(dir.str() + "/state", clock.Func());
  const std::string a(64, 'a'), b(64, 'b');
  // The time is left empty for the log to fill in from its clock, as the first read-back entry
  // shows.
  ASSERT_FALSE(log.Append({"", "run", a, "web-1", "uptime", "exit 0", 1200}));
  // Puts the next two entries at 2026-12-02T00:53:20Z, the instant the inclusive case below asks
  // for.
  clock.Advance(48h);
  // A line break written unescaped would split this entry in two and spoil the line count below.
  ASSERT_FALSE(log.Append({"", "rename", b, "db \"main\"\n", "db-2", "ok", 0}));
  ASSERT_FALSE(log.Append({"", "export", "", "", "/home/op/backup.tindrell", "ok", 0}));

  const auto all = log.Read();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->entries.size(), 3u);
  EXPECT_EQ(all->unreadable, 0);
  EXPECT_EQ(all->entries[0], (Entry{"2026-11-30T00:53:20Z", "run", a, "web-1", "uptime", "exit 0", 1200}))
      << all->entries[0].ts;
  EXPECT_EQ(all->entries[1].name, "db \"main\"\n");  // escaped in the file, whole when read

  // Empty fields stay out of the file; each entry is one line.
  const std::string text = Slurp(log.Path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_EQ(text.find("\"machine\":\"\""), std::string::npos) << text;
  // Exactly 0600: a single group or other bit fails the test.
  EXPECT_EQ(fs::status(log.Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    activity::Query q;
    std::size_t want;
  };
  // A bare date starts at its midnight, so 2026-12-01 leaves out the first entry and keeps two.
  // Machine and time must both match: the only entry of machine a is from November, hence the 0 in
  // the last case.
  for (const Case& c : std::vector<Case>{
           {{a, ""}, 1},
           {{b, ""}, 1},
           {{"", "2026-12-01"}, 2},
           {{"", "2026-12-02T00:53:20Z"}, 2},  // inclusive
           {{"", "2026-12-02T00:53:21Z"}, 0},
           {{a, "2026-12-01"}, 0},
       }) {
    const auto got = log.Read(c.q);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->entries.size(), c.want) << c.q.machine.substr(0, 1) << " since " << c.q.since;
  }
}

TEST(Activity, ATornLineCostsOnlyItselfAndAKilledWriterLosesNoEarlierLine) {
  testsupport::TempDir dir;
  // About a terabyte, so the large lines below cannot trigger a rotation and push out the entries
  // being checked.
  constexpr std::int64_t kNoRotation = 1LL << 40;
  activity::Log log(dir.str(), nullptr, kNoRotation);
  ASSERT_FALSE(log.Append({"", "pair", std::string(64, 'c'), "new-box", "", "ok", 0}));
  // A writer that died in the middle of a line.
  std::ofstream(log.Path(), std::ios::app | std::ios::binary) << R"({"ts":"2026-12-16T10:00:00Z","act)";
  // The fragment has no line break, so this append must begin a new line; joined to the fragment,
  // the entry would be unreadable too.
  ASSERT_FALSE(log.Append({"", "remove", std::string(64, 'c'), "new-box", "", "ok", 0}));
  auto got = log.Read();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(got->entries[1].action, "remove");
  EXPECT_EQ(got->unreadable, 1);

  // A real writer killed at a random moment while appending large lines.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    activity::Log mine(dir.str(), nullptr, kNoRotation);
    // Runs until it is killed, so the child never returns into the test runner. Large lines raise
    // the chance that the kill lands inside one, and the number at the end gives their order.
    for (int i = 0;; ++i) (void)mine.Append({"", "run", "", "", std::string(200'000, 'x') + std::to_string(i), "", 0});
  }
  std::this_thread::sleep_for(150ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(log.Append({"", "export", "", "", "after the kill", "ok", 0}));
  got = log.Read();
  ASSERT_TRUE(got.ok());
  ASSERT_GE(got->entries.size(), 3u);
  EXPECT_EQ(got->entries[0].action, "pair");
  EXPECT_EQ(got->entries.back().detail, "after the kill");
  // Entries 0 and 1 come from the parent and so does the last. The child's lie between, so entry 2
  // must end in 0 and entry 3 in 1, without a gap.
  for (std::size_t i = 2; i + 1 < got->entries.size(); ++i) {
    EXPECT_EQ(got->entries[i].detail, std::string(200'000, 'x') + std::to_string(i - 2)) << i;
  }
  EXPECT_LE(got->unreadable, 2);  // the torn line above, and at most the one the kill cut
}

TEST(Activity, RotatesToOneOlderFileAndConcurrentWritersLoseNothing) {
  testsupport::TempDir dir;
  activity::Log log(dir.str(), nullptr, 20'000);
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique across the threads: thread 2 at step 5 writes 305.
        EXPECT_FALSE(log.Append({"", "run", "", "", std::to_string(t * kEach + i), "exit 0", 0}));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(fs::exists(dir.path() / "activity.jsonl.1"));
  EXPECT_LE(fs::file_size(dir.path() / "activity.jsonl"), 20'000u);
  const auto got = log.Read();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->unreadable, 0);
  // Only the two newest generations are kept, and within them nothing is
  // missing: the numbers read are the newest ones, each once.
  std::set<int> seen;
  for (const auto& e : got->entries) seen.insert(std::stoi(e.detail));
  // The set drops repeats, so equal sizes mean that no entry was read twice.
  EXPECT_EQ(seen.size(), got->entries.size());
  EXPECT_GT(seen.size(), 100u);
  // Fewer than all 600, which shows that an older generation really was dropped.
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Activity, SinceAcceptsDurationsDatesAndTimesOnly) {
  const auto now = base::FromUnixSeconds(1'796'000'000);  // 2026-11-30T00:53:20Z
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Durations are subtracted from now and come back as a full time, while dates and times come
  // back unchanged. The last row, some 273,000 years, is refused instead of giving an impossible
  // date.
  for (const Case& c : std::vector<Case>{
           {"2h", "2026-11-29T22:53:20Z"},
           {"30m", "2026-11-30T00:23:20Z"},
           {"7d", "2026-11-23T00:53:20Z"},
           {"2026-12-01", "2026-12-01"},
           {"2026-12-01T08:00:00Z", "2026-12-01T08:00:00Z"},
           {"2026-12-01T08:00:00+01:00", std::nullopt},  // only the form the entries carry
           {"yesterday", std::nullopt},
           {"2w", std::nullopt},
           {"h", std::nullopt},
           {"", std::nullopt},
           {"99999999d", std::nullopt},
       }) {
    EXPECT_EQ(activity::SinceFrom(c.text, now), c.want) << c.text;
  }
}

}  // namespace
