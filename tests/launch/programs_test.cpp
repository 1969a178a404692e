// The Linux launchers through this computer's real environment: fake
// remmina, xfreerdp, terminal and xdg-open programs first (and alone) on
// PATH record the argument vector they were started with.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launch/launch.hpp"
#include "support/tempdir.hpp"

namespace tindrell::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey64 = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
// The part after "tindrell-" is the first twelve characters of kKey64, so the two constants have
// to change together.
const std::string kAlias = "HostKeyAlias=tindrell-3bf0c63fcb93";

// Each test installs fakes in bin_, calls a launcher with env_, then compares what the fake
// recorded on disk with the expected vector. Programs are really started, while the clipboard,
// dialog and status callbacks are replaced by lambdas that append to the vectors below. Those
// vectors keep growing within one test, so their order is the order of the launches.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty base path bin_ would become "/bin" and the fakes would be aimed at the real
    // system folder, so set-up stops here.
    ASSERT_FALSE(dir_.str().empty());
    bin_ = dir_.str() + "/bin";
    tmp_ = dir_.str() + "/tmp";
    fs::create_directory(bin_);
    fs::create_directory(tmp_);
    save("PATH", bin_);  // nothing of this computer's own can be found
    save("TMPDIR", tmp_);
    save("TERMINAL", "");
    env_ = osLaunchEnv();
    env_.setClipboard = [this](const std::string& t) { clipboard_.push_back(t); };
    // Warnings and information dialogs share one list as "title: text", so an empty warnings_
    // rules out both kinds.
    env_.warning = [this](const std::string& title, const std::string& text) {
      warnings_.push_back(title + ": " + text);
    };
    env_.information = [this](const std::string& title, const std::string& text) {
      warnings_.push_back(title + ": " + text);
    };
    env_.status = [this](const std::string& t) { status_.push_back(t); };
  }
  void TearDown() override {
    // Undoing in reverse matters when a test saves the same variable twice: PATH then goes back
    // first to bin_ and last to its value from before SetUp.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Changes a variable and remembers the old value for TearDown. An empty value means unset, which
  // is how SetUp removes TERMINAL. A variable that was absent is stored as nullopt, so it is unset
  // again later instead of being left empty.
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old text is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not stay valid after the change.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // A program that writes its argument count and then each argument on its
  // own line, then marks itself done. Shell built-ins only: PATH holds
  // nothing else.
  void fake(const std::string& name) {
    const std::string file = bin_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it becomes executable. The .done file is created after .args has been written in
    // full, which lets argvOf treat it as the signal that reading may start.
    std::ofstream(file)
        << "#!/bin/sh\n"
        << "out='" << dir_.str() << "/" << name << "'\n"
        << "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.args\"\n"
        << ": > \"$out.done\"\n";
    ::chmod(file.c_str(), 0755);
  }

  // The arguments the fake was started with (they run on their own, so this
  // waits a bounded time for them to finish).
  std::vector<std::string> argvOf(const std::string& name) {
    const std::string base = dir_.str() + "/" + name;
    // At most 1000 waits of 10 ms, about ten seconds, so a launcher that starts nothing fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000 && !fs::exists(base + ".done"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(base + ".args");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // A program started without arguments still writes the line "0" and gives an empty vector, so
    // this marker keeps "never started" distinct from it.
    if (lines.empty()) return {"<not started>"};
    // An argument holding a line break would show as extra lines.
    EXPECT_EQ(lines.size() - 1, std::stoul(lines[0])) << "an argument contained a line break";
    // The first line is the count, not an argument, and is dropped.
    return {lines.begin() + 1, lines.end()};
  }
  // Looks once without waiting, so tests call it after argvOf has already waited for the program
  // that should have run.
  bool ran(const std::string& name) const { return fs::exists(dir_.str() + "/" + name + ".done"); }

  testsupport::TempDir dir_{"launch"};
  std::string bin_, tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  LaunchEnv env_;
  std::vector<std::string> clipboard_, warnings_, status_;
};

