// The launchers' decisions over a recording environment: which program gets
// which arguments, what is written, and what the operator is told when
// nothing can be started. Both OS ways are checked here on every OS.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launch/launch.hpp"

namespace tindrell::launch {
namespace {

const std::string kKey64 = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const std::string kAlias = "HostKeyAlias=tindrell-3bf0c63fcb93";

// One attempt to start something. The defaulted comparison covers all three fields, so comparing
// whole vectors also pins the order of attempts and how the arguments are split. Command lines are
// recorded with "line" as `how`.
struct Start {
  std::string how;  // "hidden" or "normal"
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Start&) const = default;
};

// Lets GoogleTest print a readable Start on failure. The brackets show where one argument ends:
// [-p] [2221] is not the same as [-p 2221].
std::ostream& operator<<(std::ostream& os, const Start& s) {
  os << s.how << " " << s.program;
  for (const auto& a : s.args) os << " [" << a << "]";
  return os;
}

using Box = std::pair<std::string, std::string>;

// Records every call; programs in `failing`, a failing file write or a
// failing default handler report an error like the real operations do.
struct FakeEnv {
  // Holds attempts, not successes: the fake operations record the call before they decide whether
  // it fails.
  std::vector<Start> starts;
  // Matched against the exact string passed to the start, so a program found on the path is listed
  // by its full path ("/r"), while mstsc and cmd are listed by their bare names.
  std::set<std::string> failing;
  std::map<std::string, std::string> onPath;  // name -> full path
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> system = {{"cmd", "C:\\Windows\\system32\\cmd.exe"}};
  std::string ssh = "C:\\Windows\\System32\\OpenSSH\\ssh.exe";
  bool writeFails = false, openFails = false;
  std::vector<Box> files;  // name, contents
  std::vector<std::string> opened, clipboard, status;
  std::vector<Box> warnings, infos;

