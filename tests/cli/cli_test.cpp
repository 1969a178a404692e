// tindrell-cli as an operator uses it: the real binary, a temporary state
// directory, a local relay and the agent simulator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "state/backup.hpp"
#include "client/relays.hpp"
#include "state/settings.hpp"
#include "state/store.hpp"
#include "nostr/accountid.hpp"
#include "nostr/identity.hpp"
#include "nostr/relay.hpp"
#include "nostr/wrap.hpp"
#include "proto/bodies.hpp"
#include "proto/errors.hpp"
#include "selfupdate/install.hpp"
#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "support/process.hpp"
#include "cli/cli_process.hpp"
#include "support/oddfiles.hpp"
#include "support/tempdir.hpp"

// Runs the command-line program as a child process, mostly through Cli, and compares its exit
// code, its two output streams and the files it leaves with exact expected texts. The program and
// the test share state through a temporary folder: the test opens the same folder with
// state::OpenStore to prepare machines beforehand or to read back what was stored. The first tests
// need no other process; the later suites start one relay and their simulated agents in
// SetUpTestSuite and keep them in static members until the last test of the suite is done.
// RelayAndAccount has to succeed before agents start, because they are told which account key to
// allow. HostileAgent joins the same relay from inside the test process and answers with envelopes
// the test made up.
extern char** environ;

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using clitest::CliProcess;
using clitest::Cli;
using clitest::Joined;

// ---- without peers -----------------------------------------------------------

TEST(Cli, BadUsageExitsTwoWithTheUsage) {
  // A row has to be refused on its words alone. None of them names a state folder and CliProcess
  // clears the variable for it, so a row the program accepted would go on with the default folder.
  // Near-identical rows pin separate checks: {"run", "box"} lacks the separator, while {"run",
  // "box", "--"} has it and lacks a command.
  const std::vector<std::vector<std::string>> cases = {
      {"dance"},
      {"--frobnicate", "ls"},
      {"--relay"},
      {"ping"},
      {"ping", "a", "b"},
      {"run", "box"},
      {"run", "box", "--"},
      {"run", "box", "ls"},
      {"ping", "box", "--", "ls"},
      {"--timeout", "soon", "ping", "box"},
      {"--timeout", "0s", "ping", "box"},
      {"--shell", "zsh", "run", "box", "--", "ls"},
      {"ping", "box", "--shell", "sh"},
      {"ls", "--relay", "ws://127.0.0.1:1"},
      {"run", "--match", "tag:prod"},                        // no command
      {"run", "--match", "tag:prod", "box", "--", "ls"},     // a machine as well as a search
      {"run", "box", "--parallel", "2", "--", "ls"},         // --parallel without --match
      {"run", "box", "--out", "/tmp/x", "--", "ls"},
      {"ping", "--match", "tag:prod"},
      {"run", "--match", "x", "--parallel", "0", "--", "ls"},
      {"run", "--match", "x", "--parallel", "many", "--", "ls"},
      {"forward", "box"},
      {"forward", "box", "nohost"},
      {"forward", "box", "127.0.0.1:0"},
      {"forward", "box", "99999:127.0.0.1:22"},
      {"forward", "box", ":127.0.0.1:22"},
      {"forward", "box", "fe80::1:22"},  // an address with colons needs its brackets
      {"forward", "box", "127.0.0.1:22", "more"},
      {"socks", "box", "1080", "1081"},
      {"socks", "box", "http"},
      {"shell"},
      {"shell", "box", "x"},
      {"ssh"},
      {"--timeout", "5s", "shell", "box"},
      {"shell", "box", "--", "ls"},
  };
  // Exit code 2 is kept for wrong usage; a well-formed request that fails gives 1 in the tests
  // below. Standard output has to stay empty, so that a script reading it does not take the usage
  // text for a result.
  for (const auto& args : cases) {
    const auto r = Cli(args);
    EXPECT_EQ(r.code, 2) << Joined(args) << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: tindrell-cli"), std::string::npos) << Joined(args);
    EXPECT_EQ(r.out, "") << Joined(args);
  }
  // Asking for help is a success: the usage goes to standard output with code 0, the reverse of
  // the rows above.
  const auto help = Cli({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("run MACHINE -- COMMAND..."), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("run --match QUERY -- COMMAND..."), std::string::npos) << help.out;
  for (const char* synopsis : {"ssh [USER@]MACHINE [ARGS...]", "forward MACHINE [PORT:]HOST:PORT",
                               "socks MACHINE [PORT]", "shell MACHINE"}) {
    EXPECT_NE(help.out.find(synopsis), std::string::npos) << synopsis << "\n" << help.out;
  }
}

// Which check answers first decides the text: an option out of place is
// named for where it belongs, before or after the words are counted.
TEST(Cli, AnOptionOutOfPlaceIsToldWhereItApplies) {
  // The expected error leaves out the "tindrell-cli: " prefix, which the loop adds. Lines after
  // the first, such as the rest of the usage text, are not compared.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
  };
  // Rows with two mistakes fix the order of the checks. {"--machine", "m", "ping"} has a stray
  // option and no machine, and the option is reported; {"--shell", "sh", "ping"} has the same two
  // kinds of mistake, and the missing machine is reported. {"--since", "2h", "--shell", "sh",
  // "ls"} has two stray options, and --since is named. Moving a check in the program changes these
  // texts. "--check=yes" is unknown because --check takes no value, and the message names the
  // option without what follows the equals sign.
  const std::vector<Case> cases = {
      {{"--match", "q", "ls"}, "--match, --parallel and --out apply only to run"},
      {{"--parallel", "2", "ping"}, "--match, --parallel and --out apply only to run"},
      {{"--out", "d", "run", "box", "--", "ls"}, "--parallel and --out apply only to run --match"},
      {{"--machine", "m", "ping"}, "--machine and --since apply only to log"},  // before the words
      {{"--since", "2h", "--shell", "sh", "ls"}, "--machine and --since apply only to log"},
      {{"--shell", "sh", "ping"}, "usage: tindrell-cli ping MACHINE"},  // after the words
      {{"--timeout", "3s", "whoami"}, "whoami does not use relays; --relay and --timeout do not apply"},
      {{"--relay", "ws://127.0.0.1:1", "export", "f"}, "export does not use relays; --relay and --timeout do not apply"},
      {{"--timeout", "3s", "socks", "box"}, "socks stays up until Ctrl-C; --timeout does not apply"},
      {{"--shell", "sh", "ssh", "box"}, "--shell applies only to run"},
      {{"--replace", "--check", "ls"}, "--replace applies only to import"},
      {{"--exe", "/x", "import", "f"}, "--check and --exe apply only to update"},
      {{"--relay", "ws://127.0.0.1:1", "--check", "update"}, "update does not use relays; --relay does not apply"},
      {{"--check=yes", "update"}, "unknown option \"--check\""},
      {{"--help=me"}, "unknown option \"--help\""},
      {{"--exe="}, "--exe needs a file"},
      {{"--state-dir"}, "--state-dir needs a value"},
      {{"ls", "--", "x"}, "ls takes nothing after --"},
  };
  // When standard error holds no line feed, find returns npos and substr takes the whole text, so
  // a one-line message without an ending is compared too.
  for (const auto& c : cases) {
    const auto r = Cli(c.args);
    EXPECT_EQ(r.code, 2) << Joined(c.args);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "tindrell-cli: " + c.error) << Joined(c.args);
  }
  // Help lists the options it reads, in its own column.
  const auto help = Cli({"--verbose", "-h", "--bogus"});
  // The -h is honoured although an unknown option follows it: code 0, not 2.
  EXPECT_EQ(help.code, 0);
  // The search text is one unbroken block from "options:" to the start of the next section. An
  // option that is added, dropped, moved or realigned therefore fails here, and this literal has
  // to change along with the program's help.
  EXPECT_NE(help.out.find("options:\n"
                          "  --relay URL       use this relay (repeatable) instead of $TINDRELL_RELAYS or the default relays\n"
                          "  --state-dir DIR   the account's folder (default: $TINDRELL_CLIENT_STATE_DIR, or ~/.tindrell)\n"
                          "  --timeout D       how long to wait, e.g. 30s or 2m (ping 8s, info 20s, run 60s)\n"
                          "  --shell NAME      run only: sh, bash, cmd, powershell, pwsh or raw (default: the machine's own)\n"
                          "  --match QUERY     run only: every stored machine the search selects, as in the window's search box\n"
                          "  --parallel N      run --match: how many machines at a time (default 16)\n"
                          "  --out DIR         run --match: each machine's output raw into DIR/<name>.log instead of here\n"
                          "  --replace         import only: replace an account that is already here\n"
                          "  --check           update only: report the newest release, install nothing\n"
                          "  --exe PATH        update only: the program to replace (default: tindrell beside this one)\n"
                          "  -v, --verbose     log relay and session details to standard error\n"
                          "export and import"),
            std::string::npos)
      << help.out;
}

