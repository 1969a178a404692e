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

namespace tindrell::app {
namespace {

// The outcome read from the bounded collector is the one the whole output
// gives, whatever the chunks; the console text is the newest bytes of it.
TEST(UpdateOutput, BoundedYetTheOutcomeOfTheWholeOutput) {
  const base::Error gone = base::Error::New("context deadline exceeded");
  const std::string filler(300, 'x');
  struct Case {
    std::string output;
    int exit;
    base::Error err;
  };
  const std::vector<Case> cases = {
      {"first line\n" + filler + "\n" + filler + "\nlast line\n\n", 1, {}},
      {"first line\n" + filler + "\n" + filler + "\nlast line\n\n", 0, {}},
      {"  \n\n" + filler + "\nend", 0, gone},
      {filler + "\nError: unknown command \"update\" for \"tindrell\"\n" + filler + filler, 1, {}},
      {"unknown command \"update\"" + filler + filler, 0, {}},
      {"\n \n\t\n", 0, {}},
      {"", 1, {}},
      {"only an open line", 1, {}},
      {"ünïcödé line\n" + std::string(200, '\n') + "  ünïcödé end  \n", 0, {}},
  };
  constexpr std::size_t kKeep = 128;
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      updateOutput out(kKeep);
      for (std::size_t at = 0; at < c.output.size(); at += chunk) out.add(std::string_view(c.output).substr(at, chunk));
      EXPECT_EQ(out.outcome(c.exit, c.err), updateOutcome(c.output, c.exit, c.err)) << c.output << " / " << chunk;
      const std::string text = out.text();
      EXPECT_LE(text.size(), kKeep);
      EXPECT_EQ(text, c.output.substr(c.output.size() - text.size())) << chunk;
      if (c.output.size() <= kKeep) { EXPECT_EQ(text, c.output); }
    }
  }
}

TEST(UpdateOutput, AFloodKeepsOnlyTheConsolesShare) {
  updateOutput out;
  const std::string line = std::string(1023, 'y') + "\n";
  for (int i = 0; i < 3 * 1024; ++i) out.add(line);  // 3 MiB
  EXPECT_EQ(out.text().size(), 1'048'576u);
  EXPECT_EQ(out.outcome(0, {}), std::string(1023, 'y'));
}

}  // namespace
}  // namespace tindrell::app
