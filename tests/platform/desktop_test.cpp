#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tindrell::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake helper programs first on PATH; each records its arguments, one per
// line, in <dir>/<name>.args (written whole, then renamed, so a reader never
// sees half of it).
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters inside this buffer, so the string must be writable and
    // dir_ can be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    fs::create_directory(bin_);
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // environment changes.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The script records its arguments before it exits with exitCode, so a program that fails still
  // leaves its .args file.
  void Fake(const std::string& name, int exitCode = 0) {
    const std::string file = bin_ + "/" + name;
    // The unnamed stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started.
    std::ofstream(file) << "#!/bin/sh\n"
                        << "out='" << dir_ << "/" << name << ".args'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                        << "mv \"$out.tmp\" \"$out\"\n"
                        << "exit " << exitCode << "\n";
    ::chmod(file.c_str(), 0755);
  }

  std::string ArgsFile(const std::string& name) const { return dir_ + "/" + name + ".args"; }

  // The recorded arguments once the program has run (bounded wait: these
  // programs are not waited for by the code under test).
  std::vector<std::string> Recorded(const std::string& name) {
    // Waits at most 500 times 10 ms, about 5 seconds. If the file never appears, the stream below
    // fails to open and the result is an empty list.
    for (int i = 0; i < 500 && !fs::exists(ArgsFile(name)); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> args;
    std::ifstream in(ArgsFile(name));
    // An empty argument was written as a blank line and comes back as an empty string, even in
    // last place. An argument holding a newline would come back as two.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  std::string dir_, bin_, oldPath_;
};

// Children of this process that have ended but were never reaped.
int Zombies() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  // Without /proc the count is 0, so the reaping check then has nothing to detect.
  if (!d) return 0;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    // Skips entries that are not processes, and processes that vanished after readdir listed them.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so read after the ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (my app) Z 17 ..." the rest is " Z 17 ...", which gives state "Z" and ppid "17".
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(FakePrograms, RunHiddenPassesArgumentsVerbatimAndReapsTheChild) {
  Fake("recorder");
  // A shell would split, expand or drop these, and the second would create a file. Comparing the
  // list and checking for that file shows that no shell saw them.
  const std::vector<std::string> args = {"two words", "$(touch " + dir_ + "/pwned)", "a;b|c", "'\"", "", "-x"};
  ASSERT_FALSE(runHidden("recorder", args));
  EXPECT_EQ(Recorded("recorder"), args);
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  // The script writes its file before it exits, so the child may still be running or waiting to be
  // reaped here; hence the polling.
  int zombies = Zombies();
  for (int i = 0; i < 500 && zombies > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    zombies = Zombies();
  }
  EXPECT_EQ(zombies, 0);
}

// Launchers start terminals this way; on Linux it is the same start as
// runHidden, so the same guarantees are checked.
TEST_F(FakePrograms, RunNormalPassesArgumentsVerbatim) {
  Fake("terminal");
  const std::vector<std::string> args = {"-e", "ssh", "-p", "2221", "x & calc@127.0.0.1", "$(id)", ""};
  ASSERT_FALSE(runNormal("terminal", args));
  EXPECT_EQ(Recorded("terminal"), args);
  const base::Error err = runNormal("tindrell-no-such-terminal", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("tindrell-no-such-terminal"), std::string::npos);
}

TEST_F(FakePrograms, MissingProgramIsAnError) {
  const base::Error err = runHidden("tindrell-no-such-program", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("tindrell-no-such-program"), std::string::npos);
  ::setenv("PATH", bin_.c_str(), 1);  // no xdg-open anywhere
  // bin_ is now the whole PATH and this test put no script in it, so the lookup must fail.
  // TearDown restores the old value.
  EXPECT_TRUE(openExternal("https://example.org/"));
}

TEST_F(FakePrograms, OpenExternalHandsTheTargetToXdgOpen) {
  Fake("xdg-open");
  ASSERT_FALSE(openExternal("https://example.org/a b?c=d&e"));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{"https://example.org/a b?c=d&e"});
}