  // The functions capture `this` and read the fields when called. The FakeEnv must therefore
  // outlive the LaunchEnv and stay where it is, while a field changed after env() still takes
  // effect.
  LaunchEnv env() {
    LaunchEnv e;
    // Builds the hidden and the normal starter from one body. `how` is copied into the inner
    // function because the parameter is gone by the time that function runs.
    auto start = [this](std::string how) {
      return [this, how](const std::string& program, const std::vector<std::string>& args) {
        starts.push_back({how, program, args});
        // A default-constructed Error stands for success.
        return failing.count(program) ? base::Error::New("start " + program + ": not found") : base::Error();
      };
    };
    e.runHidden = start("hidden");
    e.runNormal = start("normal");
    // A command line for the system's interpreter, recorded as one argument.
    e.runCommandLine = [this](const std::string& line) {
      starts.push_back({"line", "cmd", {line}});
      return failing.count("cmd") ? base::Error::New("start cmd: not found") : base::Error();
    };
    // An empty string means "not found", here as in findProgram and getEnv. An entry with an empty
    // path gives the same answer as no entry, which the "no system cmd" case relies on.
    e.systemProgram = [this](const std::string& name) {
      auto it = system.find(name);
      return it == system.end() ? std::string() : it->second;
    };
    e.findSsh = [this] { return ssh; };
    e.openExternal = [this](const std::string& target) {
      opened.push_back(target);
      return openFails ? base::Error::New("open: no handler") : base::Error();
    };
    // The file is recorded even when the write then fails. The made-up folder /tmp/x/ is fixed, so
    // tests can spell out the path a program should receive; nothing reaches the disk.
    e.writeTempFile = [this](const std::string& name, const std::string& contents) -> base::Result<std::string> {
      files.emplace_back(name, contents);
      if (writeFails) return base::Error::New("write: disk full");
      return "/tmp/x/" + name;
    };
    e.setClipboard = [this](const std::string& t) { clipboard.push_back(t); };
    e.warning = [this](const std::string& title, const std::string& text) { warnings.emplace_back(title, text); };
    e.information = [this](const std::string& title, const std::string& text) { infos.emplace_back(title, text); };
    e.status = [this](const std::string& t) { status.push_back(t); };
    e.findProgram = [this](const std::string& name) {
      auto it = onPath.find(name);
      return it == onPath.end() ? std::string() : it->second;
    };
    e.getEnv = [this](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    return e;
  }

  // True when the operator was shown no box and the clipboard was left alone. The status line is
  // not covered, so tests that care about a dropped login name check `status` themselves.
  bool quiet() const { return clipboard.empty() && warnings.empty() && infos.empty(); }
};

// The order differs from LaunchTarget's: this helper takes port, user, machine, while the struct
// is filled as port, machine, user. Both names are strings, so swapping them would still compile.
LaunchTarget target(int port, std::string user, std::string machine = "web01") {
  return {port, std::move(machine), std::move(user), kKey64};
}

// ---- mstsc --------------------------------------------------------------

TEST(Mstsc, UsableLoginNameGoesThroughAnRdpFile) {
  FakeEnv f;
  launchRDPWithMstsc(f.env(), target(3391, "CORP\\alice", "Büro PC #2"));
  ASSERT_EQ(f.files.size(), 1u);
  // Each character of the machine name that does not suit a file name becomes one dash, and runs
  // are not merged: "Büro PC #2" turns into "B-ro-PC--2", the double dash coming from the space
  // and the #. The port follows the name.
  EXPECT_EQ(f.files[0].first, "tindrell-B-ro-PC--2-3391.rdp");
  // Compared with rdpFileContents itself, so this pins which port and user are passed on, not the
  // format of the file.
  EXPECT_EQ(f.files[0].second, rdpFileContents(3391, "CORP\\alice"));
  EXPECT_EQ(f.starts, (std::vector<Start>{{"hidden", "mstsc", {"/tmp/x/tindrell-B-ro-PC--2-3391.rdp"}}}));
  EXPECT_TRUE(f.quiet());
  EXPECT_TRUE(f.status.empty());
}

TEST(Mstsc, AccountsThatCannotLogInGoToTheAddressOnly) {
  // The two spellings of Network Service show that case is ignored, and WEB01$ stands for names
  // ending in a dollar sign. The empty name takes the same way.
  for (const std::string user : {"NT AUTHORITY\\SYSTEM", "WEB01$", "Network Service", "network SERVICE", ""}) {
    SCOPED_TRACE(user);
    FakeEnv f;
    launchRDPWithMstsc(f.env(), target(3391, user));
    EXPECT_TRUE(f.files.empty());
    EXPECT_EQ(f.starts, (std::vector<Start>{{"hidden", "mstsc", {"/v:127.0.0.1:3391"}}}));
    EXPECT_TRUE(f.status.empty());  // nothing unsafe happened
  }
}

TEST(Mstsc, FileThatCannotBeWrittenOrOpenedFallsBackToTheAddress) {
  FakeEnv f;
  // With no file to open, mstsc is started once, directly with the address; the failed write alone
  // does not count as a failed launch.
  f.writeFails = true;
  launchRDPWithMstsc(f.env(), target(3391, "alice"));
  EXPECT_EQ(f.starts, (std::vector<Start>{{"hidden", "mstsc", {"/v:127.0.0.1:3391"}}}));

  FakeEnv g;
  // Here the file is written but mstsc never starts, so both ways are tried in order, file first
  // and address second. Only after the second failure does the operator get the warning and the
  // address on the clipboard.
  g.failing = {"mstsc"};
  launchRDPWithMstsc(g.env(), target(3391, "alice"));
  ASSERT_EQ(g.starts.size(), 2u);
  EXPECT_EQ(g.starts[0].args, std::vector<std::string>{"/tmp/x/tindrell-web01-3391.rdp"});
  EXPECT_EQ(g.starts[1].args, std::vector<std::string>{"/v:127.0.0.1:3391"});
  EXPECT_EQ(g.clipboard, std::vector<std::string>{"127.0.0.1:3391"});
  EXPECT_EQ(g.warnings, (std::vector<Box>{{"Open RDP",
                                           "Could not open Remote Desktop Connection (mstsc). Open it yourself and "
                                           "connect to 127.0.0.1:3391 — copied to the clipboard."}}));
}

// ---- cmd ----------------------------------------------------------------

// The console's command line names cmd and ssh by their full paths, so
// cmd's own search (the current folder first) never picks either; ssh's
// path is quoted inside the pair cmd drops after /k, so a folder with
// spaces or parentheses stays one word. A path cmd would read as something
// else counts as no ssh.
TEST(Cmd, ConsoleRunsSshByItsFullPath) {
  const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
  // Starts with a space so that it can follow either the bare word ssh, for the line shown to the
  // operator, or the quoted full path, for the line that is started.
  const std::string args = " -o " + kAlias + " -p 2221 alice@127.0.0.1";
  const std::string line = "ssh" + args;
  const std::string noTerminal =
      "Could not open a terminal. Run this in one instead: " + line + " — copied to the clipboard.";
  const std::string noSsh = "Could not find ssh (the OpenSSH client). Install it, or run this in a terminal that has "
                            "it: " + line + " — copied to the clipboard.";
  // `ssh` and `cmd` are what the environment answers when asked for each program; empty means it
  // has none. A case can want both a started line and a warning, as when cmd is tried and fails.
  struct Case {
    std::string name, ssh, cmd;
    bool cmdFails;
    std::string want;     // the command line started; empty: none
    std::string warning;  // empty: none
  };
  // In the wanted lines the first "" is the window title: without it, start would take the quoted
  // cmd path as the title. The outer pair after /k also leaves the ssh path outside quotes for the
  // first reading, where & would split the line, and quotes would not stop % from being expanded.
  // Spaces and parentheses are accepted, those two characters are not.
  const std::vector<Case> cases = {
      {"the system's OpenSSH", "C:\\Windows\\System32\\OpenSSH\\ssh.exe", cmd, false,
       "start \"\" \"" + cmd + "\" /k \"\"C:\\Windows\\System32\\OpenSSH\\ssh.exe\"" + args + "\"", ""},
      {"a folder with spaces", "C:\\Program Files\\OpenSSH\\ssh.exe", cmd, false,
       "start \"\" \"" + cmd + "\" /k \"\"C:\\Program Files\\OpenSSH\\ssh.exe\"" + args + "\"", ""},
      {"a folder with parentheses", "C:\\Program Files (x86)\\Git\\usr\\bin\\ssh.exe", cmd, false,
       "start \"\" \"" + cmd + "\" /k \"\"C:\\Program Files (x86)\\Git\\usr\\bin\\ssh.exe\"" + args + "\"", ""},
      {"no ssh anywhere", "", cmd, false, "", noSsh},
      {"a path with a percent sign", "C:\\100%\\ssh.exe", cmd, false, "", noSsh},
      {"a path with an ampersand", "C:\\Tools & more\\ssh.exe", cmd, false, "", noSsh},
      {"cmd will not start", "C:\\OpenSSH\\ssh.exe", cmd, true,
       "start \"\" \"" + cmd + "\" /k \"\"C:\\OpenSSH\\ssh.exe\"" + args + "\"", noTerminal},
      {"no system cmd", "C:\\OpenSSH\\ssh.exe", "", false, "", noTerminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.ssh = c.ssh;
    // Replaces the default map, so a case with an empty `cmd` really has no interpreter.
    f.system = {{"cmd", c.cmd}};
    if (c.cmdFails) f.failing = {"cmd"};
    launchSSHWithCmd(f.env(), target(2221, "alice"));
    if (c.want.empty()) {
      // The message after << is evaluated only when the check fails, and then `starts` has at
      // least one element, so the index is valid.
      EXPECT_TRUE(f.starts.empty()) << f.starts[0];
    } else {
      // Exactly one attempt is expected, also in the case where cmd fails: no second way of
      // starting a console is tried.
      EXPECT_EQ(f.starts, (std::vector<Start>{{"line", "cmd", {c.want}}}));
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(f.quiet());
    } else {
      // What is copied is the plain line, to run where ssh is.
      EXPECT_EQ(f.clipboard, std::vector<std::string>{line});
      EXPECT_EQ(f.warnings, (std::vector<Box>{{"Open SSH", c.warning}}));
    }
    EXPECT_TRUE(f.status.empty());
  }
}

TEST(Cmd, WithoutALoginNameTheLineHasNoAtSign) {
  FakeEnv f;
  launchSSHWithCmd(f.env(), target(2221, ""));
  EXPECT_EQ(f.starts, (std::vector<Start>{{"line", "cmd", {"start \"\" \"C:\\Windows\\system32\\cmd.exe\" /k "
                                                           "\"\"C:\\Windows\\System32\\OpenSSH\\ssh.exe\" -o " +
                                                           kAlias + " -p 2221 127.0.0.1\""}}}));
}

// ---- remmina / xfreerdp -------------------------------------------------

TEST(FreeRDP, RemminaOpensTheRdpFileOrTheAddress) {
  FakeEnv f;
  // Both clients are present and only remmina is expected to start, which fixes the order of
  // preference.
  f.onPath = {{"remmina", "/usr/bin/remmina"}, {"xfreerdp", "/usr/bin/xfreerdp"}};
  launchRDPWithFreeRDP(f.env(), target(3391, "CORP\\alice"));
  ASSERT_EQ(f.files.size(), 1u);
  EXPECT_EQ(f.files[0].second, rdpFileContents(3391, "CORP\\alice"));
  EXPECT_EQ(f.starts, (std::vector<Start>{{"hidden", "/usr/bin/remmina", {"-c", "/tmp/x/tindrell-web01-3391.rdp"}}}));

  FakeEnv g;
  g.onPath = {{"remmina", "/usr/bin/remmina"}};
  launchRDPWithFreeRDP(g.env(), target(3391, "NT AUTHORITY\\SYSTEM"));
  EXPECT_TRUE(g.files.empty());
  EXPECT_EQ(g.starts, (std::vector<Start>{{"hidden", "/usr/bin/remmina", {"-c", "rdp://127.0.0.1:3391"}}}));
}

TEST(FreeRDP, XfreerdpGetsAddressAndUserAsSeparateArguments) {
  // `failing` holds full paths here, because the launcher starts what findProgram returned.
  struct Case {
    std::map<std::string, std::string> onPath;
    std::set<std::string> failing;
    std::string user;
    std::vector<Start> want;
  };
  // "/u:John Smith" is one argument with no added quotes, since the arguments travel as a list and
  // no shell splits them. WEB01$ and the empty name produce no /u: at all. xfreerdp3 is used when
  // it is the one that is installed.
  const std::vector<Case> cases = {
      {{{"xfreerdp", "/usr/bin/xfreerdp"}},
       {},
       "CORP\\alice",
       {{"hidden", "/usr/bin/xfreerdp", {"/v:127.0.0.1:3391", "/u:CORP\\alice"}}}},
      {{{"xfreerdp", "/usr/bin/xfreerdp"}},
       {},
       "John Smith",
       {{"hidden", "/usr/bin/xfreerdp", {"/v:127.0.0.1:3391", "/u:John Smith"}}}},
      {{{"xfreerdp", "/usr/bin/xfreerdp"}}, {}, "WEB01$", {{"hidden", "/usr/bin/xfreerdp", {"/v:127.0.0.1:3391"}}}},
      {{{"xfreerdp3", "/opt/xfreerdp3"}}, {}, "", {{"hidden", "/opt/xfreerdp3", {"/v:127.0.0.1:3391"}}}},
      // remmina is there but will not start: xfreerdp is next
      {{{"remmina", "/r"}, {"xfreerdp", "/x"}},
       {"/r"},
       "",
       {{"hidden", "/r", {"-c", "rdp://127.0.0.1:3391"}}, {"hidden", "/x", {"/v:127.0.0.1:3391"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    FakeEnv f;
    f.onPath = c.onPath;
    f.failing = c.failing;
    launchRDPWithFreeRDP(f.env(), target(3391, c.user));
    EXPECT_EQ(f.starts, c.want);
    // Holds for the remmina case too: a failed first client is not reported as long as a later one
    // starts.
    EXPECT_TRUE(f.quiet());
  }
}

// `onPath` is empty, so no client is found and no start is even attempted; mstsc is not tried on
// this way.
TEST(FreeRDP, NoClientLeavesTheAddressOnTheClipboard) {
  FakeEnv f;
  launchRDPWithFreeRDP(f.env(), target(3391, "alice"));
  EXPECT_TRUE(f.starts.empty());
  EXPECT_EQ(f.clipboard, std::vector<std::string>{"127.0.0.1:3391"});
  EXPECT_EQ(f.warnings, (std::vector<Box>{{"Open RDP",
                                           "Could not open a Remote Desktop client (remmina or xfreerdp). Open one "
                                           "yourself and connect to 127.0.0.1:3391 — copied to the clipboard."}}));
}

// ---- terminal -----------------------------------------------------------

TEST(Terminal, RunsSshWithSeparateArguments) {
  // `tried` includes programs that failed to start. A $TERMINAL that is not on the path is never
  // tried: "nope" leaves just {"/xte"}, while a kitty that will not start leaves {"/k", "/xte"}.
  struct Case {
    std::map<std::string, std::string> vars, onPath;
    std::set<std::string> failing;
    std::vector<std::string> tried;  // programs started, in order
  };
  const std::vector<Case> cases = {
      {{}, {{"x-terminal-emulator", "/usr/bin/x-terminal-emulator"}}, {}, {"/usr/bin/x-terminal-emulator"}},
      {{{"TERMINAL", "kitty"}},
       {{"kitty", "/usr/bin/kitty"}, {"x-terminal-emulator", "/usr/bin/x-terminal-emulator"}},
       {},
       {"/usr/bin/kitty"}},
      // $TERMINAL names something that is not there
      {{{"TERMINAL", "nope"}}, {{"x-terminal-emulator", "/xte"}}, {}, {"/xte"}},
      // $TERMINAL will not start
      {{{"TERMINAL", "kitty"}}, {{"kitty", "/k"}, {"x-terminal-emulator", "/xte"}}, {"/k"}, {"/k", "/xte"}},
  };
  // The same arguments are expected for every terminal. What follows -e is the command to run,
  // with each word on its own, so no shell has to split or quote it.
  const std::vector<std::string> args = {"-e", "ssh", "-o", kAlias, "-p", "2221", "alice@127.0.0.1"};
  for (const Case& c : cases) {
    FakeEnv f;
    f.vars = c.vars;
    f.onPath = c.onPath;
    f.failing = c.failing;
    launchSSHInTerminal(f.env(), target(2221, "alice"));
    // Has to stop the test on a mismatch, because the loop below indexes `starts` by the length of
    // `tried`.
    ASSERT_EQ(f.starts.size(), c.tried.size());
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      EXPECT_EQ(f.starts[i], (Start{"normal", c.tried[i], args}));
    }
    EXPECT_TRUE(f.quiet());
  }
}

TEST(Terminal, NoTerminalLeavesTheCommandOnTheClipboard) {
  FakeEnv f;
  // $TERMINAL is set but `onPath` is empty, so neither it nor x-terminal-emulator can be found.
  f.vars = {{"TERMINAL", "kitty"}};
  launchSSHInTerminal(f.env(), target(2221, "alice"));
  EXPECT_TRUE(f.starts.empty());
  // The line for the operator leaves out -e, which is meant for the terminal and not for ssh.
  const std::string line = "ssh -o " + kAlias + " -p 2221 alice@127.0.0.1";
  EXPECT_EQ(f.clipboard, std::vector<std::string>{line});
  EXPECT_EQ(f.warnings, (std::vector<Box>{{"Open SSH", "Could not open a terminal. Run this in one instead: " + line +
                                                           " — copied to the clipboard."}}));
}

// ---- hostile login names --------------------------------------------------

// Whatever the agent reports, its name reaches no argument, file or
// clipboard text unless it is harmless; the operator is told it was dropped.
TEST(HostileLoginNames, NeverReachAProgram) {
  // Separators, substitutions, quotes, variables, line breaks, a leading dash and control bytes
  // each appear at least once. One literal is split in two because a hex escape takes all the hex
  // digits after it: joined, the c of "cilA" would become part of the escape.
  const std::vector<std::string> hostile = {"x & calc",
                                            "$(id)",
                                            "-oProxyCommand=calc",
                                            "alice\nrm -rf ~",
                                            "a\"b",
                                            "%COMSPEC%",
                                            "a\rb",
                                            "x|calc",
                                            "`id`",
                                            "\xe2\x80\xae"
                                            "cilA",
                                            "a;calc",
                                            "a\x1b]52;c;aGk=\x07"};
  using Launcher = void (*)(const LaunchEnv&, const LaunchTarget&);
  // The label is the word unsafeLoginNameStatus is given, and it also selects the port below: 3391
  // for RDP, 2221 for SSH.
  const std::vector<std::pair<std::string, Launcher>> launchers = {{"RDP", launchRDPWithMstsc},
                                                                   {"RDP", launchRDPWithFreeRDP},
                                                                   {"SSH", launchSSHWithCmd},
                                                                   {"SSH", launchSSHInTerminal}};
  for (const auto& [forward, launcher] : launchers) {
    for (const std::string& name : hostile) {
      // Each name goes through twice, as it could leak in two places: into arguments when
      // something starts, and into the clipboard or the warning when nothing does.
      for (bool starts : {true, false}) {
        SCOPED_TRACE(forward + " " + name + (starts ? "" : " (nothing starts)"));
        FakeEnv f;
        // mstsc and cmd need no entry here, as the fake starts them by default. In the second
        // round they are listed as failing, and the two path-based launchers find nothing because
        // `onPath` stays empty.
        if (starts) f.onPath = {{"xfreerdp", "/usr/bin/xfreerdp"}, {"x-terminal-emulator", "/usr/bin/xte"}};
        f.failing = starts ? std::set<std::string>{} : std::set<std::string>{"mstsc", "cmd"};
        launcher(f.env(), target(forward == "RDP" ? 3391 : 2221, name));
        EXPECT_TRUE(f.files.empty());
        for (const Start& s : f.starts) {
          for (const std::string& a : s.args) EXPECT_EQ(a.find(name), std::string::npos) << s;
          // what is started goes to the address alone
          EXPECT_TRUE(s.args.back().find("@") == std::string::npos) << s;
        }
        for (const std::string& c : f.clipboard) EXPECT_EQ(c.find(name), std::string::npos) << c;
        for (const Box& w : f.warnings) EXPECT_EQ(w.second.find(name), std::string::npos) << w.second;
        const int port = forward == "RDP" ? 3391 : 2221;
        // Exactly one notice per launch, in both rounds, and built from the label and port alone.
        EXPECT_EQ(f.status, std::vector<std::string>{unsafeLoginNameStatus(forward, port)});
        if (starts) {
          // Without these two checks the loops above could run over empty lists and pass without
          // having looked at anything.
          EXPECT_FALSE(f.starts.empty());
        } else {
          EXPECT_FALSE(f.clipboard.empty());
        }
      }
    }
  }
}

TEST(HostileLoginNames, SpaceIsKeptForRemoteDesktopOnly) {
  FakeEnv rdp;
  launchRDPWithMstsc(rdp.env(), target(3391, "John Smith"));
  ASSERT_EQ(rdp.files.size(), 1u);
  // The line end is part of the search, so the name must be complete and nothing may follow it on
  // its line.
  EXPECT_NE(rdp.files[0].second.find("username:s:John Smith\r\n"), std::string::npos);
  EXPECT_TRUE(rdp.status.empty());

  FakeEnv ssh;
  launchSSHWithCmd(ssh.env(), target(2221, "John Smith"));
  ASSERT_EQ(ssh.starts.size(), 1u);
  // Starts at the quote that closes the ssh path, so the folder does not matter here. The bare
  // address shows that the name was dropped whole, not shortened to "John".
  EXPECT_TRUE(ssh.starts[0].args.back().ends_with("\" -o " + kAlias + " -p 2221 127.0.0.1\""))
      << ssh.starts[0].args.back();
  EXPECT_EQ(ssh.status, std::vector<std::string>{unsafeLoginNameStatus("SSH", 2221)});
}

// ---- browser and proxy --------------------------------------------------

TEST(Wisp, OpensTheChooserPageOrExplains) {
  FakeEnv f;
  // The page belongs to the forwarded port, and the second half uses another port to show that it
  // comes from the target. No login name is involved.
  launchWisp(f.env(), target(6001, ""));
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:6001/app/?choose"});
  EXPECT_TRUE(f.quiet());

  FakeEnv g;
  // The URL is still handed to the system first; the clipboard and the warning follow only once
  // that fails.
  g.openFails = true;
  launchWisp(g.env(), target(7172, ""));
  EXPECT_EQ(g.clipboard, std::vector<std::string>{"http://127.0.0.1:7172/app/?choose"});
  EXPECT_EQ(g.warnings, (std::vector<Box>{{"Open browser",
                                           "Could not open a browser. Paste this into one instead: "
                                           "http://127.0.0.1:7172/app/?choose — copied to the clipboard."}}));
}

TEST(Socks, EveryPressShowsTheSameProxyBox) {
  FakeEnv f;
  // One environment serves both presses, so a launcher that remembered the first and skipped the
  // second would be caught by the doubled lists below.
  const LaunchEnv env = f.env();
  launchSocks(env, target(1081, "", "web01"));
  launchSocks(env, target(1081, "", "web01"));
  const Box want = {"Proxy ready",
                    "Proxy ready at 127.0.0.1:1081 (copied to the clipboard).\n\nSet your browser to use it as a "
                    "SOCKS5 proxy. Traffic then leaves from web01."};
  EXPECT_EQ(f.infos, (std::vector<Box>{want, want}));
  // The address is copied on success as well, so quiet() would not fit this test. Nothing is
  // started: setting up the browser is left to the operator.
  EXPECT_EQ(f.clipboard, (std::vector<std::string>{"127.0.0.1:1081", "127.0.0.1:1081"}));
  EXPECT_TRUE(f.starts.empty());
}

TEST(Socks, MachineNameCannotCarryControlCharactersIntoTheBox) {
  FakeEnv f;
  // The escape byte could start a terminal sequence, and the line break could push part of the
  // name onto a line of its own, where it would read like text of the box.
  launchSocks(f.env(), target(1081, "", "evil\x1b[2J\nname"));
  ASSERT_EQ(f.infos.size(), 1u);
  const std::string& text = f.infos[0].second;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("Traffic then leaves from evil"), std::string::npos);
  // Searches for the break together with "name", because the box has line breaks of its own before
  // the SOCKS5 sentence.
  EXPECT_EQ(text.find("\nname"), std::string::npos);
}

// An environment the caller filled only in part (here: the status line)
// makes no launcher call an empty function; the refusal is still reported.
TEST(PartialEnvironment, LaunchersUseOnlyWhatIsThere) {
  std::vector<std::string> status;
  LaunchEnv env;
  env.status = [&](const std::string& t) { status.push_back(t); };
  // The hostile name makes the refusal visible, and the status line is the one channel that is
  // set. No way of starting, copying or warning is filled in.
  const LaunchTarget t = target(2221, "x & calc");
  launchRDPWithMstsc(env, t);
  launchRDPWithFreeRDP(env, t);
  launchSSHWithCmd(env, t);
  launchSSHInTerminal(env, t);
  launchWisp(env, t);
  launchSocks(env, t);
  // Four entries in call order, two for RDP and two for SSH. launchWisp and launchSocks get the
  // same target but add none, as they have no use for the login name.
  EXPECT_EQ(status, (std::vector<std::string>{unsafeLoginNameStatus("RDP", 2221), unsafeLoginNameStatus("RDP", 2221),
                                              unsafeLoginNameStatus("SSH", 2221), unsafeLoginNameStatus("SSH", 2221)}));
}

}  // namespace
}  // namespace tindrell::launch