// The folder is named once by the environment variable and once by --state-dir. Equal output from
// both runs shows that the second read the identity the first one created instead of making a new
// one.
TEST(Cli, WhoamiShowsTheStoredAccountFromEitherWayOfNamingTheFolder) {
  TempDir dir;
  ASSERT_FALSE(dir.str().empty());
  // No words at all: the result is later compared with that of whoami, so this also pins whoami as
  // what the program does without a command.
  const auto first = Cli({}, {{std::string(state::kStateDirEnv), dir.str()}});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(fs::exists(dir.path() / "identity.json"));

  // The expected text is built from the key in the store, not from the program's first answer.
  // Both could otherwise be wrong in the same way and still agree.
  auto id = (*state::OpenStore(dir.str()))->Identity();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  const std::string want = "npub:       " + *id->Npub() + "\nAccount ID: " +
                           nostr::accountid::Format(*nostr::accountid::DeriveHex(id->PublicKey())) + "\n";
  EXPECT_EQ(first.out, want);
  const auto again = Cli({"--state-dir", dir.str(), "whoami"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, want);
}

// No relay is started here, and the one named is on loopback port 1. The expected errors must
// therefore come from looking at the machine's name, before a failed connection could be reported.
TEST(Cli, MachinesThatCannotBeNamedAreClearErrors) {
  TempDir dir;
  const auto unknown = Cli({"--state-dir", dir.str(), "--relay", "ws://127.0.0.1:1", "ping", "no-such-box"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("no machine called \"no-such-box\""), std::string::npos) << unknown.err;

  // A pasted account secret is refused without being repeated.
  const std::string nsec = *nostr::NewIdentity()->Nsec();
  const auto secret = Cli({"--state-dir", dir.str(), "info", nsec});
  EXPECT_EQ(secret.code, 1);
  EXPECT_NE(secret.err.find("secret key"), std::string::npos) << secret.err;
  // The first five characters are the "nsec1" that such keys have in common, so a message may
  // mention that form. What follows them is the secret itself, and that must not be echoed.
  EXPECT_EQ(secret.err.find(nsec.substr(5)), std::string::npos);
}

// ssh is looked for in PATH's absolute folders only, before any tunnel is
// opened: PATH entries read against the current folder do not count.
TEST(Cli, SshWithoutAnSshProgramSaysSoFirst) {
  // The PATH used here has three entries: an empty one, "." and "bin". An empty entry
  // conventionally means the current folder, so all three depend on where the program is started
  // and none may supply ssh.
  TempDir dir;
  const auto none = Cli({"--state-dir", dir.str(), "--relay", "ws://127.0.0.1:1", "ssh", "no-such-box"},
                        {{"PATH", ":.:bin"}});
  EXPECT_EQ(none.code, 1);
  // The whole text is compared. The machine "no-such-box" is not stored either, yet nothing is
  // said about it, which shows that the search for ssh comes before the lookup of the machine.
  EXPECT_EQ(none.err, "tindrell-cli: could not run ssh: no ssh program found (install the OpenSSH client)\n");
}

TEST(Cli, RelayListFromTheEnvironment) {
  // Blanks around an entry are dropped and empty entries are skipped, so the four commas leave two
  // urls. The urls themselves are not rewritten: the slash at the end of the second one is kept.
  auto two = client::ParseRelayList(" ws://127.0.0.1:7000 ,, wss://relay.example.com/ ,");
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_EQ(*two, (std::vector<std::string>{"ws://127.0.0.1:7000", "wss://relay.example.com/"}));
  // A blank value counts as no list at all and is accepted with an empty result. The first bad row
  // below, " , ,", differs only by its commas and is an error, since somebody meant to write a
  // list there.
  ASSERT_TRUE(client::ParseRelayList("  ").ok());
  EXPECT_TRUE(client::ParseRelayList("  ")->empty());

  struct Bad {
    std::string text, fragment;
  };
  for (const Bad& b : std::vector<Bad>{{" , ,", "TINDRELL_RELAYS holds no relay url"},
                                        {"wss://relay.example.com,ws://relay.example.com", "plaintext ws://"},
                                        {"wss://10.0.0.1", "is not a public address"}}) {
    auto r = client::ParseRelayList(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().Text().find(b.fragment), std::string::npos) << r.error().Text();
    // With a start position of 0, rfind can match only at the very beginning, so comparing it with
    // 0 is a prefix test. The same idiom is used in the tests below for the start of a line or a
    // message.
    EXPECT_EQ(r.error().Text().rfind("client: TINDRELL_RELAYS", 0), 0u) << r.error().Text();
  }

  // The program refuses a bad list instead of falling back to the defaults.
  TempDir dir;
  // A machine given by its public key needs no stored record, so the run cannot fail on an unknown
  // name before it gets to the relay list.
  const std::string key = nostr::NewIdentity()->PublicKey();
  const auto r = Cli({"--state-dir", dir.str(), "ping", key}, {{"TINDRELL_RELAYS", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("TINDRELL_RELAYS"), std::string::npos) << r.err;
}

// ---- moving the account ---------------------------------------------------------

state::PeerRecord StoredMachine(char digit, const std::string& name) {
  state::PeerRecord r;
  // The one digit supplies both the key and the day: '1' gives a key of sixty-four ones and the
  // time 2026-02-01T10:00:00Z. Different digits therefore give machines that differ in key and in
  // time. It has to be '1' to '9', because '0' would give a day 00.
  r.peer_pubkey = std::string(64, digit);
  r.name = name;
  r.role = "agent";
  r.paired_at = "2026-02-0" + std::string(1, digit) + "T10:00:00Z";
  r.last_seen = r.paired_at;
  r.tags = {"lab"};
  return r;
}

// A file that cannot be opened gives the text of `none`, while an empty file gives an empty
// string, so a comparison can tell a missing file from one without content.
std::string FileOr(const fs::path& p, const std::string& none = "(none)") {
  std::ifstream f(p, std::ios::binary);
  if (!f) return none;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An account with two machines, settings and a display name.
std::string MakeAccount(const TempDir& dir) {
  auto store = state::OpenStore(dir.str());
  EXPECT_TRUE(store);
  auto id = (*store)->Identity();
  // The folder is new, so asking for the identity is what puts an account into it. The npub
  // returned at the end lets the caller recognise this account after it has been moved.
  EXPECT_TRUE(id);
  // The results of AddPeer and WriteStateFile test true when something failed, hence EXPECT_FALSE
  // for a call that should succeed.
  EXPECT_FALSE((*store)->AddPeer(StoredMachine('1', "build box")));
  EXPECT_FALSE((*store)->AddPeer(StoredMachine('2', "nas")));
  EXPECT_FALSE(state::WriteStateFile(dir.str(), "settings.json",
                                      "{\n  \"machineListSync\": \"false\",\n  \"turnProvider\": \"custom\"\n}\n"));
  // The display name has a file of its own beside settings.json. An export has to pick up both;
  // the import test expects them merged again, with the name under "clientName".
  EXPECT_FALSE(state::WriteStateFile(dir.str(), state::kClientNameFile, "Desk PC"));
  return *id->Npub();
}

// ---- update, against the local release host -----------------------------------

// One row per relay in the order given, with a reachable relay connected
// and an unreachable one named as such, then the summary the window shows.
TEST(CliRelays, TheTableShowsEachRelaysStateAndWhatIsWrong) {
  // Without the Node packages this test is skipped. The suites built on RelayAndAccount treat the
  // same lack as a failure.
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay relay;
  ASSERT_TRUE(relay.Start()) << relay.Output();
  TempDir dir;
  // Creates the account first, so the relays command below starts from a folder that already has
  // one.
  ASSERT_EQ(Cli({"--state-dir", dir.str(), "whoami"}).code, 0);
  const auto r =
      Cli({"--state-dir", dir.str(), "--relay", relay.url(), "--relay", "ws://127.0.0.1:1", "--timeout", "3s", "relays"});
  // A relay that cannot be reached is a finding to print, not a failure of the command, so the
  // exit code stays 0.
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Four lines: the heading, one row for each of the two relays, and the summary.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("RELAY ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(relay.url() + " ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" connected "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("ws://127.0.0.1:1 ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("not connected"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("not reachable"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "Relays: 1 of 2 connected.");
}

// The limits column: what each relay's information document states, and a
// relay that wants payment or proof of work says it will not take our events.
TEST(CliRelays, ShowWhatEachRelayDemands) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay paid, pow;
  ASSERT_TRUE(paid.Start(0, {"--info-payment", "--auth"})) << paid.Output();
  ASSERT_TRUE(pow.Start(0, {"--info-min-pow", "21", "--info-max-message", "4096", "--info-max-content", "1000"})) << pow.Output();
  TempDir dir;
  ASSERT_EQ(Cli({"--state-dir", dir.str(), "whoami"}).code, 0);
  const auto r = Cli({"--state-dir", dir.str(), "--relay", paid.url(), "--relay", pow.url(), "--timeout", "10s", "relays"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_NE(lines[0].find(" PROBLEM "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" LIMITS"), std::string::npos) << lines[0];
  // The columns line up: the limits start in the heading's column (counted
  // in characters; the dash of an empty cell is one).
  const auto column = [](const std::string& line, const std::string& cell) -> std::size_t {
    // The cell must be the last thing on the line; found anywhere else, or not at all, it gives
    // npos. The loop then counts the bytes before it except UTF-8 continuation bytes, which have
    // the bit pattern 10xxxxxx. A character stored as E2 80 94 adds 1 to the column instead of 3,
    // so a row containing one can still be compared with the heading.
    const auto at = line.rfind(cell);
    if (at == std::string::npos || at + cell.size() != line.size()) return std::string::npos;
    std::size_t n = 0;
    for (std::size_t i = 0; i < at; ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const auto heading = column(lines[0], "LIMITS");
  // This has to stop the test. If the heading were missing, npos would equal the npos of a missing
  // cell, and the two comparisons below would pass without having checked anything.
  ASSERT_NE(heading, std::string::npos) << lines[0];
  EXPECT_EQ(column(lines[1], "paid relay; sign-in required; writes restricted; messages up to 1024 KiB"), heading) << r.out;
  EXPECT_NE(lines[1].find("  takes events only from paying accounts  "), std::string::npos) << lines[1];
  // The byte limit given to the relay is shown in KiB, so 4096 becomes 4, while the content limit
  // of 1000 stays a count of characters.
  EXPECT_EQ(column(lines[2], "proof of work of 21 bits; messages up to 4 KiB; content up to 1000 characters"), heading) << r.out;
  EXPECT_NE(lines[2].find("  needs proof of work of 21 bits, which this client's requests do not carry  "), std::string::npos)
      << lines[2];
  // Being connected and being usable are separate findings: both relays count as connected here
  // although both rows name a problem.
  EXPECT_EQ(lines[3], "Relays: 2 of 2 connected.");
}

// Runs the update against a small Node server on loopback that offers one asset. The steps build
// on each other: a check and a refused download must leave the old program in place, and only then
// does a good release replace it. The release signing that follows uses the same temporary folder
// but not the server.
TEST(CliUpdate, ChecksInstallsAndReportsFailuresAsFailures) {
  TempDir dir;
  ASSERT_FALSE(dir.str().empty());
  // The release is a shell script, so after the update it can be started and recognised by the
  // word it prints. The old program prints another word.
  const std::string asset = "#!/bin/sh\necho new\n";
  { std::ofstream(dir.path() / "asset", std::ios::binary) << asset; }
  testsupport::ChildProcess host;
  ASSERT_TRUE(host.Start({"node", testsupport::SourceDir().string() + "/tests/selfupdate/releases.mjs",
                          selfupdate::assetName(), (dir.path() / "asset").string()}));
  // The server picks its port itself and prints it. WaitFor hands back the part in parentheses,
  // which is then used to build the base address.
  const auto port = host.WaitFor("^listening ([0-9]+)$", 20s);
  ASSERT_TRUE(port) << host.Output();
  const std::string base = "http://127.0.0.1:" + *port;
  // The three variables point the program at the local server. The last part of the repository
  // name selects how that server behaves: "good", "http500" or "wrongdigest".
  const auto env = [&](const std::string& mode) {
    return CliProcess::Env{{"TINDRELL_RELEASE_API", base + "/api"},
                           {"TINDRELL_RELEASE_DOWNLOAD", base + "/dl"},
                           {"TINDRELL_RELEASE_REPO", "test/" + mode}};
  };
  const std::string prog = (dir.path() / "tindrell").string();
  const std::string old = "#!/bin/sh\necho old\n";
  { std::ofstream(prog, std::ios::binary) << old; }
  // Reads the file anew on each call, so the same expression shows its state before and after an
  // update attempt.
  const auto content = [&] {
    std::ifstream in(prog, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  const auto check = Cli({"update", "--check"}, env("good"));
  EXPECT_EQ(check.code, 0) << check.err;
  // The text contains the program's own version, 0.1.0, next to the server's v9.9.9. When the
  // program's version changes, this line has to change with it.
  EXPECT_EQ(check.out, "Version v9.9.9 is available (you have 0.1.0).\n");
  EXPECT_EQ(content(), old);

  const auto failed = Cli({"update", "--check"}, env("http500"));
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  // The address in the message shows how the request is put together: the API variable, then
  // /repos/, then the repository "test/http500", then /releases/latest.
  EXPECT_EQ(failed.err, "tindrell-cli: could not check for updates: " + base +
                            "/api/repos/test/http500/releases/latest returned HTTP 500\n");

  const auto refused = Cli({"update", "--exe", prog}, env("wrongdigest"));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("selfupdate: checksum mismatch for " + selfupdate::assetName() + " at v9.9.9"),
            std::string::npos)
      << refused.err;
  // The checksum has to be compared before the target is touched: after the mismatch the old bytes
  // are still there.
  EXPECT_EQ(content(), old);

  // A file written through std::ofstream gets no execute bits. Setting them here gives the update
  // a mode to carry over; if it did not, starting the installed program below would fail.
  fs::permissions(prog, fs::perms(0755));
  const auto installed = Cli({"update", "--exe", prog}, env("good"));
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("Tindrell v9.9.9 is installed at " + prog), std::string::npos) << installed.out;
  EXPECT_EQ(content(), asset);
  // The program in its place runs, with the permissions it had.
  testsupport::ChildProcess updated;
  ASSERT_TRUE(updated.Start({prog}));
  EXPECT_TRUE(updated.WaitFor("^new$", 10s)) << updated.Output();

  // A release signed from the command line verifies under the key it names.
  const std::string sumsFile = (dir.path() / "SHA256SUMS").string();
  { std::ofstream(sumsFile, std::ios::binary) << "0123  x\n"; }
  // This public key belongs to the secret key that is passed on standard input further down.
  // Change one and the other has to follow, or both the printed build option and the signature
  // check fail.
  const std::string pub = "1b84c5567b126440995d3ed5aaba0565d71e1834604819ff9c17f5e9d5dd078f";
  const auto signedSums = Cli({"sign-release", sumsFile}, {}, std::string(64, '0') + "\n");
  EXPECT_EQ(signedSums.code, 1) << "the zero key is no key";
  const auto signedOk =
      Cli({"sign-release", sumsFile}, {}, "0101010101010101010101010101010101010101010101010101010101010101\n");
  EXPECT_EQ(signedOk.code, 0) << signedOk.err;
  EXPECT_NE(signedOk.out.find("-DTINDRELL_RELEASE_KEY=" + pub), std::string::npos) << signedOk.out;
  {
    // The signature file holds the signature as hexadecimal text. What was signed is the SHA-256
    // digest of the sums file, so the test computes that digest itself over the 8 bytes written
    // above: four digits, two spaces, the x and the line feed.
    std::ifstream in(sumsFile + ".sig");
    std::string hex;
    in >> hex;
    auto sig = base::HexDecode(hex);
    auto key = base::HexDecode(pub);
    ASSERT_TRUE(sig && key);
    const auto digest = crypto::Sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>("0123  x\n"), 8));
    EXPECT_TRUE(crypto::SchnorrVerify(crypto::ByteView(key->data(), key->size()),
                                      crypto::ByteView(digest.data(), digest.size()),
                                      crypto::ByteView(sig->data(), sig->size())));
  }

  // Options that belong to update are refused on other commands, and update in turn refuses
  // --relay.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"ls", "--check"}, {"ping", "box", "--exe", prog}, {"update", "--relay", "ws://127.0.0.1:1"}}) {
    const auto r = Cli(bad);
    EXPECT_EQ(r.code, 2) << Joined(bad) << "\n" << r.err;
  }
}

// Moves an account from one folder to another through a backup file and compares the two folders
// afterwards. The third folder holds the backup alone, so it cannot be mistaken for part of either
// account.
TEST(CliPortability, ExportThenImportOnAFreshFolderCarriesKeyMachinesAndSettings) {
  TempDir from, to, out;
  const std::string npub = MakeAccount(from);
  const std::string file = (out.path() / "a.tindrell-backup").string();
  const std::string pass = "correct horse ";  // the trailing space is part of it

  const auto exported = Cli({"--state-dir", from.str(), "export", file}, {}, pass + "\n");
  ASSERT_EQ(exported.code, 0) << exported.err;
  // The backup carries the account's key, so its mode must be exactly 0600: read and write for the
  // owner and nothing for others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(FileOr(file).find(pass), std::string::npos);
  // A second export never overwrites the first backup.
  const auto again = Cli({"--state-dir", from.str(), "export", file}, {}, pass + "\n");
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

  // The trimmed passphrase is a different one.
  const auto wrong = Cli({"--state-dir", to.str(), "import", file}, {}, "correct horse\n");
  // The failed import must not leave an identity behind. The next import into the same folder
  // relies on that: with an account already present it would be refused for lack of --replace.
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("wrong passphrase or corrupt backup"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(to.path() / "identity.json"));

  // The export read the passphrase with a line feed after it, this import reads it with a carriage
  // return and a line feed. Both must give "correct horse " with its space: the line ending is
  // removed and nothing else.
  const auto imported = Cli({"--state-dir", to.str(), "import", file}, {}, pass + "\r\n");
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_NE(imported.out.find("with 2 machines"), std::string::npos) << imported.out;
  // The search leaves out the trailing space, so a message that repeated the passphrase in trimmed
  // form would be caught as well. The failed import is included because error texts are a likely
  // place for an echo.
  for (const auto* r : {&exported, &imported, &wrong}) {
    EXPECT_EQ((r->out + r->err).find("correct horse"), std::string::npos);
  }

  EXPECT_EQ(Cli({"--state-dir", to.str(), "whoami"}).out, Cli({"--state-dir", from.str(), "whoami"}).out);
  EXPECT_NE(Cli({"--state-dir", to.str(), "whoami"}).out.find(npub), std::string::npos);
  EXPECT_EQ(Cli({"--state-dir", to.str(), "ls"}).out, Cli({"--state-dir", from.str(), "ls"}).out);
  // The inner dereference takes the store out of its result, the outer one takes out the list of
  // machines. Comparing the records themselves covers fields that the ls output above need not
  // show.
  EXPECT_EQ(*(*state::OpenStore(to.str()))->Peers(), *(*state::OpenStore(from.str()))->Peers());
  // The name from its separate file and the two entries of settings.json come back as one map.
  EXPECT_EQ(state::loadClientSettings(to.str()),
            (state::Settings{{"clientName", "Desk PC"}, {"machineListSync", "false"}, {"turnProvider", "custom"}}));
  EXPECT_EQ(FileOr(to.path() / state::kClientNameFile), "Desk PC");
}

// Three imports go into one folder, and the order matters: the first is refused, the next two
// replace the account. The activity log is read at the end and has to reflect all of this.
TEST(CliPortability, ImportOverAnotherAccountNeedsReplace) {
  TempDir here;
  MakeAccount(here);
  const std::string before = Cli({"--state-dir", here.str(), "whoami"}).out;
  const std::string settings = FileOr(here.path() / "settings.json");
  auto other = nostr::NewIdentity();
  ASSERT_TRUE(other);
  const std::string key = *other->Nsec();

  const auto refused = Cli({"--state-dir", here.str(), "import", key});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("already has an account with 2 machines"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(key.substr(5)), std::string::npos);
  // A refused import changes nothing: the account and the settings are compared with what was read
  // before the attempt.
  EXPECT_EQ(Cli({"--state-dir", here.str(), "whoami"}).out, before);
  EXPECT_EQ(FileOr(here.path() / "settings.json"), settings);

  // A key without its leading "n" is the same key; a key alone brings no
  // machines and no settings.
  const auto replaced = Cli({"--state-dir", here.str(), "--replace", "import", key.substr(1)});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_NE(Cli({"--state-dir", here.str(), "whoami"}).out.find(*other->Npub()), std::string::npos);
  // The two machines belonged to the replaced account and were paired with its key, so they go
  // together with it, and so do its settings.
  EXPECT_EQ(Cli({"--state-dir", here.str(), "ls"}).out, "No machines yet.\n");
  EXPECT_FALSE(fs::exists(here.path() / "settings.json"));

  // "-": the key from standard input, where no process list shows it.
  auto third = nostr::NewIdentity();
  ASSERT_TRUE(third);
  const auto fromStdin =
      Cli({"--state-dir", here.str(), "--replace", "import", "-"}, {}, *third->Nsec() + "\n");
  ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;
  EXPECT_NE(Cli({"--state-dir", here.str(), "whoami"}).out.find(*third->Npub()), std::string::npos);

  // The activity log names both imports and holds neither key.
  const std::string recorded = FileOr(here.path() / "activity.jsonl");
  for (const std::string& secret : {key.substr(5), third->Nsec()->substr(5)}) {
    EXPECT_EQ(recorded.find(secret), std::string::npos) << recorded;
  }
  const auto log = Cli({"--state-dir", here.str(), "log"});
  EXPECT_EQ(log.code, 0) << log.err;
  std::size_t imports = 0;
  // find runs in the loop condition and starts at `at`, which then points at the match. The
  // increment moves it one past the start of that match; without it the same entry would be found
  // again for ever. Three imports were tried, but the refused one did not end in "ok", so the
  // count is 2.
  for (std::size_t at = 0; (at = log.out.find("  import      -  account key  -> ok\n", at)) != std::string::npos; ++at) {
    ++imports;
  }
  EXPECT_EQ(imports, 2u) << log.out;

  const auto misplaced = Cli({"--state-dir", here.str(), "--replace", "export", "x"});
  EXPECT_EQ(misplaced.code, 2);
}

// The same empty folder serves for all three attempts, and each has to fail with 1 and its own
// message rather than a general one.
TEST(CliPortability, NothingToExportAndNothingReadable) {
  TempDir empty;
  const auto none = Cli({"--state-dir", empty.str(), "export", (empty.path() / "x").string()});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no account here to export"), std::string::npos) << none.err;
  // Looking for something to export must not create an account, unlike whoami, which does so in an
  // empty folder.
  EXPECT_FALSE(fs::exists(empty.path() / "identity.json"));

  const auto junk = Cli({"--state-dir", empty.str(), "import", "hello"});
  EXPECT_EQ(junk.code, 1);
  EXPECT_NE(junk.err.find("not a backup, a private key, or an encrypted key"), std::string::npos) << junk.err;
  // A backup with no passphrase on a closed standard input is refused, not
  // opened with an empty one.
  const std::string doc = (empty.path() / "b.tindrell-backup").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the program opens the file. The "kind" entry alone is enough for the text to be taken as a
  // backup, which leads to the question for a passphrase.
  std::ofstream(doc) << "{\"kind\": \"tindrell-backup\"}";
  // No input is passed, so CliProcess connects standard input to /dev/null and the attempt to read
  // a passphrase meets the end at once.
  const auto closed = Cli({"--state-dir", empty.str(), "import", doc});
  EXPECT_EQ(closed.code, 1);
  EXPECT_NE(closed.err.find("standard input ended"), std::string::npos) << closed.err;
}

// Each of these runs the program with at most 1 GiB of address space, so a
// read without a bound fails at once instead of filling the machine. A
// sanitizer reserves far more address space than that for itself: its
// builds run without the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TINDRELL_CLI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces a sanitizer through the macros tested above, Clang through __has_feature. The
// second test is nested because a preprocessor that lacks __has_feature could not parse its call,
// even behind a defined() in the same condition.
#define TINDRELL_CLI_SANITIZED 1
#endif
#endif
#ifdef TINDRELL_CLI_SANITIZED
// With an empty list CliProcess sets no limit in the child.
const std::vector<std::pair<int, rlim_t>> kBoundedMemory = {};
#else
// RLIMIT_AS bounds the address space; 1 shifted by 30 is 1,073,741,824 bytes. CliProcess sets the
// soft and the hard limit to the same value, and it does so after the fork, so the test process
// itself keeps its own limits.
const std::vector<std::pair<int, rlim_t>> kBoundedMemory = {{RLIMIT_AS, rlim_t{1} << 30}};
#endif

TEST(CliPortability, ImportReadsOnlyARegularFileOfABackupsSize) {
  TempDir here;
  // The helper gets the program's own size limit and provides the files that an import must
  // refuse. The message for the big one states the limit as 96 MiB, so that text has to change if
  // the constant does.
  const testsupport::OddFiles odd(state::kMaxBackupFileBytes);
  ASSERT_TRUE(odd.made);
  const fs::path &zero = odd.zero, &fifo = odd.fifo, &folder = odd.folder, &big = odd.big;
  struct Case {
    fs::path path;
    std::string err;
  };
  // Opening a fifo for reading normally waits for a writer, and none comes here. A program that
  // did so would hang until CliProcess kills it after 90 seconds, and the exit code would be -1
  // instead of 1.
  const Case cases[] = {
      {zero, "tindrell-cli: read " + zero.string() + ": not a regular file\n"},
      {fifo, "tindrell-cli: read " + fifo.string() + ": not a regular file\n"},
      {folder, "tindrell-cli: read " + folder.string() + ": not a regular file\n"},
      {big, "tindrell-cli: client: " + big.string() + " is larger than 96 MiB; no backup is that large\n"},
  };
  for (const auto& c : cases) {
    const auto r = Cli({"--state-dir", here.str(), "import", c.path.string()}, {}, std::nullopt, kBoundedMemory);
    EXPECT_EQ(r.code, 1) << c.path;
    // The whole of standard error is compared, so a question for a passphrase before the refusal
    // would be noticed too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(here.path() / "identity.json"));
}

TEST(CliPortability, AnExportThatCannotBeWrittenWholeLeavesNothingBehind) {
  TempDir from, to, out;
  MakeAccount(from);
  const fs::path file = out.path() / "a.tindrell-backup";
  // A disk that is full after 512 bytes; a backup is longer.
  const auto full = Cli({"--state-dir", from.str(), "export", file.string()}, {}, "pw\n", {{RLIMIT_FSIZE, 512}});
  EXPECT_EQ(full.code, 1);
  // This is the system's text for a write beyond the file size limit. It can appear because
  // CliProcess ignores SIGXFSZ in the child; otherwise the signal would end the program before it
  // could report the error or clean up.
  EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
  std::vector<std::string> left;
  // Lists the folder instead of looking for the one file name, since a temporary file could have a
  // different name.
  for (const auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "neither a part of a backup nor a temporary file: " << Joined(left);

  // With room on the disk, the same command writes the whole backup.
  const auto roomy = Cli({"--state-dir", from.str(), "export", file.string()}, {}, "pw\n");
  ASSERT_EQ(roomy.code, 0) << roomy.err;
  const auto imported = Cli({"--state-dir", to.str(), "import", file.string()}, {}, "pw\n");
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_NE(imported.out.find("with 2 machines"), std::string::npos) << imported.out;
}

// ---- against a relay and an agent ------------------------------------------------

// What every suite with machines needs first: the Node peers installed, the
// relay started and an account in `state`. Returns the account's store, or
// null with `error` saying why.
std::shared_ptr<state::Store> RelayAndAccount(testsupport::Relay& relay, const std::string& state,
                                               std::string& error) {
  // Both peers are looked for before anything is started, so a missing one is reported as such and
  // not as a relay or an agent that failed to start.
  for (const char* folder : {"relay", "agent"}) {
    if (auto missing = testsupport::MissingNodePeers(folder); !missing.empty()) {
      error = missing;
      return nullptr;
    }
  }
  if (!relay.Start()) {
    error = "relay did not start: " + relay.Output();
    return nullptr;
  }
  auto store = state::OpenStore(state);
  // Both arms have to be of the same type, so a failure to open the store is wrapped as a failed
  // identity result. One check below then covers both steps.
  auto id = store.ok() ? (*store)->Identity() : base::Result<nostr::Identity>(store.error());
  if (!id.ok()) {
    error = id.error().Text();
    return nullptr;
  }
  return *store;
}

// Googletest makes a new fixture object for each test, so what the tests share is static: one
// relay, one simulated agent, one account with the agent stored as "build-box". Files in the
// sandbox and lines in the agent's log stay from one test to the next.
class CliWithAgent : public ::testing::Test {
 protected:
  // Googletest runs this once before the first test of the suite. A failure here is noted in
  // setup_error_ and reported by SetUp. The agent needs the account's key for --allow, and the
  // stored record needs the agent's key, which fixes the order: account, agent, record.
  static void SetUpTestSuite() {
    state_ = new TempDir();
    sandbox_ = new TempDir();
    relay_ = new testsupport::Relay();
    agent_ = new testsupport::Agent();
    auto store = RelayAndAccount(*relay_, state_->str(), setup_error_);
    if (!store) return;
    if (!agent_->Start({relay_->url()}, sandbox_->str(),
                       {"--hostname", "cli-test-host", "--allow", store->Identity()->PublicKey()})) {
      setup_error_ = "agent did not start: " + agent_->Output();
      return;
    }
    state::PeerRecord r;
    r.peer_pubkey = agent_->pubkey();
    r.name = "build-box";
    r.role = "agent";
    if (base::Error e = store->AddPeer(r)) setup_error_ = e.Text();
  }

  // Takes things down against the direction of use: the agent goes before the relay it is
  // connected to and before the sandbox it runs commands in. After a setup that stopped early the
  // objects still exist, because they are created before the first step that can fail.
  static void TearDownTestSuite() {
    delete agent_;
    delete relay_;
    delete sandbox_;
    delete state_;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests do not
    // work with an agent that never came up.
    if (!setup_error_.empty()) FAIL() << setup_error_;
  }
  void TearDown() override {
    if (HasFailure() && agent_ != nullptr) {
      // Prints at most the last 6000 bytes of the agent's log. A shorter log is printed whole,
      // since the start position is then 0.
      const std::string log = agent_->Output();
      std::fprintf(stderr, "---- agent log (tail) ----\n%s\n",
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  // Arguments with the state directory and the relay in front.
  static std::vector<std::string> With(std::vector<std::string> args) {
    // The options go in front because the words after "--" belong to the remote command. Added at
    // the end they would be sent to the machine instead of being read by the program.
    args.insert(args.begin(), {"--state-dir", state_->str(), "--relay", relay_->url()});
    return args;
  }

  static inline std::string setup_error_;
  static inline TempDir* state_ = nullptr;
  static inline TempDir* sandbox_ = nullptr;
  static inline testsupport::Relay* relay_ = nullptr;
  static inline testsupport::Agent* agent_ = nullptr;
};

TEST_F(CliWithAgent, PingByKeyNpubAndStoredName) {
  const std::string hex = agent_->pubkey();
  const std::string npub = *nostr::EncodeNpub(hex);
  struct Case {
    std::vector<std::string> args;
    CliProcess::Env env;
    std::string label;
  };
  // The three rows name the same machine in different ways, and the answer has to carry its stored
  // name each time, even when a bare key was given.
  const std::vector<Case> cases = {
      {With({"ping", hex}), {}, "build-box"},  // a stored machine's key finds its name
      {With({"ping", npub}), {}, "build-box"},
      // The relay from the environment instead of --relay.
      {{"--state-dir", state_->str(), "ping", "build-box"}, {{"TINDRELL_RELAYS", relay_->url()}}, "build-box"},
  };
  for (const auto& c : cases) {
    const auto r = Cli(c.args, c.env);
    EXPECT_EQ(r.code, 0) << Joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.label + " answered in ", 0), 0u) << r.out;
    // The last five characters are the space, "ms", the full stop and the line feed. The number
    // before them varies from run to run and is left open.
    EXPECT_EQ(r.out.substr(r.out.size() - 5), " ms.\n") << r.out;
  }

  // A key nobody answers for, shown as its npub.
  const std::string nobody = nostr::NewIdentity()->PublicKey();
  const auto r = Cli(With({"ping", nobody, "--timeout", "1s"}));
  EXPECT_EQ(r.code, 1);
  // The relay is reachable, so only the machine is missing. The text shows the npub although the
  // hexadecimal key was given, and repeats the timeout as written.
  EXPECT_EQ(r.err, "tindrell-cli: " + *nostr::EncodeNpub(nobody) + " did not answer within 1s.\n");
}

TEST_F(CliWithAgent, InfoPrintsTheMachinesReport) {
  const auto r = Cli(With({"info", "build-box"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("cli-test-host (", 0), 0u) << r.out;
  // Only the label is checked: whether the agent runs elevated depends on who runs the tests. The
  // host name above is fixed, because the suite gave it to the agent with --hostname.
  EXPECT_NE(r.out.find("\n  Elevated:      "), std::string::npos) << r.out;
}

TEST_F(CliWithAgent, RunStreamsOutputAsItArrivesAndExitsWithTheRemoteCode) {
  // The remote command waits for a file named "go" in its current folder, which is the sandbox.
  // One left there from before would end the wait at once, and the test would no longer show that
  // output is passed on early.
  fs::remove(sandbox_->path() / "go");
  CliProcess p;
  // The command holds back its second line until the test has seen the
  // first one, which only works if output is passed on while it runs.
  p.Start(With({"run", "build-box", "--shell", "sh", "--",
                "echo first; echo oops >&2; while [ ! -e go ]; do sleep 0.05; done; echo second; exit 7"}));
  // Has to stop the test on failure. Only after the first line has been seen may the file be
  // created that lets the command continue.
  ASSERT_TRUE(p.WaitOut("first\n")) << p.err();
  std::ofstream(sandbox_->path() / "go").put('\n');
  EXPECT_EQ(p.Wait(), 7) << p.err();
  EXPECT_EQ(p.out(), "first\nsecond\n");
  // The remote standard error arrives on the local one, and the program adds nothing of its own
  // there even though the command ended with 7.
  EXPECT_EQ(p.err(), "oops\n");

  // Words after -- make one command line, or the argument vector for raw.
  const auto joined = Cli(With({"run", "build-box", "--shell", "sh", "--", "exit", "3"}));
  EXPECT_EQ(joined.code, 3) << joined.err;
  const auto raw = Cli(With({"run", "build-box", "--shell", "raw", "--", "sh", "-c", "echo \"$0\"; exit 4", "a b"}));
  EXPECT_EQ(raw.code, 4) << raw.err;
  // For sh -c the first word after the script becomes $0. Getting "a b" back in one piece shows
  // that the raw form keeps the argument boundaries, while the joined form above turned "exit" and
  // "3" into the one line "exit 3".
  EXPECT_EQ(raw.out, "a b\n");
}

// Two ways for a run to end without an exit code from the command. The shell kills itself with
// signal 9, or the machine refuses a shell it cannot use; either way the program returns 1 and
// explains why on standard error.
TEST_F(CliWithAgent, RemoteSignalsAndRefusalsExitOneWithAMessage) {
  const auto killed = Cli(With({"run", "build-box", "--shell", "sh", "--", "kill -9 $$"}));
  EXPECT_EQ(killed.code, 1);
  EXPECT_EQ(killed.err, "tindrell-cli: the command on build-box was ended by signal SIGKILL.\n");

  const auto refused = Cli(With({"run", "build-box", "--shell", "cmd", "--", "dir"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("E_BAD_REQUEST"), std::string::npos) << refused.err;
}

TEST_F(CliWithAgent, CtrlCStopsTheRemoteCommand) {
  CliProcess p;
  p.Start(With({"run", "build-box", "--shell", "sh", "--", "echo started; sleep 30; echo finished"}));
  ASSERT_TRUE(p.WaitOut("started\n")) << p.err();
  p.Signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command. It is a
  // regular exit code: had the signal killed the program itself, Wait would have returned -2.
  EXPECT_EQ(p.Wait(), 130) << p.err();
  EXPECT_EQ(p.out(), "started\n");
  EXPECT_EQ(p.err(), "Stopping the command on build-box…\nStopped.\n");
  // The agent was told to stop the command, rather than left running it.
  bool cancelled = false;
  // The agent writes its log in another process, so the line may come after the program has ended.
  // The loop looks up to 250 times with 20 ms between, about 5 seconds in all, and stops at the
  // first hit.
  for (int i = 0; i < 250 && !cancelled; ++i) {
    cancelled = agent_->Output().find("exec cancel") != std::string::npos;
    if (!cancelled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cancelled);
}

// ---- against a hostile machine ---------------------------------------------------

// A machine that answers every request it gets with what the test says,
// however hostile: it reads its wraps from the relay and seals its answers
// with its own key, as a real agent does.
class HostileAgent {
 public:
  using Answer = std::function<proto::Envelope(const proto::Envelope& request)>;

  // kind: the rumor kind to seal answers in; 0 is the kind of their type.
  bool Start(const std::string& relay_url, Answer answer, int kind = 0) {
    answer_ = std::move(answer);
    kind_ = kind;
    id_ = std::make_shared<const nostr::Identity>(*nostr::NewIdentity());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The dial gets a limit of 10 seconds of its own, derived from ctx_. Its cancel function is
    // called as soon as the dial is over, which leaves ctx_ itself running for the subscription.
    auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx_, 10s);
    auto conn = nostr::DialRelay(dial_ctx, relay_url);
    dial_cancel();
    if (!conn.ok()) return false;
    conn_ = *conn;
    nostr::Filter f;
    f.kinds = {nostr::kKindGiftWrap};
    f.tags["p"] = {id_->PublicKey()};
    // Gift wraps carry a creation time that is moved into the past at random. A filter starting at
    // the present moment would miss new requests, so it reaches back by the largest shift and
    // another 60 seconds.
    f.since = base::UnixSeconds(base::SystemNow()) - nostr::kJitterSeconds - 60;
    auto sub = conn_->Subscribe(ctx_, f, 64);
    if (!sub.ok()) return false;
    sub_ = *sub;
    // The thread starts last, because Serve uses the identity, the connection and the subscription
    // without a lock. Once Start has returned true the subscription has been made, and the test
    // can run the program.
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // The order is needed: cancelling makes the waiting Recv fail, Serve returns, and only after the
  // join is the connection closed that Serve may still be publishing on. Both cancel_ and the
  // identity behind pubkey() are set in Start, so that has to be called first.
  ~HostileAgent() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    if (conn_) conn_->Close("done");
  }
  std::string pubkey() const { return id_->PublicKey(); }

 private:
  void Serve() {
    std::set<std::string> answered;
    for (;;) {
      auto ev = sub_->Events().Recv(ctx_);
      if (!ev.ok()) return;
      // An event that does not unwrap with this key is skipped without an answer. The test below
      // depends on the order: success is checked before the envelope is looked at, and
      // acknowledgements are dropped before their id is recorded.
      auto v = nostr::Unwrap(id_, *ev);
      // Re-sends carry the same id: answer each request once, and only requests.
      if (!v.ok() || v->Envelope.Type == proto::kTypeAck || !answered.insert(v->Envelope.ID).second) continue;
      // The callback runs on this object's thread, not on the test's. Whatever it captures by
      // reference must outlive the agent.
      proto::Envelope reply = answer_(v->Envelope);
      // The reply names the request it belongs to, so the callbacks need not care about it. This
      // way a hostile answer fails on its content and not for want of a matching request.
      reply.RID = v->Envelope.ID;
      auto w = nostr::WrapPoW(base::Context::Background(), id_, v->Author, kind_, reply, 0,
                              base::FromUnixSeconds(reply.TS));
      // An error while publishing is dropped; the program then gets no answer, and the test fails
      // on its output.
      if (w.ok()) (void)conn_->Publish(ctx_, *w);
    }
  }

  Answer answer_;
  int kind_ = 0;
  nostr::IdentityPtr id_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<nostr::RelayConnection> conn_;
  std::shared_ptr<nostr::RelaySubscription> sub_;
  std::thread thread_;
};

// The bytes a terminal acts on: C0 controls but tab and line feed, DEL, and
// C1 controls as UTF-8. Returns a description of the first one found.
std::string FirstControl(const std::string& s) {
  // An empty result means that nothing was found. For "a", ESC, "[2J" the result is "byte 27 at
  // 1". A carriage return is reported too, since it would let later text overwrite the line. C1
  // controls are looked for in their two-byte form, C2 followed by 80 to 9F, so other characters
  // beginning with C2 pass.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return "C1 U+00" + std::to_string(d) + " at " + std::to_string(i);
    }
  }
  return "";
}

// Takes the code as free text, so a test can put control sequences into the error code as well as
// into the message.
proto::Envelope ErrorAnswer(const std::string& code, const std::string& message) {
  auto env = *proto::NewEnvelope(proto::kTypeError, proto::Error(proto::ErrorCode(code), message));
  return env;
}

// What screen control the sequences would have done, and what must show instead.
const std::string kClear = "\x1b[2J\x1b[H";
const std::string kClipboard = "\x1b]52;c;cm0gLXJmIH4K\x07";
const std::string kReport = "\x1b[6n";
// The literal is split because a hexadecimal escape takes in all hexadecimal digits that follow.
// Written in one piece, the 2 would become part of the escape for 9b. The same split appears below
// wherever a digit or a letter from a to f comes next.
const std::string kC1CSI = "\xc2\x9b" "2J";
const std::string kC1OSC = "\xc2\x9d" "52;c;eA==\xc2\x9c";

TEST_F(CliWithAgent, TextFromAHostileMachineCannotSteerTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the machine key is put in for MACHINE
    HostileAgent::Answer answer;
    int want_code;
    bool on_stdout;                       // where the machine's text shows
    std::vector<std::string> must_show;   // visible forms that must appear
    std::size_t max_lines;                // forged line breaks would add lines
  };
  const std::vector<Case> cases = {
      {"info fields",
       {"info", "MACHINE"},
       [](const proto::Envelope&) {
         proto::SysInfoOK i;
         i.hostname = "host" + kClear;
         i.os = "linux" + kC1CSI;
         i.arch = "amd64";
         // Imitates the report's own "Elevated:" line. If the line break got through, the operator
         // would read a forged value; it has to stay inside the kernel field instead.
         i.kernel = "6.1\r\n  Elevated:      true";
         i.cpu_model = "cpu" + kC1OSC;
         i.agent_version = "1.0" + kReport;
         i.disks.push_back({"/mnt" + kClipboard, "ext4", 100, 50});
         i.interfaces.push_back({"eth0\x7f", "", {"10.0.0.1\x1b[31m"}, true});
         i.users = {"root\x1b]0;owned\x07"};
         return *proto::NewEnvelope(proto::kTypeSysInfoOK, i);
       },
       0,
       true,
       {"host\xe2\x90\x9b[2J", "linux\\u009b2J", "cpu\\u009d52;c;eA==\\u009c", "6.1\xe2\x90\x8d\xe2\x90\x8a  Elevated:",
        "/mnt\xe2\x90\x9b]52;c;cm0gLXJmIH4K\xe2\x90\x87", "eth0\xe2\x90\xa1", "1.0\xe2\x90\x9b[6n"},
       12},
      {"error answer to ping",
       {"ping", "MACHINE"},
       [](const proto::Envelope&) {
         return ErrorAnswer("E_DENIED" + kClear, "no" + kClipboard + "\nforged line" + kC1CSI + kReport);
       },
       1,
       false,
       {"E_DENIED\xe2\x90\x9b[2J", "no\xe2\x90\x9b]52;c;", "\xe2\x90\x8a" "forged line\\u009b2J\xe2\x90\x9b[6n"},
       1},
      {"error answer to run",
       {"run", "MACHINE", "--shell", "sh", "--", "true"},
       [](const proto::Envelope&) { return ErrorAnswer("E_EXEC", "cannot" + kC1OSC + "\r\n"); },
       1,
       false,
       {"E_EXEC: cannot\\u009d52;c;eA==\\u009c\xe2\x90\x8d\xe2\x90\x8a"},
       1},
  };
  for (const auto& c : cases) {
    HostileAgent agent;
    ASSERT_TRUE(agent.Start(relay_->url(), c.answer)) << c.name;
    std::vector<std::string> args = c.args;
    // The agent's key exists only once it has started, so the table holds the word MACHINE and the
    // key is put in here.
    for (auto& a : args) {
      if (a == "MACHINE") a = agent.pubkey();
    }
    const auto r = Cli(With(args));
    EXPECT_EQ(r.code, c.want_code) << c.name << "\n" << r.err;
    const std::string& shown = c.on_stdout ? r.out : r.err;
    // Both streams are searched for controls, whichever one the machine's text is expected on.
    EXPECT_EQ(FirstControl(r.out), "") << c.name << ": stdout " << base::Quote(r.out);
    EXPECT_EQ(FirstControl(r.err), "") << c.name << ": stderr " << base::Quote(r.err);
    for (const auto& want : c.must_show) {
      EXPECT_NE(shown.find(want), std::string::npos) << c.name << ": " << base::Quote(want) << " not in "
                                                     << base::Quote(shown);
    }
    // Line feeds are allowed by FirstControl, so a forged line has to be caught by counting: an
    // error takes one line, the info report no more than 12.
    EXPECT_LE(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')), c.max_lines)
        << c.name << ": " << base::Quote(shown);
  }
}

// A machine whose answer cannot be read did answer: the operator is told
// that, not that it was silent.
TEST_F(CliWithAgent, AnAnswerThatCannotBeReadIsNotSilence) {
  const int info_kind = *proto::KindOf(proto::kTypeSysInfoOK);
  struct Case {
    const char* name;
    std::string body;
    int kind;
  };
  // Each row breaks one thing. The first has a host name of the wrong type in an envelope of the
  // right kind; kind 0 lets the kind follow from the type. The second has a readable body but
  // needs a kind that differs from the proper one, so it takes the smallest kind, or the next one
  // up should the smallest be the proper one.
  for (const Case& c : {Case{"body that does not fit", R"({"hostname":["not","text"]})", 0},
                        Case{"sealed in the wrong kind", "{}", info_kind == nostr::kMinRumorKind
                                                                    ? info_kind + 1
                                                                    : nostr::kMinRumorKind}}) {
    HostileAgent agent;
    ASSERT_TRUE(agent.Start(
        relay_->url(),
        [&](const proto::Envelope&) {
          // The envelope is first made with a valid body, which gives it a proper type and id, and
          // the body is then exchanged. Only the body is unreadable as a result, not the whole
          // message.
          auto env = *proto::NewEnvelope(proto::kTypeSysInfoOK, proto::SysInfoOK{});
          env.Body = c.body;
          return env;
        },
        c.kind));
    const auto r = Cli(With({"info", agent.pubkey(), "--timeout", "15s"}));
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("tindrell-cli: client: the machine answered, but its answer could not be read: ", 0), 0u)
        << c.name << ": " << r.err;
  }
}

}  // namespace

// ---- one command on many machines -------------------------------------------------

namespace {

// Three simulated machines and one that never answers, all tagged "fleet".
// Each simulator runs commands in its own folder, so the same command line
// (". ./behave") does something different on each.
class CliFleet : public ::testing::Test {
 protected:
  struct Member {
    std::string name;
    std::string tags;
    // The shell commands written to the file "behave" in that machine's sandbox.
    std::string behave;  // empty: no simulator (offline)
  };

  static void SetUpTestSuite() {
    state_ = new TempDir();
    shared_ = new TempDir();
    relay_ = new testsupport::Relay();
    auto store = RelayAndAccount(*relay_, state_->str(), setup_error_);
    if (!store) return;
    const std::string account = store->Identity()->PublicKey();
    const std::vector<Member> members = {
        {"alpha", "fleet,fast", "echo hello from alpha; echo warn >&2"},
        // A name a machine could have chosen: a path and an escape sequence.
        {"../b\x1b[2Jeta", "fleet,fast", "printf 'partial'; exit 3"},
        {"gamma", "fleet", "sleep 1; echo late"},
        {"delta", "fleet", ""},
        {"other", "dev", "echo not me"},
    };
    for (const auto& m : members) {
      state::PeerRecord r;
      r.name = m.name;
      r.role = "agent";
      // Splits at commas. For "fleet,fast" the first pass finds the comma at 5 and stores "fleet";
      // the second starts at 6, finds none, and uses the length 10 to store "fast"; `at` becomes
      // 11 and the loop ends. A list without a comma gives one tag.
      for (std::size_t at = 0; at < m.tags.size();) {
        const std::size_t comma = std::min(m.tags.find(',', at), m.tags.size());
        r.tags.push_back(m.tags.substr(at, comma - at));
        at = comma + 1;
      }
      if (m.behave.empty()) {
        // A fresh key that no process holds: the machine is stored like the others, but nothing on
        // the relay will answer for it.
        r.peer_pubkey = nostr::NewIdentity()->PublicKey();
      } else {
        auto* sandbox = new TempDir();
        sandboxes_.push_back(sandbox);
        // The command line sources this file, so it runs in the remote shell itself. An "exit 3"
        // in it therefore becomes the exit code of the whole command.
        std::ofstream(sandbox->path() / "behave") << m.behave << "\n";
        auto* agent = new testsupport::Agent();
        agents_.push_back(agent);
        if (!agent->Start({relay_->url()}, sandbox->str(), {"--hostname", m.name, "--allow", account})) {
          setup_error_ = "agent did not start: " + agent->Output();
          return;
        }
        r.peer_pubkey = agent->pubkey();
      }
      if (base::Error e = store->AddPeer(r)) {
        setup_error_ = e.Text();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    for (auto* a : agents_) delete a;
    for (auto* s : sandboxes_) delete s;
    agents_.clear();
    sandboxes_.clear();
    delete relay_;
    delete shared_;
    delete state_;
  }

  void SetUp() override {
    if (!setup_error_.empty()) FAIL() << setup_error_;
  }

  static std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_->str(), "--relay", relay_->url()});
    return args;
  }

  // The table row of a machine: its name, then the result after the padding.
  static std::string Row(const std::string& table, const std::string& label) {
    // A row is found by the line feed before it and the space after the label, so a label inside
    // other text does not match; the table passed in has to keep the line feed before its heading.
    // For a line "alpha   exit 0 ..." the result is "exit 0 ...", and a machine without a row
    // gives an empty string.
    const auto at = table.find("\n" + label + " ");
    if (at == std::string::npos) return "";
    const auto end = table.find('\n', at + 1);
    std::string row = table.substr(at + 1 + label.size(), end - at - 1 - label.size());
    row.erase(0, row.find_first_not_of(' '));
    return row;
  }

  static inline std::string setup_error_;
  static inline TempDir* state_ = nullptr;
  static inline TempDir* shared_ = nullptr;
  static inline testsupport::Relay* relay_ = nullptr;
  static inline std::vector<testsupport::Agent*> agents_;
  static inline std::vector<TempDir*> sandboxes_;
};

const std::string kBetaShown = "../b\xe2\x90\x9b[2Jeta";  // ESC as its control picture

TEST_F(CliFleet, EveryMatchingMachineRunsItsLinesCarryItsNameAndTheTableSaysWhatBecameOfEach) {
  const auto r = Cli(With({"run", "--match", "tag:fleet", "--timeout", "4s", "--shell", "sh", "--", ".", "./behave"}));
  // The code sums up all machines: beta ended with 3 and delta never answered, so two good runs
  // are not enough.
  EXPECT_EQ(r.code, 1) << r.err;  // not every machine returned 0
  EXPECT_NE(r.out.find("[alpha] hello from alpha\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[" + kBetaShown + "] partial\n"), std::string::npos) << r.out;  // unfinished line kept
  EXPECT_NE(r.out.find("[gamma] late\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[alpha] warn\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("not me"), std::string::npos) << r.out;  // "other" is not in the fleet
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // Cuts off the machines' output, so that the rows are looked up in the table alone. The leading
  // line feed stays, as Row needs it.
  const std::string table = r.out.substr(r.out.find("\nMACHINE "));
  EXPECT_EQ(Row(table, "alpha").rfind("exit 0 ", 0), 0u) << table;
  EXPECT_EQ(Row(table, kBetaShown).rfind("exit 3 ", 0), 0u) << table;
  EXPECT_EQ(Row(table, "gamma").rfind("exit 0 ", 0), 0u) << table;
  // (Its time includes the grace the machine gets to report a stopped command.)
  EXPECT_EQ(Row(table, "delta").rfind("did not finish within 4s and was cancelled  ", 0), 0u) << table;
  EXPECT_EQ(Row(table, "other"), "") << table;

  // Every machine returning 0 is the one success.
  const auto ok = Cli(With({"run", "--match", "alpha", "--shell", "sh", "--", "true"}));
  EXPECT_EQ(ok.code, 0) << ok.err;
  // Each machine's run is in the activity log under its key, with what
  // became of it; the name a machine chose is shown harmless.
  const auto log = Cli({"--state-dir", state_->str(), "log", "--machine", "alpha", "--since", "1h"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("  run         alpha  . ./behave  -> exit 0 ("), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("  run         alpha  true  -> exit 0 ("), std::string::npos) << log.out;
  // The --machine filter leaves out delta's entry, which the unfiltered log below does contain.
  EXPECT_EQ(log.out.find("delta"), std::string::npos) << log.out;
  const auto all = Cli({"--state-dir", state_->str(), "log"});
  EXPECT_NE(all.out.find("  run         delta  . ./behave  -> did not finish within 4s and was cancelled ("),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("  run         " + kBetaShown + "  . ./behave  -> exit 3 ("), std::string::npos) << all.out;
  // A search that selects nothing is an error, not a success with nothing to do; a mistyped tag
  // would otherwise look like a completed run.
  const auto none = Cli(With({"run", "--match", "tag:nosuch", "--", "true"}));
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "tindrell-cli: no stored machine matches \"tag:nosuch\".\n");
}

TEST_F(CliFleet, OutputFilesPerMachineUnderSafeNamesWhileTheyRunSideBySide) {
  // Each command waits until both have started: it ends well only when
  // the two machines run at the same time.
  const std::string here = shared_->str();
  // Each shell creates a file named after its process number, $$, which stands outside the quotes
  // so that it is expanded. It then waits for two files to exist, 200 rounds of 0.05 seconds or
  // about 10 seconds at most. Run one after the other, the first machine would give up with 9 in
  // place of its own result.
  const std::string cmd = "touch '" + here + "/'$$; n=0; while [ $(ls '" + here +
                          "' | wc -l) -lt 2 ]; do sleep 0.05; n=$((n+1)); [ $n -gt 200 ] && exit 9; done; "
                          ". ./behave";
  const TempDir out;
  const auto r = Cli(With({"run", "--match", "tag:fast", "--parallel", "2", "--out", out.str() + "/runs", "--shell",
                           "sh", "--", cmd}));
  EXPECT_EQ(r.code, 1) << r.err;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path() / "runs")) names.insert(e.path().filename().string());
  // The stored name is "../b", ESC, "[2Jeta". The leading dots are gone, and the slash, the ESC
  // and the bracket have each become an underscore, which gives "_b__2Jeta". The file therefore
  // stays inside the folder that was asked for.
  EXPECT_EQ(names, (std::set<std::string>{"alpha.log", "_b__2Jeta.log"}));
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string alpha = read(out.path() / "runs" / "alpha.log");
  EXPECT_NE(alpha.find("hello from alpha\n"), std::string::npos) << alpha;
  // One file takes both streams of a machine: "hello from alpha" went to standard output, "warn"
  // to standard error.
  EXPECT_NE(alpha.find("warn\n"), std::string::npos) << alpha;
  // The file holds the bytes as they came, without a name in front and without a line feed added.
  // On the terminal the same unfinished line is completed.
  EXPECT_EQ(read(out.path() / "runs" / "_b__2Jeta.log"), "partial");
  EXPECT_EQ(fs::status(out.path() / "runs" / "alpha.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the table reached the terminal.
  EXPECT_EQ(r.out.rfind("\nMACHINE ", 0), 0u) << r.out;
  const std::string table = r.out;
  EXPECT_EQ(Row(table, "alpha").rfind("exit 0 ", 0), 0u) << table;
  // Writing to files does not change the table: beta still stands under its shown name, not under
  // its file name.
  EXPECT_EQ(Row(table, kBetaShown).rfind("exit 3 ", 0), 0u) << table;
}

}  // namespace
