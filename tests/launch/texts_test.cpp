// The pure parts of the launchers: presets, names, files, command lines and
// the texts the operator reads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "launch/launch.hpp"

namespace tindrell::launch {
namespace {

// 64 characters long, well past the twelve that the alias and the port calculation need. The alias
// uses the first twelve, 3bf0c63fcb93.
const std::string kKey64 = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

// Compares by index, so the order of the presets is fixed here along with their values. SOCKS5 has
// target port 0 because it has no single destination, and its forward id is 0 as well.
TEST(Presets, NamesPortsAndIds) {
  struct Want {
    std::string_view name;
    int target, id, port;
    bool login;
  };
  const std::vector<Want> want = {{"RDP", 3389, 1, 3391, true},
                                  {"SSH", 22, 2, 2221, true},
                                  {"SOCKS5", 0, 0, 1081, false},
                                  {"WISP", 6001, 3, 6001, false}};
  // Stops the test on a size mismatch, since the loop would otherwise index past the end of the
  // shorter list.
  ASSERT_EQ(presets().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const Preset& p = presets()[i];
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.targetPort, want[i].target);
    EXPECT_EQ(p.forwardId, want[i].id);
    EXPECT_EQ(p.defaultPort, want[i].port);
    EXPECT_EQ(p.needsLogin, want[i].login);
    // Has to be an assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(presetNamed(want[i].name));
    EXPECT_EQ(presetNamed(want[i].name)->defaultPort, want[i].port);
  }
  EXPECT_FALSE(presetNamed("rdp"));  // names are exact
  EXPECT_FALSE(presetNamed("web"));
}

// RDP appears when the system is "windows" in any letter case or is empty. The match covers the
// whole string, so "windows10" and " windows" lose RDP. SOCKS5 follows the proxy flag and WISP the
// wisp flag, each on its own, and the preset order is kept.
TEST(Presets, NamesOfferedPerMachine) {
  struct Case {
    std::string os;
    bool proxy, wisp;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"windows", true, true, {"RDP", "SSH", "SOCKS5", "WISP"}},
      {"Windows", false, false, {"RDP", "SSH"}},
      {"WINDOWS", true, false, {"RDP", "SSH", "SOCKS5"}},
      {"", false, false, {"RDP", "SSH"}},  // nothing announced: RDP may be there
      {"linux", true, true, {"SSH", "SOCKS5", "WISP"}},
      {"darwin", false, false, {"SSH"}},
      {"windows10", false, false, {"SSH"}},
      {" windows", false, false, {"SSH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("os=\"" + c.os + "\"");
    EXPECT_EQ(presetNamesFor(c.os, c.proxy, c.wisp), c.want);
  }
}

// SOCKS5 gets a sentence in place of an address, and a name that is not a preset gives an empty
// text.
TEST(Presets, TargetTexts) {
  EXPECT_EQ(presetTarget("SOCKS5"), "Anywhere the machine can reach");
  EXPECT_EQ(presetTarget("RDP"), "127.0.0.1:3389");
  EXPECT_EQ(presetTarget("SSH"), "127.0.0.1:22");
  EXPECT_EQ(presetTarget("WISP"), "127.0.0.1:6001");
  EXPECT_EQ(presetTarget("my forward"), "");
}

// Expected ports computed outside this code base with FNV-1a 64 (offset
// 14695981039346656037, prime 1099511628211): 6001 + hash mod 1999.
TEST(WispPort, StablePerMachineKey) {
  struct Case {
    std::string key;
    int want;
  };
  // Keys under twelve characters skip the hash and get 6001. From twelve on the hash decides:
  // "abcdefghijkl" leaves remainder 1714, so 6001 + 1714 = 7715, and kKey64 leaves 1171, so 7172.
  // A changed value here would move the port of an existing machine.
  const std::vector<Case> cases = {
      {"", 6001},
      {"abcdefghij", 6001},   // 10 characters
      {"abcdefghijk", 6001},  // 11
      {"abcdefghijkl", 7715},
      {kKey64, 7172},
      {std::string(64, '0'), 6629},
      {std::string(64, 'f'), 7291},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(wispPortFor(c.key), c.want);
  }
}

TEST(WispPort, SixtyFourCharacterKeysStayInRangeAndSpread) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = kKey64;
    // Overwrites three characters with 100 to 299, so the length stays at 64 and all 200 keys
    // differ.
    key.replace(0, 3, std::to_string(100 + i));
    const int port = wispPortFor(key);
    EXPECT_GE(port, 6001);
    // The largest remainder is 1998, and 6001 + 1998 = 7999.
    EXPECT_LE(port, 7999);
    EXPECT_EQ(wispPortFor(key), port);
    seen.insert(port);
  }
  // With 200 keys over 1999 ports about ten pairs would collide by chance (200 * 199 / 2 / 1999),
  // leaving roughly 190 different ports. The limit of 150 leaves ample room and still catches a
  // poor spread.
  EXPECT_GT(seen.size(), 150u);  // two machines normally get different ports
}

