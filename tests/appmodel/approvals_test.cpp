/*
 * Checks how pairing requests are worded, queued and refused. The text tests give formatting
 * functions fixed inputs; the inbox tests load a folder, feed requests in through arrived, answer
 * them with finish, then read the folder back, so the queue in memory and the file of refused keys
 * are both covered. Device keys match without regard to letter case, which is why one key often
 * appears in two spellings.
 */
#include "appmodel/approvals/approvals.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/tempdir.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace std::chrono_literals;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kA = std::string(64, 'a');
const std::string kB = "B" + std::string(63, 'b');  // upper-case spelling of a lower-case key below

// The key is stored exactly as given, so a test can pass any spelling, or blanks, and leave the
// folding to the code under test.
enroll::PendingApproval Asking(const std::string& key, base::WallTime at, std::string hostname = "box") {
  enroll::PendingApproval a;
  a.Hello.device_pk = key;
  a.Hello.hostname = std::move(hostname);
  a.At = at;
  return a;
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test opens it.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A fixed instant, so every waiting time is worked out from offsets and does not depend on the
// clock.
const base::WallTime kT0 = base::FromUnixSeconds(1'700'000'000);

TEST(ApprovalSystem, HalvesVersionAndDash) {
  struct Case {
    const char *os, *arch, *version, *want;
  };
  // Blank parts vanish together with their separator: an architecture alone has no slash, a
  // version alone no dot. The dash appears only when all three are blank after trimming.
  const Case cases[] = {
      {"linux", "amd64", "1.4.0", "linux/amd64 · version 1.4.0"},
      {"linux", "", "", "linux"},
      {"", " arm64 ", "", "arm64"},
      {"", "", "1.2", "version 1.2"},
      {" ", "", " ", "—"},
  };
  for (const auto& c : cases) {
    proto::PairHello h;
    h.os = c.os;
    h.arch = c.arch;
    h.agent_version = c.version;
    EXPECT_EQ(approvalSystem(h), c.want) << c.os << "|" << c.arch << "|" << c.version;
  }
}

TEST(ApprovalTexts, CapsWaitedShortIDAndCounts) {
  EXPECT_EQ(approvalCaps({" exec.run", "", "fs.read "}), "exec.run, fs.read");
  EXPECT_EQ(approvalCaps({" ", ""}), "Older software — it did not say what it can do.");

  struct Wait {
    std::chrono::seconds d;
    const char* want;
  };
  // The values sit at the edges of each unit. Only whole units count, rounded down, so 5min 59s is
  // still 5 minutes and 23h 59min is still 23 hours.
  const Wait waits[] = {{59s, "just now"},   {60s, "1 minute ago"},  {5min + 59s, "5 minutes ago"},
                        {61min, "1 hour ago"}, {23h + 59min, "23 hours ago"}, {24h, "1 day ago"},
                        {48h, "2 days ago"}};
  for (const auto& w : waits) EXPECT_EQ(approvalWaited(kT0, kT0 + w.d), w.want) << w.d.count();

  // The short form keeps the first and last eight characters and the spelling it was given, hence
  // the capital B. Fifteen characters are shown whole.
  EXPECT_EQ(approvalShortID(kB), "Bbbbbbbb…bbbbbbbb");
  EXPECT_EQ(approvalShortID("123456789012345"), "123456789012345");
  EXPECT_EQ(machinesAsking(1), "1 machine asking");
  EXPECT_EQ(machinesAsking(2), "2 machines asking");
  EXPECT_EQ(machinesAskingStatus(1), "1 machine asking to join. See the button on the left.");
  EXPECT_EQ(floodWarning(0), "");
  EXPECT_NE(floodWarning(3).find("(3 more than"), std::string::npos);

  // The escape byte in the hostname must come out as the visible symbol U+241B. Searching
  // backwards from position 0 makes this a test of the prefix.
  const std::string q = addQuestion(Asking(kA, kT0, "db\x1b[31m-1"));
  EXPECT_EQ(q.rfind("db\u241b[31m-1 (ID aaaaaaaa…aaaaaaaa) will be able to run commands on itself for this account, ", 0),
            0u)
      << q;
  EXPECT_NE(q.find("before you continue."), std::string::npos);
}

TEST(UpsertApproval, OneEntryPerKeyInAnyCaseOldestFirst) {
  std::vector<enroll::PendingApproval> list;
  upsertApproval(list, Asking(kA, kT0 + 10s, "first"));
  upsertApproval(list, Asking(std::string(64, 'c'), kT0 + 5s));
  // The same machine again, spelled in upper case, later and with new details.
  std::string upperA(64, 'A');
  // This key folds to kA, so the entry is updated in place of a third being added. The hostname
  // changes but the time stays at +10s, which keeps the +5s request first although it was inserted
  // second.
  upsertApproval(list, Asking(upperA, kT0 + 60s, "renamed"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].DevicePK(), std::string(64, 'c'));
  EXPECT_EQ(list[1].Hello.hostname, "renamed");
  EXPECT_EQ(list[1].At, kT0 + 10s);  // waiting counts from the first request
}

TEST(DismissedApprovals, RoundTripSortedLowerCasePrivate) {
  TempDir dir;
  approvalInbox inbox;
  EXPECT_FALSE(inbox.load(dir.str()).damaged);  // no file: nothing refused
  EXPECT_FALSE(inbox.finish(false, Asking(kB, kT0)));
  EXPECT_FALSE(inbox.finish(false, Asking(kA, kT0)));
  const fs::path file = dir.path() / "dismissed-approvals.json";
  // kB was refused first, yet kA leads because the file is sorted, and kB is written in its folded
  // spelling.
  EXPECT_EQ(Slurp(file), "[\n  \"" + kA + "\",\n  \"" + approvalKey(kB) + "\"\n]\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An approval and an empty key change nothing on disk.
  EXPECT_FALSE(inbox.finish(true, Asking(std::string(64, 'd'), kT0)));
  EXPECT_FALSE(inbox.finish(false, Asking("  ", kT0)));
  EXPECT_EQ(loadDismissedApprovals(dir.str()).keys, (std::set<std::string>{kA, approvalKey(kB)}));

  // Refused in one spelling, known in every spelling, in this run and the next.
  approvalInbox next;
  next.load(dir.str());
  EXPECT_TRUE(next.known(approvalKey(kB), {}));
  EXPECT_TRUE(next.known(std::string(64, 'A'), {}));
  EXPECT_FALSE(next.known(std::string(64, 'e'), {}));
  // The second argument is a further set of keys to look in; this key was never refused, so only
  // that set can make it known.
  EXPECT_TRUE(next.known(std::string(64, 'E'), {std::string(64, 'e')}));  // already stored
  EXPECT_TRUE(next.known("", {}));

  // Saving an empty set removes the file, and a missing file loads as nothing refused.
  EXPECT_FALSE(saveDismissedApprovals(dir.str(), {}));
  EXPECT_FALSE(fs::exists(file));
}

TEST(DismissedApprovals, DamagedFilesReadEmptyAndAreKeptAside) {
  // In order: an empty file, a cut-off one, an object, a non-string element, a bare string, and
  // text after the array. One bad element voids the whole list, so the valid "aa" beside the 3 is
  // not kept.
  const char* damaged[] = {"", "{", "{\"a\": 1}", "[\"aa\", 3]", "\"aa\"", "[\"aa\"] trailing"};
  for (const char* text : damaged) {
    TempDir dir;
    const fs::path file = dir.path() / "dismissed-approvals.json";
    Write(file, text);
    approvalInbox inbox;
    const auto read = inbox.load(dir.str());
    EXPECT_TRUE(read.damaged) << text;
    EXPECT_FALSE(read.why.empty());
    EXPECT_TRUE(read.keys.empty());
    // The inbox itself goes on working.
    EXPECT_EQ(inbox.arrived(Asking(kA, kT0)), 1u);
    EXPECT_EQ(inbox.queue().size(), 1u);
    // The next refusal writes a good file and keeps the damaged one's bytes.
    EXPECT_FALSE(inbox.finish(false, Asking(kA, kT0)));
    // The damaged file contributed no keys, so the new one holds just this refusal.
    EXPECT_EQ(loadDismissedApprovals(dir.str()).keys, std::set<std::string>{kA}) << text;
    EXPECT_EQ(Slurp(dir.path() / "dismissed-approvals.json.damaged"), text);
  }
  // Blank entries are skipped, entries trimmed; that is not damage.
  TempDir dir;
  Write(dir.path() / "dismissed-approvals.json", "[\" " + kB + " \", \"  \"]");
  const auto read = loadDismissedApprovals(dir.str());
  EXPECT_FALSE(read.damaged);
  EXPECT_EQ(read.keys, std::set<std::string>{approvalKey(kB)});
}

TEST(ApprovalInbox, ArrivalsFinishAndFlood) {
  TempDir dir;
  approvalInbox inbox;
  inbox.load(dir.str());
  // The result is the number of requests now waiting, so a repeat from the same machine leaves it
  // at 1.
  EXPECT_EQ(inbox.arrived(Asking(kA, kT0)), 1u);
  EXPECT_EQ(inbox.arrived(Asking(std::string(64, 'A'), kT0 + 1s)), 1u);  // the same machine
  auto flood = Asking(std::string(64, 'c'), kT0 + 2s);
  flood.Forgotten = 7;
  EXPECT_EQ(inbox.arrived(flood), 2u);
  EXPECT_EQ(inbox.forgotten(), 7u);
  EXPECT_EQ(inbox.arrived(Asking(std::string(64, 'e'), kT0 + 3s)), 3u);
  EXPECT_EQ(inbox.forgotten(), 7u);  // a later report without a flood does not hide it

  // Answered in the other spelling: gone either way.
  EXPECT_FALSE(inbox.finish(true, Asking(std::string(64, 'A'), kT0)));
  // Approving and refusing both take the request out of the queue: three were waiting, two are
  // answered, and one is left.
  EXPECT_FALSE(inbox.finish(false, Asking(std::string(64, 'c'), kT0)));
  ASSERT_EQ(inbox.waiting(), 1u);
  EXPECT_EQ(inbox.queue()[0].DevicePK(), std::string(64, 'e'));
  // A refused machine whose report was already on its way stays out.
  EXPECT_EQ(inbox.arrived(Asking(std::string(64, 'C'), kT0 + 4s)), 1u);
  EXPECT_TRUE(inbox.known(std::string(64, 'c'), {}));
}

}  // namespace
