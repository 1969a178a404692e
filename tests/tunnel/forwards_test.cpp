/*
 * Checks the saved forwards and pinned ports by what can be observed: the sentence a call returns,
 * the bytes left on disk, and what a second object reads from the same directory. A changing call
 * returns an empty string on success and otherwise the text meant for the operator. Tests that
 * store anything work in a temporary directory of their own, so they can use the real file names
 * without meeting each other's data. The last two tests use no files and check how lists of
 * forwards become dial targets and display rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.hpp"
#include "support/tempdir.hpp"
#include "tunnel/forwards.hpp"

namespace tindrell::tunnel {
// "Web 8080 -> 127.0.0.1:80" in failure messages rather than the bytes.
void PrintTo(const customForward& f, std::ostream* os) {
  *os << f.Name << " " << f.LocalPort << " -> " << f.target();
}
}  // namespace tindrell::tunnel

using namespace tindrell;
using tunnel::customForward;
namespace fs = std::filesystem;

namespace {

// Two machine keys. kA sorts before kB, and the expected file texts rely on that: entries for kB
// are saved first there, yet kA's come first in the file.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');

// Binary mode keeps line endings as they are on disk, so the comparisons are exact to the byte. A
// file that can't be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so a store opened afterwards sees the
// whole text. The folder has to exist already.
void Put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The defaults form a valid forward, so a case spells out only the fields it is about. Ports are
// 64-bit, which lets 70000 reach the validation unchanged.
customForward Fwd(std::string name, std::int64_t local = 8080, std::string host = "127.0.0.1",
                  std::int64_t remote = 80) {
  return {std::move(name), local, std::move(host), remote};
}

TEST(ValidateForward, RefusesWithTheOperatorsSentenceInOrder) {
  const std::vector<customForward> list = {Fwd("Web")};
  struct Case {
    customForward f;
    std::string want;
  };
  // The list holds only Web, so the refusal of " ssh " shows that built-in names are taken too.
  // Names are compared without case or outer spaces, while the sentence repeats the name as typed,
  // trimmed. The last case uses both ends of the port range, 65535 and 1, and passes.
  const Case cases[] = {
      {Fwd("  "), "Give this forward a name, so you can tell it from the others."},
      {Fwd(" ssh "), "This machine already has a forward called ssh. Pick another name."},
      {Fwd("WEB"), "This machine already has a forward called WEB. Pick another name."},
      {Fwd("x", 0), "Both ports have to be a number between 1 and 65535."},
      {Fwd("x", 70000), "Both ports have to be a number between 1 and 65535."},
      {Fwd("x", 1, "127.0.0.1", 65536), "Both ports have to be a number between 1 and 65535."},
      {Fwd("x", 1, " "), "Say which address on the machine to reach \u2014 usually 127.0.0.1."},
      {Fwd("x", 65535, "db.internal", 1), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel::validateForward(c.f, tunnel::takenNames(list, "")), c.want) << c.f.Name;
  }
}

TEST(ForwardStore, KeepsAtMost32PerMachine) {
  testsupport::TempDir dir;
  tunnel::forwardStore s(dir.str());
  // All of these share local port 8080 and differ only in name, so an equal port is no reason for
  // add to refuse.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(s.add(kA, Fwd("f" + std::to_string(i))), "");
  EXPECT_EQ(s.add(kA, Fwd("f32")), "One machine can have 32 forwards of your own. Remove one first.");
  // The limit counts per machine: kB takes the very forward that kA just refused.
  EXPECT_EQ(s.add(kB, Fwd("f32")), "");
  EXPECT_EQ(s.list(kA).size(), 32u);
}

TEST(ForwardStore, RenamesKeepTheirOwnNameButNotAnothers) {
  testsupport::TempDir dir;
  tunnel::forwardStore s(dir.str());
  ASSERT_EQ(s.add(kA, Fwd("Web")), "");
  ASSERT_EQ(s.add(kA, Fwd("Db", 5432, "127.0.0.1", 5432)), "");
  // Entry 0 is called Web, and WEB differs only in case. It passes because an entry's own name
  // doesn't count against it; the next call fails because web belongs to a different entry.
  EXPECT_EQ(s.replace(kA, 0, Fwd("WEB", 8081)), "");
  EXPECT_EQ(s.replace(kA, 1, Fwd("web")), "This machine already has a forward called web. Pick another name.");
  EXPECT_EQ(s.replace(kA, 2, Fwd("x")), "That forward is no longer in the list.");
  EXPECT_EQ(s.remove(kA, 5), "That forward is no longer in the list.");
  EXPECT_EQ(s.list(kA)[0], Fwd("WEB", 8081));
}

TEST(ForwardStore, RoundTripsTheFileAndDeletesItWithTheLastForward) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "forwards.json";
  {
    tunnel::forwardStore s(dir.str());
    // The outer spaces in name and host must be gone from the saved file.
    ASSERT_EQ(s.add(kB, Fwd(" Web ", 8080, " 10.0.0.5 ", 80)), "");
    ASSERT_EQ(s.add(kA, Fwd("Db", 5432, "127.0.0.1", 5432)), "");
  }
  EXPECT_EQ(Slurp(file),
            "{\n"
            "  \"" + kA + "\": [\n"
            "    {\n"
            "      \"name\": \"Db\",\n"
            "      \"local_port\": 5432,\n"
            "      \"remote_host\": \"127.0.0.1\",\n"
            "      \"remote_port\": 5432\n"
            "    }\n"
            "  ],\n"
            "  \"" + kB + "\": [\n"
            "    {\n"
            "      \"name\": \"Web\",\n"
            "      \"local_port\": 8080,\n"
            "      \"remote_host\": \"10.0.0.5\",\n"
            "      \"remote_port\": 80\n"
            "    }\n"
            "  ]\n"
            "}\n");
#if !defined(_WIN32)
  // On Windows the file takes the ACL of the user's profile folder it sits
  // in; mode bits are a POSIX matter.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A new store has nothing in memory, so what it lists comes from the file.
  tunnel::forwardStore again(dir.str());
  EXPECT_EQ(again.list(kB), std::vector<customForward>{Fwd("Web", 8080, "10.0.0.5", 80)});
  EXPECT_EQ(again.loadProblem(), "");
  // Removing kA's only forward leaves kB's, so the file stays until the second removal empties the
  // list.
  ASSERT_EQ(again.remove(kA, 0), "");
  ASSERT_EQ(again.remove(kB, 0), "");
  EXPECT_FALSE(fs::exists(file));
}

// Two stores on one directory stand for the app and tindrell-cli: each
// change is made on the file as the other left it, and an index the
// operator picked follows its forward or says it is gone.
TEST(ForwardStore, TwoStoresOnOneDirectoryKeepEachOthersChanges) {
  testsupport::TempDir dir;
  tunnel::forwardStore app(dir.str());
  tunnel::forwardStore cli(dir.str());
  ASSERT_EQ(app.add(kA, Fwd("Db", 5432)), "");
  ASSERT_EQ(cli.add(kA, Fwd("Web", 8080)), "");
  EXPECT_EQ(tunnel::forwardStore(dir.str()).list(kA), (std::vector<customForward>{Fwd("Db", 5432), Fwd("Web", 8080)}));
  EXPECT_EQ(cli.add(kA, Fwd("db", 5433)), "This machine already has a forward called db. Pick another name.");

  // app shows [Db], cli shows [Db, Web].
  ASSERT_EQ(app.remove(kA, 0), "");
  // Index 1 refers to the list cli last saw. Db has since gone and Web is at position 0 in the
  // file, so the forward has to be found by what it is, not by its position.
  ASSERT_EQ(cli.replace(kA, 1, Fwd("Web2", 8081)), "");  // Web, now first in the file
  EXPECT_EQ(cli.list(kA), std::vector<customForward>{Fwd("Web2", 8081)});
  // app shows [Web], which cli has changed meanwhile.
  EXPECT_EQ(app.remove(kA, 0), "That forward is no longer in the list.");
  // After the refusal app lists the forward as cli left it, and the same index now works.
  EXPECT_EQ(app.list(kA), std::vector<customForward>{Fwd("Web2", 8081)});
  ASSERT_EQ(app.remove(kA, 0), "");
  EXPECT_FALSE(fs::exists(dir.path() / "forwards.json"));

  tunnel::portPins appPins(dir.str());
  tunnel::portPins cliPins(dir.str());
  ASSERT_EQ(appPins.set(kA, "SSH", 2222), "");
  ASSERT_EQ(cliPins.set(kB, "RDP", 3390), "");
  // appPins was opened before cliPins saved RDP. Writing back only what it knew would lose that
  // pin, which the fresh object below checks for.
  ASSERT_EQ(appPins.clear(kA, "SSH"), "");
  tunnel::portPins now(dir.str());
  EXPECT_EQ(now.get(kA, "SSH"), 0);
  EXPECT_EQ(now.get(kB, "RDP"), 3390);
}

TEST(ForwardStore, DropsBrokenEntriesOnLoad) {
  testsupport::TempDir dir;
  // One good entry, then one each with a blank host, a port out of range and a port given as text.
  // kB's only entry has no name, so that machine ends up with nothing.
  Put(dir.path() / "forwards.json",
      "{\"" + kA +
          "\": [{\"name\": \"ok\", \"local_port\": 1, \"remote_host\": \"h\", \"remote_port\": 2},"
          " {\"name\": \"nohost\", \"local_port\": 1, \"remote_host\": \"  \", \"remote_port\": 2},"
          " {\"name\": \"big\", \"local_port\": 70000, \"remote_host\": \"h\", \"remote_port\": 2},"
          " {\"name\": \"text\", \"local_port\": \"1\", \"remote_host\": \"h\", \"remote_port\": 2}],"
          " \"" + kB + "\": [{\"name\": \"\", \"local_port\": 1, \"remote_host\": \"h\", \"remote_port\": 2}]}");
  tunnel::forwardStore s(dir.str());
  EXPECT_EQ(s.list(kA), std::vector<customForward>{Fwd("ok", 1, "h", 2)});
  EXPECT_TRUE(s.list(kB).empty());
  // Dropping single entries isn't reported, unlike a file that can't be parsed at all.
  EXPECT_EQ(s.loadProblem(), "");
  ASSERT_EQ(s.add(kA, Fwd("more")), "");
  // The next save writes only the entries that survived loading.
  EXPECT_EQ(Slurp(dir.path() / "forwards.json").find("nohost"), std::string::npos);
}

TEST(StateFiles, ADamagedFileStartsEmptyAndIsKeptAside) {
  for (const std::string name : {"forwards.json", "portpins.json"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    // Cut off in the middle of an object, so it isn't valid JSON.
    const std::string damaged = "{\"" + kA + "\": [ {\"name\": \"Web\", ";
    Put(dir.path() / name, damaged);
    std::string problem;
    std::size_t entries = 0;
    if (name == "forwards.json") {
      tunnel::forwardStore s(dir.str());
      problem = s.loadProblem();
      entries = s.list(kA).size();
      // Saving after the damage must leave the copy set aside untouched, which the last check of
      // the loop compares.
      ASSERT_EQ(s.add(kA, Fwd("New")), "");
    } else {
      tunnel::portPins p(dir.str());
      problem = p.loadProblem();
      // Becomes 0 or 1, so one check below serves both kinds of file.
      entries = p.get(kA, "SSH") != 0;
      ASSERT_EQ(p.set(kA, "SSH", 2222), "");
    }
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(problem, name + " is damaged; it was kept as " + name + ".damaged and starts empty.");
    EXPECT_EQ(Slurp(dir.path() / (name + ".damaged")), damaged);
  }
}

TEST(PortPins, RoundTripsTheFileAndReportsConflicts) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "sub" / "portpins.json";
  {
    // The folder "sub" doesn't exist yet; the file can only be read back below if portPins creates
    // it.
    tunnel::portPins p((dir.path() / "sub").string());
    // Port 0 can't be pinned, and get uses 0 to say that nothing is set.
    EXPECT_EQ(p.set(kA, "SSH", 0), "Both ports have to be a number between 1 and 65535.");
    ASSERT_EQ(p.set(kB, "WISP", 2222), "");
    ASSERT_EQ(p.set(kA, "RDP", 3391), "");
    EXPECT_EQ(p.get(kA, "RDP"), 3391);
    EXPECT_EQ(p.get(kA, "SSH"), 0);

    auto other = p.conflict(kA, "SSH", 2222);
    ASSERT_TRUE(other);
    EXPECT_EQ(tunnel::portPinnedElsewhere(2222, other->forward, other->sameMachine),
              "Port 2222 is already set for WISP on another machine. Two machines sharing one port makes SSH "
              "warn that the host key changed, so pick a different number.");
    auto same = p.conflict(kA, "SSH", 3391);
    ASSERT_TRUE(same);
    EXPECT_EQ(tunnel::portPinnedElsewhere(3391, same->forward, same->sameMachine),
              "Port 3391 is already set for RDP on this machine.");
    // A forward's own pin is no conflict, so setting the same port again is not reported.
    EXPECT_FALSE(p.conflict(kA, "RDP", 3391));
  }
  // Unlike forwards.json, this file ends without a newline.
  EXPECT_EQ(Slurp(file), "{\n  \"" + kA + "\": {\n    \"RDP\": 3391\n  },\n  \"" + kB +
                             "\": {\n    \"WISP\": 2222\n  }\n}");
  tunnel::portPins again((dir.path() / "sub").string());
  EXPECT_EQ(again.get(kB, "WISP"), 2222);
  ASSERT_EQ(again.clear(kA, "RDP"), "");
  ASSERT_EQ(again.clear(kB, "WISP"), "");
  // Clearing the last pin leaves an empty object, where forwards.json would be deleted.
  EXPECT_EQ(Slurp(file), "{}");
}

TEST(DialForwards, DeclaresEachTargetOnceFromId16) {
  // An own forward gets id 16 plus its position, and skipped entries still use up their number.
  // Here a gets 16, b is dropped because id 2 already reaches port 22, c repeats a, d at position
  // 3 gets 19 with its host trimmed, and e has no host.
  const auto got = tunnel::dialForwardsFor({Fwd("a", 1, "127.0.0.1", 8080), Fwd("b", 1, "127.0.0.1", 22),
                                            Fwd("c", 1, "127.0.0.1", 8080), Fwd("d", 1, " 10.0.0.1 ", 443),
                                            Fwd("e", 1, "", 9)});
  std::vector<std::string> text;
  for (const auto& f : got) {
    text.push_back(std::to_string(f.id) + "=" + f.remote_host + ":" + std::to_string(f.remote_port));
  }
  EXPECT_EQ(text, (std::vector<std::string>{"1=127.0.0.1:3389", "2=127.0.0.1:22", "3=127.0.0.1:6001",
                                            "16=127.0.0.1:8080", "19=10.0.0.1:443"}));
}

TEST(ForwardRows, BuiltInsThenOwnForwardsWithPortsAndStates) {
  // The forward's name is trimmed before the lookup, so " Web " finds port 8081, which wins over
  // its own 8080. SOCKS5 has no port given and shows 0; Web has no state given and shows idle.
  const auto rows = tunnel::buildForwardRows({"SSH", "SOCKS5"}, {Fwd(" Web ", 8080, "10.0.0.5", 80)},
                                             {{"Web", 8081}}, {{"SSH", tunnel::forwardFailed}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "SSH");
  EXPECT_EQ(rows[0].target, "127.0.0.1:22");
  EXPECT_EQ(rows[0].state, tunnel::forwardFailed);
  EXPECT_EQ(rows[0].index, -1);
  EXPECT_EQ(rows[1].name, "SOCKS5");
  EXPECT_EQ(rows[1].localPort, 0);
  EXPECT_EQ(rows[2].name, "Web");
  EXPECT_TRUE(rows[2].custom);
  // The index counts within the operator's own forwards, not the rows, so it is 0 in row 2.
  // Built-in rows carry -1.
  EXPECT_EQ(rows[2].index, 0);
  EXPECT_EQ(rows[2].localPort, 8081);
  EXPECT_EQ(rows[2].target, "10.0.0.5:80");
  EXPECT_EQ(rows[2].state, tunnel::forwardIdle);
}

}  // namespace