// Without remmina on PATH the launcher falls back to xfreerdp. The doubled backslash is C++
// escaping: the program receives CORP\alice with one. The clipboard stays empty because it serves
// as the fallback when no client opens.
TEST_F(Programs, XfreerdpGetsAddressAndUser) {
  fake("xfreerdp");
  launchRDP(env_, {3391, "web01", "CORP\\alice", kKey64});
  EXPECT_EQ(argvOf("xfreerdp"), (std::vector<std::string>{"/v:127.0.0.1:3391", "/u:CORP\\alice"}));
  EXPECT_TRUE(clipboard_.empty());
}

TEST_F(Programs, RemminaOpensAPrivateRdpFile) {
  fake("remmina");
  // Installed as well, so that the last check proves remmina is preferred and not merely the one
  // client available.
  fake("xfreerdp");
  launchRDP(env_, {3391, "Büro PC #2", "CORP\\alice", kKey64});
  // The space and the # each become a hyphen, giving "PC--2", while the two bytes of ü become a
  // single one. The port at the end keeps files for different local ports apart.
  const std::string file = tmp_ + "/tindrell-B-ro-PC--2-3391.rdp";
  EXPECT_EQ(argvOf("remmina"), (std::vector<std::string>{"-c", file}));
  std::ifstream in(file, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "full address:s:127.0.0.1:3391\r\nusername:s:CORP\\alice\r\nprompt for credentials:i:1\r\n");
  // Owner read and write and nothing else, since the file names an account and lies in a temporary
  // folder.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(ran("xfreerdp"));
}

TEST_F(Programs, TerminalRunsSshWithSeparateArguments) {
  fake("x-terminal-emulator");
  launchSSH(env_, {2221, "web01", "alice", kKey64});
  // The alias setting is one argument after -o, and the user and host are one argument at the end,
  // so the terminal has no command string to split.
  EXPECT_EQ(argvOf("x-terminal-emulator"),
            (std::vector<std::string>{"-e", "ssh", "-o", kAlias, "-p", "2221", "alice@127.0.0.1"}));
}

TEST_F(Programs, TerminalVariableWins) {
  fake("x-terminal-emulator");
  fake("myterm");
  // Set after env_ was built, so the launcher has to look the variable up at launch time. The key
  // "short" has fewer than twelve characters and the user is empty, so neither an alias nor an "@"
  // appears in the expected vector.
  save("TERMINAL", "myterm");
  launchSSH(env_, {2222, "web01", "", "short"});
  EXPECT_EQ(argvOf("myterm"), (std::vector<std::string>{"-e", "ssh", "-p", "2222", "127.0.0.1"}));
  EXPECT_FALSE(ran("x-terminal-emulator"));
}

TEST_F(Programs, BrowserOpensTheChooser) {
  fake("xdg-open");
  launchWisp(env_, {7172, "web01", "", kKey64});
  EXPECT_EQ(argvOf("xdg-open"), std::vector<std::string>{"http://127.0.0.1:7172/app/?choose"});
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(Programs, HostileLoginNamesNeverReachAnArgument) {
  fake("xfreerdp");
  fake("x-terminal-emulator");
  // Between them these try command separators, command substitution, a leading dash that ssh would
  // read as an option, a line break, a quote and variable expansion.
  const std::vector<std::string> hostile = {"x & calc",   "$(id)", "-oProxyCommand=touch /tmp/pwned",
                                            "alice\nbob", "a'b",   "%COMSPEC%"};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    // Fakes from the previous round left their .done files. Without removing them argvOf would
    // return at once and could read the arguments of the earlier name.
    fs::remove(dir_.str() + "/xfreerdp.done");
    fs::remove(dir_.str() + "/x-terminal-emulator.done");
    status_.clear();
    launchRDP(env_, {3391, "web01", name, kKey64});
    // The launch still goes ahead, just without the /u: argument, and the status line tells the
    // operator why.
    EXPECT_EQ(argvOf("xfreerdp"), std::vector<std::string>{"/v:127.0.0.1:3391"});
    launchSSH(env_, {2221, "web01", name, kKey64});
    EXPECT_EQ(argvOf("x-terminal-emulator"),
              (std::vector<std::string>{"-e", "ssh", "-o", kAlias, "-p", "2221", "127.0.0.1"}));
    EXPECT_EQ(status_,
              (std::vector<std::string>{unsafeLoginNameStatus("RDP", 3391), unsafeLoginNameStatus("SSH", 2221)}));
  }
  EXPECT_TRUE(clipboard_.empty());
}

