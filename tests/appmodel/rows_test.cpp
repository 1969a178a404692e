/*
 * Checks what the machine list shows and lets the user do, mostly by building peer records in
 * memory and comparing the rows, texts and flags derived from them. A record's capabilities decide
 * which actions are on, and the reasons for disabled actions are then derived from those flags.
 * Filtered rows keep their index into the unfiltered list, which ties a visible row to its record.
 * Ping results, quoted names and tag input are covered as plain text conversions. The last test
 * uses a real store in a temporary directory to check that an edit works on the stored record and
 * not on an older copy.
 */
#include "appmodel/rows.hpp"
#include "base/timefmt.hpp"
#include "state/store.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tindrell::app {
namespace {

using state::PeerRecord;
using namespace std::chrono_literals;

// The capabilities, tags and availability are left empty. An empty capability list does not mean
// no rights: the gates below treat it as everything allowed.
PeerRecord Rec(std::string key, std::string name, std::string pairedAt = "2026-01-02T03:04:05Z") {
  PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = std::move(key);
  r.name = std::move(name);
  r.role = "agent";
  r.paired_at = std::move(pairedAt);
  r.proto_version = 1;
  return r;
}

// Reduces records to their names, so an order can be compared as a plain list.
std::vector<std::string> Names(const std::vector<PeerRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

// Records with equal times must stay in stored order, so the sort has to be stable: same-a was
// stored before same-b and stays ahead of it. A record without a time comes before all dated ones.
TEST(SortMachines, OldestFirstEqualTimesKeepStoredOrderEmptyFirst) {
  std::vector<PeerRecord> list = {
      Rec("k1", "late", "2026-03-01T00:00:00Z"),  Rec("k2", "same-a", "2026-02-01T00:00:00Z"),
      Rec("k3", "empty", ""),                     Rec("k4", "same-b", "2026-02-01T00:00:00Z"),
      Rec("k5", "early", "2025-12-31T23:59:59Z"),
  };
  EXPECT_EQ(Names(sortMachines(list)), (std::vector<std::string>{"empty", "early", "same-a", "same-b", "late"}));
}

// The three records keep positions 0, 1 and 2 in the sorted list whatever the filter hides. The
// laptop skipped the code comparison, so its first status is the unverified mark instead of the
// dash.
TEST(BuildPeerRows, FiltersKeepFullIndexAndInitialStatus) {
  auto web = Rec("aa", "web1");
  web.tags = {"production"};
  web.os = "linux";
  auto mac = Rec("bb", "laptop");
  mac.os = "darwin";
  mac.skip_sas = true;
  auto db = Rec("cc", "db");
  db.tags = {"prod", "eu"};
  const std::vector<PeerRecord> sorted = {web, mac, db};

  auto all = buildPeerRows(sorted, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].status, "—");
  EXPECT_EQ(all[1].status, "⚠ unverified");
  EXPECT_TRUE(all[1].skipSAS);
  EXPECT_EQ(all[2].tags, db.tags);

  // The query is lower-cased and tags match by substring.
  auto prod = buildPeerRows(sorted, "TAG:Prod");
  ASSERT_EQ(prod.size(), 2u);
  EXPECT_EQ(prod[0].pk, "aa");
  EXPECT_EQ(prod[0].full, 0);
  EXPECT_EQ(prod[1].pk, "cc");
  EXPECT_EQ(prod[1].full, 2);  // index in the unfiltered list, not in the rows

  // Neither the name laptop nor the stored darwin contains this word, so the search must also know
  // another name for that system.
  auto apple = buildPeerRows(sorted, "apple");
  ASSERT_EQ(apple.size(), 1u);
  EXPECT_EQ(apple[0].pk, "bb");
  EXPECT_EQ(apple[0].os, "darwin");
  EXPECT_EQ(apple[0].full, 1);

  EXPECT_TRUE(buildPeerRows(sorted, "nothing-like-this").empty());
  EXPECT_EQ(buildPeerRows(sorted, "tag:").size(), 3u);  // a bare prefix filters nothing

  // The result is a position among the rows passed in, so cc is at 1 here although its full index
  // is 2. A record hidden by the filter gives -1, which callers must check before indexing.
  EXPECT_EQ(rowIndexFor(prod, "cc"), 1);
  EXPECT_EQ(rowIndexFor(prod, "bb"), -1);
}

// At most two tags are shown and the rest become a count: four tags give two labels and +2. Blank
// tags are dropped before counting, so the five stored entries in the last row give two labels and
// no count.
TEST(RowNameWithTags, Table) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  } cases[] = {
      {{}, "web1"},
      {{"a"}, "web1  [a]"},
      {{"a", "b"}, "web1  [a]  [b]"},
      {{"a", "b", "c"}, "web1  [a]  [b]  [+1]"},
      {{"a", "b", "c", "d"}, "web1  [a]  [b]  [+2]"},
      // Empty after trimming: neither shown nor counted; stored order kept.
      {{" ", "zeta", "", " alpha ", "\t"}, "web1  [zeta]  [alpha]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rowNameWithTags("web1", c.tags), c.want);
}

TEST(WindowTitle, SameFormForEveryCount) {
  EXPECT_EQ(windowTitle(0), "Tindrell — 0 machines");
  EXPECT_EQ(windowTitle(1), "Tindrell — 1 machines");
  EXPECT_EQ(windowTitle(12), "Tindrell — 12 machines");
}

// The expected flags are listed as proxy, browserExit, services, files, commands, serviceControl,
// limitedMode. An empty list turns every action on. Otherwise the browser exit needs both proxy
// and wisp, and commands need a capability starting with exec. including the dot, so plain exec is
// not enough. Limited mode is on for svc.list without svc.control, but not for exec.run alone,
// where services cannot be listed either.
TEST(GatesFor, Table) {
  struct Case {
    std::vector<std::string> caps;
    Gates want;
  } cases[] = {
      {{}, {true, true, true, true, true, true, false}},
      {{"exec.run"}, {false, false, false, false, true, false, false}},
      {{"proxy"}, {true, false, false, false, false, false, false}},
      {{"proxy", "wisp", "fs.read", "svc.list", "svc.control", "exec.pty"}, {true, true, true, true, true, true, false}},
      {{"svc.list"}, {false, false, true, false, false, false, true}},
      {{"wisp"}, {false, false, false, false, false, false, false}},
      // Exact and case-sensitive.
      {{"Proxy", "EXEC.run", "exec", "fs.read.x"}, {false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto r = Rec("aa", "m");
    r.capabilities = c.caps;
    const Gates g = gatesFor(r);
    // Adds the capability list to any failure below, since the rows have no names of their own.
    SCOPED_TRACE(::testing::PrintToString(c.caps));
    EXPECT_EQ(g.proxy, c.want.proxy);
    EXPECT_EQ(g.browserExit, c.want.browserExit);
    EXPECT_EQ(g.services, c.want.services);
    EXPECT_EQ(g.files, c.want.files);
    EXPECT_EQ(g.commands, c.want.commands);
    EXPECT_EQ(g.serviceControl, c.want.serviceControl);
    EXPECT_EQ(g.limitedMode, c.want.limitedMode);
  }
}

// An empty reason means the action is available, so text must appear exactly for the flags that
// are off.
TEST(GateReasons, EachOffActionSaysWhyAndOnActionsSayNothing) {
  const GateReasons all = gateReasons(Gates{true, true, true, true, true, true, false});
  for (const auto* text : {&all.proxy, &all.browserExit, &all.services, &all.files, &all.commands, &all.serviceControl}) {
    EXPECT_EQ(*text, "");
  }
  const GateReasons none = gateReasons(Gates{});
  EXPECT_EQ(none.proxy, "This machine does not allow the SOCKS5 proxy (proxy is not granted).");
  EXPECT_EQ(none.browserExit, "This machine does not offer the browser exit (it needs both proxy and wisp granted).");
  EXPECT_EQ(none.services, "This machine does not let its services be listed (svc.list is not granted).");
  EXPECT_EQ(none.files, "This machine does not let its files be read (fs.read is not granted).");
  EXPECT_EQ(none.commands, "This machine does not allow commands to be run (no exec. capability is granted).");
  EXPECT_EQ(none.serviceControl,
            "This machine does not let its services be started or stopped (svc.control is not granted).");
  auto r = Rec("aa", "m");
  r.capabilities = {"proxy", "exec.run"};
  // Here proxy is granted but wisp is not, and the browser exit still gives the sentence naming
  // both, because the reason is built from the flags and not from the capability list.
  const GateReasons some = gateReasons(gatesFor(r));
  EXPECT_EQ(some.proxy, "");
  EXPECT_EQ(some.commands, "");
  EXPECT_EQ(some.browserExit, none.browserExit);
  EXPECT_EQ(some.files, none.files);
}

// The line shows the first 12 characters of the key followed by an ellipsis. A key of exactly 12
// is still shown, while one of 11 is left out together with its separator.
TEST(MachineDetailLine, Parts) {
  const std::string key(64, 'a');
  auto plain = Rec(key, "web1");
  EXPECT_EQ(machineDetailLine(plain), "web1  ·  aaaaaaaaaaaa…");

  EXPECT_EQ(machineDetailLine(Rec("abcdefghijkl", "x")), "x  ·  abcdefghijkl…");
  EXPECT_EQ(machineDetailLine(Rec("abcdefghijk", "x")), "x");

  // Availability joins the first line, and each warning starts a line of its own, the unverified
  // one before limited mode. Having svc.list without svc.control is what brings in the limited
  // mode text.
  auto all = Rec(key, "web1");
  all.availability = "signed-in";
  all.skip_sas = true;
  all.capabilities = {"svc.list"};
  EXPECT_EQ(machineDetailLine(all),
            "web1  ·  aaaaaaaaaaaa…  ·  Online only while someone is signed in"
            "\nAdded without comparing the six-digit code: nobody confirmed this is the machine you meant. Remove "
            "and add it again to verify it."
            "\nLimited mode: this machine runs the agent as a standard user. Tunnels, SSH, RDP, the browser exit, "
            "file transfer and the Console all work normally. Starting and stopping system services, and commands "
            "that ask for administrator rights, are unavailable.");

  // Being always available adds nothing, so the result equals the line for a record with no
  // availability stored.
  auto always = Rec(key, "web1");
  always.availability = "always";
  EXPECT_EQ(machineDetailLine(always), machineDetailLine(plain));
}

// The time is rounded to whole milliseconds before the unit is chosen, with halves going up. So
// 499us becomes 0s, 500us becomes 1ms, and 999.6ms becomes 1000ms and is written as 1s.
TEST(PingStatus, DurationsAfterRoundingToMilliseconds) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::string want;
  } cases[] = {
      {0ns, "connected · 0s"},
      {499us, "connected · 0s"},
      {500us, "connected · 1ms"},
      {85ms + 400us, "connected · 85ms"},
      {999ms + 600us, "connected · 1s"},
      {1200ms, "connected · 1.2s"},
      {1234ms + 500us, "connected · 1.235s"},
      {2s, "connected · 2s"},
      {61500ms, "connected · 1m1.5s"},
      {3600s, "connected · 1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(pingStatus(c.rtt, {}), c.want) << c.rtt.count();
  // An error wins over the measured time, which is then not shown.
  EXPECT_EQ(pingStatus(85ms, base::Error::New("timeout")), "unreachable");
  // The formatter does no rounding itself, so 1500ns keeps its fraction; the rounding belongs to
  // the ping status.
  EXPECT_EQ(base::GoDuration(1500ns), "1.5µs");
  EXPECT_EQ(base::GoDuration(-85ms), "-85ms");
}

// A failed ping reads as nobody signed in only when the record is online just for signed-in users.
// The cell text puts the unverified mark in front of either result, so it stays visible after the
// first ping.
TEST(LivenessText, SignedInAvailabilityAndUnverifiedPrefix) {
  const base::Error lost = base::Error::New("context deadline exceeded");
  auto r = Rec("aa", "m");
  EXPECT_EQ(livenessText(0ns, lost, r), "unreachable");
  r.availability = "signed-in";
  EXPECT_EQ(livenessText(0ns, lost, r), "nobody signed in");
  EXPECT_EQ(livenessText(12ms, {}, r), "connected · 12ms");
  EXPECT_EQ(statusCellText(0ns, lost, r), "nobody signed in");
  r.skip_sas = true;
  EXPECT_EQ(statusCellText(0ns, lost, r), "⚠ unverified · nobody signed in");
  EXPECT_EQ(statusCellText(12ms, {}, r), "⚠ unverified · connected · 12ms");
}

TEST(GoQuote, Table) {
  // The input with a NUL gives its length, because building a string from a plain literal would
  // stop at that byte. The \xff literal is split before the letter a, which would otherwise be
  // read as another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"web1", R"("web1")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[1m\x7f", R"("\x1b[1m\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\""},  // kept
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                                   // invalid UTF-8 byte by byte
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},           // C1 control, no-break space, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xae", R"("\u200b\u202e")"},                 // zero width space, RTL override
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},  // format char, non-character
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
  // The name is quoted inside the question, so quotation marks in it appear escaped.
  EXPECT_EQ(removeQuestion("db \"main\""),
            "Remove \"db \\\"main\\\"\"? It disappears from this list. You can add it again with a new code.");
}

// Pieces are counted before trimming, and only completely empty ones are ignored. The stored tags
// are trimmed, lower-cased, joined with hyphens where they had spaces, stripped of duplicates and
// sorted, so Web Server and WEB server end up as one web-server.
TEST(TagsEdit, PiecesNormalisationAndTexts) {
  EXPECT_EQ(countTagPieces(""), 0);
  EXPECT_EQ(countTagPieces("a,,b"), 2);
  EXPECT_EQ(countTagPieces("a, ,b,"), 3);  // a piece of spaces counts
  EXPECT_EQ(tagsFromAnswer("a,,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tagsFromAnswer(" Web Server , db, WEB server,"), (std::vector<std::string>{"db", "web-server"}));
  EXPECT_TRUE(tagsFromAnswer(" , ,").empty());

  // Twenty distinct tags: the first sixteen typed are kept, stored sorted.
  std::string answer;
  // Builds t20 down to t1, so the first sixteen typed are t20 to t5. Sorted as text these begin
  // with t10; had sorting come before the cut, t1 would be at the front.
  for (int i = 20; i >= 1; --i) answer += "t" + std::to_string(i) + (i > 1 ? "," : "");
  const int pieces = countTagPieces(answer);
  const auto stored = tagsFromAnswer(answer);
  EXPECT_EQ(pieces, 20);
  ASSERT_EQ(stored.size(), 16u);
  EXPECT_EQ(stored.front(), "t10");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "t4"), 0);  // typed 17th
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  // The notice depends on the number of pieces typed, not on the stored list, so the count has to
  // be taken from the raw answer.
  EXPECT_EQ(tagsSavedText(pieces, stored), "Only the first 16 tags were kept.");

  EXPECT_EQ(tagsSavedText(2, {"a", "b"}), "Tags saved: a, b");
  // Sixteen pieces are within the limit, so the normal text is used even though only one tag was
  // stored.
  EXPECT_EQ(tagsSavedText(16, {"a"}), "Tags saved: a");
  // An empty stored list reads as cleared, even when a piece was typed.
  EXPECT_EQ(tagsSavedText(1, {}), "Tags cleared.");
  EXPECT_EQ(joinTags({"a", "b"}), "a, b");
}

}  // namespace
}  // namespace tindrell::app

