/*
 * Checks how a command run on several machines is reported. fanoutCollector gathers chunks under
 * each machine's index, and finish returns that machine's output as one block, so machines that
 * answer at the same time do not mix. The other texts are the question asked beforehand, the
 * result of each machine and the closing summary.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "appmodel/console/fanout.hpp"

namespace {

using namespace tindrell;
using namespace std::chrono_literals;

TEST(ConsoleFanout, EachMachinesOutputComesAsOneFilteredBoundedBlock) {
  // Two machines, with at most 32 bytes of output kept for each.
  app::fanoutCollector c(2, 32);
  c.add(0, "alpha one\n");
  c.add(1, "beta \x1b[3");  // an escape sequence split across chunks
  c.add(0, "alpha two");
  c.add(1, "1mred\x1b[0m\n\xc2\x9b");
  EXPECT_EQ(c.finish(1, "beta", "exit 3"), "\n── beta ──\nbeta red\n  [exit 3]\n");
  EXPECT_EQ(c.finish(0, "al\x1bpha", "exit 0"), "\n── al␛pha ──\nalpha one\nalpha two\n  [exit 0]\n");

  // Index 0 was finished above and starts empty again: 32 of these 40 bytes are kept, followed by
  // the note about the cut.
  c.add(0, std::string(40, 'x'));
  EXPECT_EQ(c.finish(0, "a", "exit 0"), "\n── a ──\n" + std::string(32, 'x') + "\n  (output cut here)\n  [exit 0]\n");
  c.add(5, "ignored");  // no such machine
}

TEST(ConsoleFanout, QuestionResultsAndSummary) {
  EXPECT_EQ(app::runAllQuestion("uptime", 12, 0), "Run “uptime” on 12 machines?");
  EXPECT_EQ(app::runAllQuestion("rm -rf /tmp/x\n", 1, 2),
            "Run “rm -rf /tmp/x␊” on 1 machine? 2 shown machines do not accept commands from here and are left out.");

  client::FanoutResult ok;
  ok.started = true;
  ok.outcome.result.exit_code = 0;
  client::FanoutResult failed = ok;
  failed.outcome.err = base::Error::New("no answer\x1b[2J");
  client::FanoutResult never;
  EXPECT_EQ(app::fanoutResultText(ok, false), "exit 0");
  EXPECT_EQ(app::fanoutResultText(failed, false), "error: no answer␛[2J");
  // The second argument says the run was stopped, and it outranks the machine's own error.
  EXPECT_EQ(app::fanoutResultText(failed, true), "stopped");
  EXPECT_EQ(app::fanoutResultText(never, false), "stopped");

  // Names and results are padded to line up in columns, and the stopped row with 0 ms shows no
  // time.
  EXPECT_EQ(app::fanoutSummary({"web-1", "db"}, {"exit 0", "stopped"}, {1500ms, 0ms}),
            "\nSummary: 1 of 2 exited 0\n  web-1  exit 0   1.5s\n  db     stopped\n");
}

}  // namespace