TEST_F(FakePrograms, ShowInFileManagerSelectsAnExistingFile) {
  Fake("dbus-send");
  Fake("xdg-open");
  // The comma and the space matter: dbus-send splits array values at commas, so the URI expected
  // below has them as %2C and %20.
  fs::create_directory(dir_ + "/state, dir");
  const std::string file = dir_ + "/state, dir/tindrell-client.log";
  std::ofstream(file) << "x";
  ASSERT_FALSE(showInFileManager(file, dir_ + "/state, dir"));
  EXPECT_EQ(Recorded("dbus-send"),
            (std::vector<std::string>{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                      "array:string:file://" + dir_ + "/state%2C%20dir/tindrell-client.log",
                                      "string:"}));
  EXPECT_FALSE(fs::exists(ArgsFile("xdg-open")));  // dbus-send has returned; nothing else was started
}

TEST_F(FakePrograms, ShowInFileManagerFallsBackToTheFolder) {
  Fake("dbus-send", 1);  // no file manager answers
  Fake("xdg-open");
  const std::string file = dir_ + "/tindrell-client.log";
  std::ofstream(file) << "x";
  ASSERT_FALSE(showInFileManager(file, dir_));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{dir_});
  // The script recorded its call before exiting with 1, which shows that dbus-send was tried and
  // the folder was opened because it failed.
  EXPECT_TRUE(fs::exists(ArgsFile("dbus-send")));
}

TEST_F(FakePrograms, ShowInFileManagerOpensTheFolderWhenThereIsNoFile) {
  Fake("dbus-send");
  Fake("xdg-open");
  // The log file is not created here, so the call must go to the folder without asking dbus-send.
  ASSERT_FALSE(showInFileManager(dir_ + "/tindrell-client.log", dir_));
  EXPECT_EQ(Recorded("xdg-open"), std::vector<std::string>{dir_});
  EXPECT_FALSE(fs::exists(ArgsFile("dbus-send")));
}

// PATH entries that the shell reads against the current folder (empty,
// "." and relative ones) are skipped: a program of the name planted there
// is never found, while one in an absolute folder further on is.
TEST_F(FakePrograms, FindProgramNeverLooksInTheCurrentFolder) {
  const std::string cwd = dir_ + "/cwd";
  fs::create_directories(cwd + "/sub");
  for (const std::string& planted : {cwd + "/tool", cwd + "/sub/tool", cwd + "/ssh"}) {
    std::ofstream(planted) << "#!/bin/sh\n";
    ::chmod(planted.c_str(), 0755);
  }
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  struct Back {
    fs::path dir;
    ~Back() { fs::current_path(dir); }
  } back{old};
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {":", ""},
      {".", ""},
      {"sub", ""},
      {"./sub:", ""},
      {":" + bin_, bin_ + "/tool"},
      {".:sub::" + bin_ + ":", bin_ + "/tool"},
  };
  Fake("tool");
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(findProgram("tool"), c.want);
    EXPECT_EQ(findSsh(), "");
  }
  Fake("ssh");
  ::setenv("PATH", (":.:" + bin_).c_str(), 1);
  EXPECT_EQ(findSsh(), bin_ + "/ssh");
}

// The system's own program comes from the system's folders, whatever PATH
// puts first.
TEST_F(FakePrograms, SystemProgramIgnoresPath) {
  Fake("sh");
  const std::string sh = systemProgram("sh");
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
  EXPECT_EQ(systemProgram("no-such-program-here"), "");
  EXPECT_EQ(systemProgram("bin/sh"), "");
}

TEST_F(FakePrograms, RunCommandLineHandsTheLineToTheShell) {
  const std::string out = dir_ + "/out";
  ASSERT_FALSE(runCommandLine("printf '%s|%s' 'two words' \"$((40+2))\" > '" + out + ".tmp' && mv '" + out +
                              ".tmp' '" + out + "'"));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "two words|42");
}

TEST(TempDir, FollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  // If TMPDIR was unset at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(HostName, MatchesTheKernelsName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string kernel;
  if (!std::getline(in, kernel)) GTEST_SKIP() << "no /proc/sys/kernel/hostname";
  EXPECT_EQ(HostName(), kernel);
}

}  // namespace
}  // namespace tindrell::platform

#endif  // !_WIN32