TEST(StatusTexts, ReadyOnEachPath) {
  struct Case {
    std::string type, label;
  };
  // The types are matched exactly, so "HOST" gets the neutral label like any unknown type. srflx
  // and prflx share one label because both are direct paths through a NAT.
  const std::vector<Case> cases = {{"host", "Direct (same network)"},
                                   {"srflx", "Direct (via NAT)"},
                                   {"prflx", "Direct (via NAT)"},
                                   {"relay", "Relayed"},
                                   {"", "Connected"},
                                   {"HOST", "Connected"},
                                   {"tcp", "Connected"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(pathLabel(c.type), c.label);
    EXPECT_EQ(tunnelReadyStatus("SSH", 2221, c.type), "SSH ready on 127.0.0.1:2221 · " + c.label);
  }
  EXPECT_EQ(connPathDetail("relay"),
            "No direct path was possible, so traffic passes through a relay server. Expect higher latency, and note "
            "that relay bandwidth is metered. (ICE candidate: relay, via TURN.)");
  EXPECT_EQ(connPathDetail("prflx"),
            "The two machines found each other through their routers and talk directly, so nothing is relayed. "
            "(ICE candidate: prflx, peer-reflexive.)");
  // An unknown type still yields a full sentence, so the operator never sees an empty explanation.
  EXPECT_EQ(connPathDetail("mystery"), "Connected, but the path has not been determined yet.");
}

// There are three kinds of answer: WISP has its own text, presets with a fixed target port name
// that port, and the rest get the general one. SOCKS5 belongs to the last group because its target
// port is 0, as does any name that is not a preset.
TEST(StatusTexts, RemoteRefused) {
  EXPECT_EQ(remoteRefusedStatus("WISP"),
            "The machine did not answer. Its browser exit may be turned off — check that the agent is running.");
  EXPECT_EQ(remoteRefusedStatus("RDP"),
            "The machine did not answer on port 3389. Nothing is listening there, or the agent is not allowed to "
            "reach it.");
  EXPECT_EQ(remoteRefusedStatus("SSH"),
            "The machine did not answer on port 22. Nothing is listening there, or the agent is not allowed to reach "
            "it.");
  EXPECT_EQ(remoteRefusedStatus("SOCKS5"), "The machine did not answer. Check that the agent is running.");
  EXPECT_EQ(remoteRefusedStatus("web admin"), "The machine did not answer. Check that the agent is running.");
}

TEST(TransportBadge, NamesThePathOnlyWhenReady) {
  struct Case {
    bool ready;
    std::string type, badge;
  };
  for (const auto& c : {Case{false, "host", ""}, Case{true, "host", "Path: Direct (same network)"},
                        Case{true, "prflx", "Path: Direct (via NAT)"}, Case{true, "relay", "Path: Relayed"},
                        Case{true, "", "Path: Connected"}}) {
    EXPECT_EQ(transportBadge(c.ready, c.type), c.badge) << c.type;
  }
}

TEST(StatusTexts, ALostLinkNamesItsListenersAndWhatComesNext) {
  struct Case {
    std::vector<std::string> names;
    bool waiting;
    std::string line;
  };
  const base::Error why = base::Error::New("the peer connection failed");
  const std::vector<Case> cases = {
      {{"SSH"}, true,
       "The link to the machine was lost (the peer connection failed). SSH stopped; the next connection to it "
       "connects again."},
      {{"SSH", "Web"}, true,
       "The link to the machine was lost (the peer connection failed). SSH and Web stopped; the next connection to "
       "one of them connects again."},
      {{"RDP", "SSH", "Web"}, false,
       "The link to the machine was lost (the peer connection failed). RDP, SSH and Web stopped; open them again to "
       "reconnect."},
      {{"SSH"}, false,
       "The link to the machine was lost (the peer connection failed). SSH stopped; open it again to reconnect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(linkLostStatus(c.names, why, c.waiting), c.line);
  }
  EXPECT_EQ(redialFailedStatus("Web", why), "Web could not connect again: the peer connection failed");
  EXPECT_EQ(listenerStoppedStatus("Web", base::Error::New("accept failed")), "Web stopped: accept failed");
}

TEST(LoginNames, UsableForRemoteDesktop) {
  struct Case {
    std::string name;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"alice", true},
      {"CORP\\alice", true},
      {"  CORP\\  alice  ", true},
      {"a\\b\\alice", true},
      {"systemd", true},
      {"Jürgen", true},
      {"NT AUTHORITY\\SYSTEM", false},
      {"system", false},
      {"SyStEm", false},
      {"LocalSystem", false},
      {"local service", false},
      {"NT AUTHORITY\\Local Service", false},
      {"Network Service", false},
      {"NETWORK SERVICE", false},
      {"network service", false},
      {"WEB01$", false},
      {"CORP\\WEB01$", false},
      {"", false},
      {"   ", false},
      {"CORP\\", false},
      {"CORP\\   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(usableLoginName(c.name), c.usable);
  }
}

// loginNameProblem returns an empty text when the name may be passed on, otherwise the reason. Its
// second argument selects the stricter SSH rules, which differ in these cases by refusing a space.
// An empty name is no problem, since it means that no user is passed.
TEST(LoginNames, OnlyHarmlessCharactersArePassedOn) {
  struct Case {
    std::string name;
    bool okForRDP, okForSSH;
  };
  // Non-ASCII letters such as ü are allowed, but invisible or line-breaking characters outside
  // ASCII are not, so a check of single bytes would not be enough. The override case is written as
  // two adjacent literals because \xae followed directly by "e" would be read as one longer hex
  // escape.
  const std::vector<Case> cases = {
      {"alice", true, true},
      {"CORP\\alice", true, true},
      {"alice@corp.example", true, true},
      {"a.b_c-d", true, true},
      {"Jürgen", true, true},
      {"", true, true},
      {"John Smith", true, false},  // a space splits a command line
      {"x & calc", false, false},
      {"$(id)", false, false},
      {"`id`", false, false},
      {"-oProxyCommand=calc", false, false},
      {"-", false, false},
      {"alice\nbob", false, false},
      {"alice\r\n", false, false},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {"a\x1b[2Jb", false, false},
      {"a\xc2\x85z", false, false},      // NEL, a C1 line break
      {"a\xe2\x80\xa8z", false, false},  // line separator
      {"\xe2\x80\xae"
       "ecila",
       false, false},                // right-to-left override
      {"a\xc2\xa0z", false, false},  // no-break space
      {"a\xffz", false, false},      // not UTF-8
      {"a\"b", false, false},
      {"a'b", false, false},
      {"a|b", false, false},
      {"a<b", false, false},
      {"a>b", false, false},
      {"a^b", false, false},
      {"%USERNAME%", false, false},
      {"a;b", false, false},
      {"a!b", false, false},
      {"a(b)", false, false},
      {"a*", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(loginNameProblem(c.name, false).empty(), c.okForRDP) << loginNameProblem(c.name, false);
    EXPECT_EQ(loginNameProblem(c.name, true).empty(), c.okForSSH) << loginNameProblem(c.name, true);
  }
}

TEST(LoginNames, RefusalIsExplainedWithoutTheName) {
  const std::string text = unsafeLoginNameStatus("SSH", 2221);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("SSH ready on 127.0.0.1:2221, opened without a user name", 0), 0u) << text;
  // No control character may reach the status line. The cast is needed where char is signed: UTF-8
  // bytes from 0x80 up would be negative there and fail the comparison.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(Rdp, FileNames) {
  struct Case {
    std::string machine;
    int port;
    std::string want;
  };
  // Path characters are replaced, so the result stays a single file name: "../../" turns into six
  // hyphens, which together with the one after "tindrell" makes seven. An empty machine name
  // leaves two hyphens in a row. Valid UTF-8 is replaced per character, invalid input per byte.
  const std::vector<Case> cases = {
      {"Büro PC #2", 3391, "tindrell-B-ro-PC--2-3391.rdp"},
      {"web01", 3391, "tindrell-web01-3391.rdp"},
      {"", 3392, "tindrell--3392.rdp"},
      {"../../etc/passwd", 3391, "tindrell-------etc-passwd-3391.rdp"},
      {"C:\\x", 3391, "tindrell-C--x-3391.rdp"},
      {"\xf0\x9f\x98\x80", 3391, "tindrell---3391.rdp"},  // one emoji, one hyphen
      {"a\xff\xfez", 3391, "tindrell-a--z-3391.rdp"},     // two stray bytes, two hyphens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(rdpFileName(c.port, c.machine), c.want);
  }
}

// Each line ends in CR LF, the last one included, and the backslash between domain and user is
// written singly, without escaping.
TEST(Rdp, FileContentsKeepTheDomain) {
  EXPECT_EQ(rdpFileContents(3391, "CORP\\alice"),
            "full address:s:127.0.0.1:3391\r\nusername:s:CORP\\alice\r\nprompt for credentials:i:1\r\n");
  EXPECT_EQ(rdpFileContents(40000, "bob"),
            "full address:s:127.0.0.1:40000\r\nusername:s:bob\r\nprompt for credentials:i:1\r\n");
}

// Checks both forms of one command: the separate arguments for starting ssh and the single line
// for pasting. With eleven characters the key is too short for an alias and the -o pair disappears
// entirely, while twelve are enough. An empty user drops the "@" as well.
TEST(Ssh, CommandLines) {
  struct Case {
    std::string user, key;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"alice",
       kKey64,
       {"-o", "HostKeyAlias=tindrell-3bf0c63fcb93", "-p", "2221", "alice@127.0.0.1"},
       "ssh -o HostKeyAlias=tindrell-3bf0c63fcb93 -p 2221 alice@127.0.0.1"},
      {"",
       kKey64,
       {"-o", "HostKeyAlias=tindrell-3bf0c63fcb93", "-p", "2221", "127.0.0.1"},
       "ssh -o HostKeyAlias=tindrell-3bf0c63fcb93 -p 2221 127.0.0.1"},
      {"alice", "abcdefghijk", {"-p", "2221", "alice@127.0.0.1"}, "ssh -p 2221 alice@127.0.0.1"},
      {"", "", {"-p", "2221", "127.0.0.1"}, "ssh -p 2221 127.0.0.1"},
      {"CORP\\alice",
       "abcdefghijkl",
       {"-o", "HostKeyAlias=tindrell-abcdefghijkl", "-p", "2221", "CORP\\alice@127.0.0.1"},
       "ssh -o HostKeyAlias=tindrell-abcdefghijkl -p 2221 CORP\\alice@127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sshArguments(2221, c.user, c.key), c.args);
    EXPECT_EQ(sshCommandLine(2221, c.user, c.key), c.line);
  }
  EXPECT_EQ(hostKeyAlias(kKey64).size(), 21u);
  EXPECT_EQ(sshCommandLine(2221, "", kKey64).find('@'), std::string::npos);
}

}  // namespace
}  // namespace tindrell::launch
