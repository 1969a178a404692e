/*
 * Pins the texts and choices behind updating a machine remotely: whether an update may start,
 * which command starts it, whether updates run by themselves, and which sentence sums up a
 * finished attempt. The functions are called directly with literal inputs, so the exact wording is
 * part of what is checked. They share no state, and the tests can run in any order.
 */
#include "appmodel/updates/updates.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

using namespace tindrell;
using namespace tindrell::app;

namespace {

TEST(UpdateBlockedReason, ByOSAndCapabilities) {
  // An empty capability list means unknown, not forbidden. Once a list is given, the shell that
  // fits the OS must be in it, so "exec.sh" does not help a Windows machine.
  EXPECT_EQ(updateBlockedReason("windows", {}), "");  // nothing announced: never blocked
  EXPECT_EQ(updateBlockedReason("linux", {"exec.sh"}), "");
  EXPECT_EQ(updateBlockedReason("WINDOWS", {"exec.powershell"}), "");
  EXPECT_EQ(updateBlockedReason("windows", {"exec.sh", "fs.read"}),
            "This machine does not allow commands to be run (exec.powershell is not granted), so it cannot be "
            "updated from here.");
  EXPECT_NE(updateBlockedReason("darwin", {"exec.powershell"}).find("(exec.sh is not granted)"), std::string::npos);
}

TEST(UpdateCommandFor, WindowsRunsTheInstalledAgentOthersUseSh) {
  const auto win = updateCommandFor("Windows");
  EXPECT_EQ(win.shell, "powershell");
  // The quotes keep the path with its space in one piece, and PowerShell needs the leading & to
  // run a quoted string as a command.
  EXPECT_EQ(win.command, "& \"C:\\Program Files\\Tindrell\\tindrell.exe\" update");
  EXPECT_EQ(win.command.size(), 49u);
  const auto nix = updateCommandFor("linux");
  EXPECT_EQ(nix.shell, "sh");
  EXPECT_EQ(nix.command, "tindrell update");
}

TEST(AutoUpdateFlag, FlatAndNestedForms) {
  struct Case {
    const char* json;
    bool want;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"update.auto": true})", true},
      {R"({"update.auto": "true"})", true},
      {R"({"update.auto": "True"})", false},
      {R"({"update.auto": 1})", false},
      {R"({"update.auto": false, "update": {"auto": true}})", false},  // the flat key wins
      {R"({"update": {"auto": true}})", true},
      {R"({"update": {"auto": "true"}})", true},
      {R"({"update": "auto"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autoUpdateFlag(boost::json::parse(c.json).as_object()), c.want) << c.json;
  }
}

TEST(UpdateOutcome, FirstMatchWins) {
  const base::Error gone = base::Error::New("context deadline exceeded");
  EXPECT_EQ(updateOutcome("Updated to 1.4.2\n\n", 0, {}), "Updated to 1.4.2");
  EXPECT_EQ(updateOutcome("Error: download failed\ndetails here\n", 1, {}), "Error: download failed");
  EXPECT_EQ(updateOutcome("", 1, {}), "The update command failed.");
  // rfind(text, 0) == 0 asks whether the result starts with text. Output of blanks counts as no
  // output.
  EXPECT_EQ(updateOutcome("  \n \n", 0, {}).rfind("The machine ran the command and reported nothing at all", 0), 0u);
  EXPECT_EQ(updateOutcome("", 0, gone).rfind("The machine stopped responding", 0), 0u);
  EXPECT_EQ(updateOutcome("downloading\nrestarting\n", 0, gone), "restarting");
  // This output also has a usable first line, so the check for an unknown command has to come
  // before the general failure case.
  EXPECT_EQ(updateOutcome("Error: unknown command \"update\" for \"tindrell\"\n", 1, {})
                .rfind("This machine's agent is too old to update itself", 0),
            0u);
}

TEST(LastFirstLine, SkipBlankAndTrim) {
  EXPECT_EQ(lastLine(""), "");
  EXPECT_EQ(firstLine(" \n\t\n"), "");
  EXPECT_EQ(firstLine("\n  a  \nb\n"), "a");
  EXPECT_EQ(lastLine("a\n  b \n\n"), "b");
}

}  // namespace
