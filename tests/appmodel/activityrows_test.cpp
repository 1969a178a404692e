/*
 * Checks how recorded activity becomes table rows, a summary line and local times, with no window
 * involved. Entries go in oldest first and come out reversed, filtered by machine key and with
 * control characters made harmless. The time test changes the zone of the whole process, so it
 * clears it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "appmodel/activity/activityrows.hpp"

namespace {

using namespace tindrell;

TEST(ActivityRows, NewestFirstFilteredAndShownHarmless) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<activity::Entry> entries = {
      {"2026-12-01T10:00:00Z", "run", a, "web-1", "uptime", "exit 0", 1500},
      {"2026-12-01T11:00:00Z", "export", "", "", "/home/op/b.tindrell", "ok", 0},
      {"2026-12-01T12:00:00Z", "rename", b, "", "to \x1b]52;c;AAAA\x07x", "ok", 0},
  };
  const auto all = app::activityRows(entries, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].action, "rename");
  EXPECT_EQ(all[0].machine, std::string(12, 'b'));  // no name: the key's start
  EXPECT_EQ(all[0].detail.find('\x1b'), std::string::npos);
  EXPECT_EQ(all[0].detail.find('\x07'), std::string::npos);
  EXPECT_EQ(all[1].machine, "");
  // 1500 milliseconds; a zero duration is shown as nothing.
  EXPECT_EQ(all[2].took, "1.5s");
  EXPECT_EQ(all[1].took, "");

  const auto onlyA = app::activityRows(entries, a);
  ASSERT_EQ(onlyA.size(), 1u);
  EXPECT_EQ(onlyA[0].machine, "web-1");
  // The last argument caps the rows: 2 of the 3.
  EXPECT_EQ(app::activityRows(entries, "", 2).size(), 2u);

  EXPECT_EQ(app::activitySummary(0, 0, 0, ""), "Nothing recorded yet.");
  EXPECT_EQ(app::activitySummary(1, 3, 0, "web-1"), "1 entry for web-1, newest first.");
  EXPECT_EQ(app::activitySummary(3, 3, 2, ""), "3 entries, newest first. 2 lines could not be read.");
}

TEST(ActivityRows, TimesComeOutInTheLocalZoneAndOddTextsStayAsTheyAre) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  ::tzset();
  // 20:00 plus 5:30 passes midnight, here into the next year.
  EXPECT_EQ(app::localTimeText("2026-12-31T20:00:00Z"), "2027-01-01 01:30:00");
  EXPECT_EQ(app::localTimeText("2026-02-30T20:00:00Z"), "2026-02-30T20:00:00Z");  // no such day
  // Unparsed text is kept, but its line feed becomes the visible symbol U+240A.
  EXPECT_EQ(app::localTimeText("yesterday\n"), "yesterday\xe2\x90\x8a");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