namespace tindrell::app {
namespace {

// The store is changed after r was filled, so r holds an outdated last_seen and no availability.
// Writing r back with a new name would undo both updates; the edit must apply its callback to the
// record as stored now.
TEST(EditStoredMachine, ChangesOnlyItsFieldOnTheCurrentRecord) {
  testsupport::TempDir dir;
  auto st = state::OpenStore(dir.str());
  ASSERT_TRUE(st.ok());
  state::PeerRecord r;
  r.peer_pubkey = std::string(64, 'a');
  r.name = "box";
  r.last_seen = "2026-01-01T00:00:00Z";
  ASSERT_FALSE((*st)->AddPeer(r));
  ASSERT_FALSE((*st)->TouchPeer(r.peer_pubkey, base::WallTime(std::chrono::seconds(1800000000))));
  ASSERT_FALSE((*st)->RememberAvailability(r.peer_pubkey, "signed-in"));

  ASSERT_FALSE(editStoredMachine(**st, r.peer_pubkey, [](state::PeerRecord& s) { s.name = "renamed"; }));
  const auto after = (*(*st)->Peers())[0];
  EXPECT_EQ(after.name, "renamed");
  // 1800000000 seconds after the epoch is 2027-01-15 08:00:00 UTC, the time set by TouchPeer and
  // not the one in r.
  EXPECT_EQ(after.last_seen, "2027-01-15T08:00:00Z");
  EXPECT_EQ(after.availability, "signed-in");

  // Gone meanwhile: an error, and nothing written back.
  const base::Error gone =
      editStoredMachine(**st, std::string(64, 'b'), [](state::PeerRecord& s) { s.name = "ghost"; });
  // The error can still be recognised as kNotFound although its text is the sentence meant for the
  // user.
  EXPECT_TRUE(gone.Is(state::kNotFound));
  EXPECT_EQ(gone.Text(), "This machine is no longer in the list.");
  // Still one record, so the edit did not add a ghost entry for the unknown key.
  EXPECT_EQ((*st)->Peers()->size(), 1u);
}

}  // namespace
}  // namespace tindrell::app