TEST_F(Programs, NothingInstalledLeavesEverythingOnTheClipboard) {
  launchRDP(env_, {3391, "web01", "alice", kKey64});
  launchSSH(env_, {2221, "web01", "alice", kKey64});
  launchWisp(env_, {6001, "web01", "", kKey64});
  // The same words the terminal would have received as separate arguments, joined by spaces so
  // that they can be pasted.
  const std::string line = "ssh -o " + kAlias + " -p 2221 alice@127.0.0.1";
  EXPECT_EQ(clipboard_, (std::vector<std::string>{"127.0.0.1:3391", line, "http://127.0.0.1:6001/app/?choose"}));
  EXPECT_EQ(
      warnings_,
      (std::vector<std::string>{
          "Open RDP: Could not open a Remote Desktop client (remmina or xfreerdp). Open one yourself and connect "
          "to 127.0.0.1:3391 — copied to the clipboard.",
          "Open SSH: Could not open a terminal. Run this in one instead: " + line + " — copied to the clipboard.",
          "Open browser: Could not open a browser. Paste this into one instead: http://127.0.0.1:6001/app/?choose "
          "— copied to the clipboard."}));
}

TEST_F(Programs, FindsOnlyExecutableFiles) {
  // Created without an execute bit, so being on PATH is not enough. The folder "adir" covers the
  // opposite case: folders normally carry execute bits but are not programs.
  std::ofstream(bin_ + "/plain") << "not a program";
  fs::create_directory(bin_ + "/adir");
  fake("real");
  EXPECT_EQ(env_.findProgram("plain"), "");
  EXPECT_EQ(env_.findProgram("adir"), "");
  EXPECT_EQ(env_.findProgram("missing"), "");
  EXPECT_EQ(env_.findProgram("real"), bin_ + "/real");
  // A name that is already a full path is accepted as it is, but the next check shows that it must
  // still be executable.
  EXPECT_EQ(env_.findProgram(bin_ + "/real"), bin_ + "/real");
  EXPECT_EQ(env_.findProgram(bin_ + "/plain"), "");
  // A PATH entry that does not exist is passed over and the search goes on to the next one.
  save("PATH", "/nonexistent:" + bin_);
  EXPECT_EQ(env_.findProgram("real"), bin_ + "/real");
}

// The temporary folder may be shared: a link planted under the file's name
// is replaced, and what it pointed to is left alone.
TEST_F(Programs, TempFileReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = dir_.str() + "/victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, tmp_ + "/tindrell-web01-3391.rdp");
  auto path = writeTempFile("tindrell-web01-3391.rdp", "new");
  // The error text is read only when the assertion fails, as the streamed part is not evaluated on
  // success.
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, tmp_ + "/tindrell-web01-3391.rdp");
  // is_symlink looks at the entry itself. A status check that follows links could not tell a
  // replaced link from one written through.
  EXPECT_FALSE(fs::is_symlink(*path));
  std::ifstream v(victim), f(*path);
  std::string got;
  std::getline(v, got);
  EXPECT_EQ(got, "precious");
  std::getline(f, got);
  EXPECT_EQ(got, "new");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Written again for the next launch: replaced, still private, nothing left over.
  ASSERT_TRUE(writeTempFile("tindrell-web01-3391.rdp", "newer"));
  // A new stream is needed, as f may still refer to the file that the second write replaced.
  std::ifstream again(*path);
  std::getline(again, got);
  EXPECT_EQ(got, "newer");
  // One entry after two writes means that no intermediate file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
}

TEST_F(Programs, TempFileInAMissingFolderIsAnError) {
  // The variable is set but names a folder that was never created. The write has to report this
  // with a readable text.
  save("TMPDIR", dir_.str() + "/gone");
  auto path = writeTempFile("tindrell-web01-3391.rdp", "x");
  ASSERT_FALSE(path);
  EXPECT_FALSE(path.error().Text().empty());
}

}  // namespace
}  // namespace tindrell::launch

#endif  // !_WIN32
