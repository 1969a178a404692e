/*
 * Checks the texts shown while a machine is being added: the remaining time, the question about
 * the code, and the report for each way pairing can end. The tests hand in plain values and look
 * at the returned strings, so no clock, network or window is needed. Expected wording is written
 * out in full, so a change of wording in the code under test has to be made here as well.
 */
#include "appmodel/addmachine/addmachine.hpp"

#include <gtest/gtest.h>

using namespace tindrell;
using namespace tindrell::app;
using namespace std::chrono_literals;

namespace {

TEST(CountdownClock, MinutesAndPaddedSeconds) {
  struct Case {
    std::chrono::nanoseconds left;
    const char* want;
  };
  const Case cases[] = {
      {20min, "20:00"},
      {65s, "1:05"},
      {19min + 59s, "19:59"},
      {1999ms, "0:02"},  // rounded, not cut
      {499ms, "0:00"},
      {0s, "0:00"},
      {-5s, "0:00"},
      {125min, "125:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(countdownClock(c.left), c.want) << c.left.count();
}

TEST(CountdownText, CountsDownThenSaysExpired) {
  EXPECT_EQ(countdownText(20min - 1s), "Waiting for the machine… Code valid for 19:59");
  EXPECT_EQ(countdownText(1s), "Waiting for the machine… Code valid for 0:01");
  // 400 ms is still time left, but it rounds to 0:00, and from there on the text says expired
  // instead of showing a countdown of zero.
  EXPECT_EQ(countdownText(400ms), "This code has expired — cancel and add the machine again.");
  EXPECT_EQ(countdownText(-1min), "This code has expired — cancel and add the machine again.");
}

TEST(CompareQuestion, QuotesTheClaimedNameAndIndentsTheCode) {
  EXPECT_EQ(compareQuestion("build-01", "042917"),
            "This machine says its name is \"build-01\". Anyone can claim any name, so make sure you know what you "
            "are approving.\n\nIt should be showing this code:\n\n        042917\n\nDo the codes match?");
  // A hostile name cannot end its quotes, forge lines or send escapes.
  const std::string q = compareQuestion("a\"b\n\x1b[2Jc", "1");
  // The raw literal expects the backslashes themselves: the quote, the line feed and the escape
  // byte must come out as visible \", \n and \x1b.
  EXPECT_NE(q.find(R"("a\"b\n\x1b[2Jc")"), std::string::npos) << q;
  EXPECT_EQ(q.find('\x1b'), std::string::npos);
  EXPECT_EQ(q.find("Do the codes match?"), q.rfind("Do the codes match?"));
}

TEST(PairOutcome, EveryEnd) {
  const base::Error failed = base::Error::New("client: pair code expired before the machine answered");
  struct Case {
    base::Error err;
    bool cancelled, accepted;
    std::string name;
    pairEnd end;
    // An empty string means the outcome has no text for that place. In this table a failed or
    // declined pairing fills the dialog, an added machine the console, and a cancelled one just
    // the status.
    std::string status, dialog, console;
  };
  const Case cases[] = {
      {failed, true, false, "", pairEnd::cancelled, "Pairing cancelled.", "", ""},
      {failed, false, false, "", pairEnd::failed, "Pairing failed: client: pair code expired before the machine answered",
       "Pairing failed: client: pair code expired before the machine answered", ""},
      // A record that could not be saved comes back with its error: a failure.
      {base::Error::New("client: persist peer: disk full"), false, true, "box", pairEnd::failed,
       "Pairing failed: client: persist peer: disk full", "Pairing failed: client: persist peer: disk full", ""},
      {{}, false, true, "build-01", pairEnd::added, "Added build-01.", "", "\nAdded build-01.\n"},
      // The operator said no, or the machine did (no record): the same texts.
      {{}, false, false, "", pairEnd::declined, "Pairing declined.", "That machine said no.", ""},
      {{}, false, true, "", pairEnd::declined, "Pairing declined.", "That machine said no.", ""},
      // The name is the machine's: no control character gets through.
      {{}, false, true, "evil\x1b]52;c;x\x07", pairEnd::added, "Added evil\u241b]52;c;x\u2407.", "",
       "\nAdded evil\u241b]52;c;x\u2407.\n"},
  };
  for (const auto& c : cases) {
    // The first two rows pass the same error, and the cancelled flag alone turns the failure into
    // a quiet end. An error in turn outranks acceptance, as the disk full row shows.
    const auto got = pairOutcome(c.err, c.cancelled, c.accepted, c.name);
    EXPECT_EQ(got.end, c.end) << c.status;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.dialog, c.dialog) << c.status;
    EXPECT_EQ(got.console, c.console) << c.status;
  }
}

}  // namespace
