/*
 * Exercises the client's saved display name, the name offered when pairing, and the debug log with
 * its on/off marker. The disk-backed cases share a fixture that gives each test its own temporary
 * directory; they act through the functions under test, then inspect the resulting files directly
 * or load the value again. In the log cases the marker's state is passed in when a logger is
 * created, so it has to be set before that, and the log is read only after the logger is closed.
 * The other cases compare plain text and need no directory.
 */
#include "appmodel/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "appmodel/logging.hpp"
#include "base/log.hpp"
#include "platform/fs.hpp"
#include "support/filelimit.hpp"

namespace tindrell::app {
namespace {

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// the next. The aliases below only give the suites their own names.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "appmodel-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and dir_ can take the
    // final path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing, so a cleanup
    // problem does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

using FriendlyName = Sandbox;

// The second value of the loaded pair is true when the name is only a suggestion and false when it
// came from the file.
TEST_F(FriendlyName, SavedNameWinsBlankFileCountsAsAbsent) {
  state::Store store(dir_);
  // No file: the suggestion from the host name.
  auto [none, suggested] = loadFriendlyName(store);
  EXPECT_TRUE(suggested);
  EXPECT_EQ(none, suggestedMachineName());

  // Errors convert to true on failure, so ASSERT_FALSE here means the save succeeded.
  ASSERT_FALSE(saveFriendlyName(store, "Maren's PC"));
  struct stat st {};
  ASSERT_EQ(::stat(Path("client_name").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::ReadFile(Path("client_name")).value(), "Maren's PC");  // no line ending
  EXPECT_EQ(loadFriendlyName(store), std::make_pair(std::string("Maren's PC"), false));

  // Edited by hand with a trailing line break: trimmed.
  ASSERT_FALSE(platform::WriteFilePrivate(Path("client_name"), "  Ops desk\n"));
  EXPECT_EQ(loadFriendlyName(store), std::make_pair(std::string("Ops desk"), false));

  // Nothing remains after trimming, so this must load like a missing file, with the flag true
  // again.
  ASSERT_FALSE(platform::WriteFilePrivate(Path("client_name"), " \n\t\r\n"));
  EXPECT_EQ(loadFriendlyName(store), std::make_pair(suggestedMachineName(), true));
}

// A save that fails part-way (the disk filled up) keeps the name that was
// there instead of leaving a cut-off or empty file.
TEST_F(FriendlyName, FailedSaveKeepsThePreviousName) {
  state::Store store(dir_);
  ASSERT_FALSE(saveFriendlyName(store, "Maren's PC"));
  {
    // The new name is 28 bytes, well over the limit of 4, so the write cannot complete. The inner
    // block ends the limit object's life before the name is loaded again.
    testsupport::FileSizeLimit full(4);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(saveFriendlyName(store, "Ops desk on the second floor"));
  }
  EXPECT_EQ(loadFriendlyName(store), std::make_pair(std::string("Maren's PC"), false));
}

TEST_F(FriendlyName, SaveFailureIsAnError) {
  // Neither directory level exists, and the save must report that.
  state::Store store(dir_ + "/missing/deeper");
  EXPECT_TRUE(saveFriendlyName(store, "x"));
}

// One .local or .lan suffix is removed in any letter case, so a.lan.local keeps its .lan. Spaces
// are trimmed before and after that, and the result is cut to at most 64 bytes on a character
// boundary. For the 60 letters followed by four spaces, the cut at 64 leaves those spaces at the
// end, hence the last trim down to 60.
TEST(SanitiseMachineName, Table) {
  const std::string seventy(70, 'h');
  // 63 ASCII bytes then a two-byte character: cutting at 64 would split it.
  const std::string straddle = std::string(63, 'x') + "\xc3\xa9" + "yz";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Office-PC.local", "Office-PC"},
      {"BOX.LAN", "BOX"},
      {"a.lan.local", "a.lan"},
      {"  host.Local \n", "host"},
      {"name .lan", "name"},
      {".local", ""},
      {"localhost", "localhost"},
      {"", ""},
      {seventy, std::string(64, 'h')},
      {std::string(60, 'a') + "    bcdefgh", std::string(60, 'a')},  // trimmed again after the cut
      {straddle, std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitiseMachineName(c.in), c.want) << c.in;
}

// The typed name comes first, then the host name, then the fixed product name; each is trimmed,
// and a blank one falls through to the next.
TEST(PairName, FallbacksInOrder) {
  EXPECT_EQ(pairNameFrom("  Ann ", "host"), "Ann");
  EXPECT_EQ(pairNameFrom(" ", " host "), "host");
  EXPECT_EQ(pairNameFrom("", "  "), "Tindrell");
  EXPECT_EQ(pairName("Ann"), "Ann");
  const std::string suggested = suggestedMachineName();
  // The real host name may sanitise to nothing, so the expected value depends on the machine
  // running the test.
  EXPECT_EQ(pairName(""), suggested.empty() ? "Tindrell" : suggested);
}

using DebugLog = Sandbox;

TEST_F(DebugLog, MarkerTogglesAndLevelFollowsIt) {
  EXPECT_EQ(logFilePath(dir_), Path("tindrell-client.log"));
  EXPECT_FALSE(debugEnabled(dir_));
  ASSERT_FALSE(setDebugEnabled(dir_, true));
  EXPECT_TRUE(debugEnabled(dir_));
  struct stat st {};
  ASSERT_EQ(::stat(Path("debug_logging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_FALSE(setDebugEnabled(dir_, false));
  EXPECT_FALSE(debugEnabled(dir_));
  EXPECT_FALSE(setDebugEnabled(dir_, false));  // already gone is fine

  // Without the marker information records stay out of the file.
  {
    // The level is fixed by the flag given here; the second logger below is created after the
    // marker is back.
    auto [log, close] = newFileLogger(dir_, debugEnabled(dir_));
    log->Info("client: a machine is asking to join", {{"waiting", 1}});
    log->Warn("remember availability", {{"err", base::Error::New("disk full")}});
    close();
  }
  ASSERT_FALSE(setDebugEnabled(dir_, true));
  {
    auto [log, close] = newFileLogger(dir_, debugEnabled(dir_));
    log->Info("client: a machine is asking to join", {{"waiting", 2}});
    close();
  }
  const std::string text = platform::ReadFile(logFilePath(dir_)).value();
  // Both information records have the same message, so the waiting number tells them apart.
  // Finding the WARN line from the first logger also shows that the second one appends rather than
  // truncates.
  EXPECT_EQ(text.find("waiting=1"), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=\"remember availability\" err=\"disk full\""), std::string::npos);
  EXPECT_NE(text.find("level=INFO msg=\"client: a machine is asking to join\" waiting=2"), std::string::npos);
  ASSERT_EQ(::stat(logFilePath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Error records are written even with debug off, and a value without spaces, such as boom, is not
// quoted.
TEST_F(DebugLog, MissingDirectoryIsCreatedFailingMarkerWriteIsAnError) {
  const std::string nested = Path("a/b");
  auto [log, close] = newFileLogger(nested, false);
  log->Error("boom");
  close();
  EXPECT_NE(platform::ReadFile(logFilePath(nested)).value().find("msg=boom"), std::string::npos);

  ASSERT_FALSE(platform::WriteFilePrivate(Path("file"), "x"));
  EXPECT_TRUE(setDebugEnabled(Path("file"), true));  // a file where the directory should be
}

TEST(DebugToggleText, BothTexts) {
  EXPECT_EQ(debugToggleText(true, "/s/tindrell-client.log"),
            "Detailed logging is on from the next time you start Tindrell.\n\nIt records relays, message routing "
            "and how each tunnel is built — turn it on, restart, then reproduce the problem.\n\n"
            "/s/tindrell-client.log");
  EXPECT_EQ(debugToggleText(false, "/s/tindrell-client.log"),
            "Detailed logging is off from the next time you start Tindrell.\n\nThe existing log is kept. It can "
            "name the machines you connect to, so read it before sending it to anyone.\n\n/s/tindrell-client.log");
}

}  // namespace
}  // namespace tindrell::app
