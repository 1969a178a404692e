// What only Windows does, run under Wine on the build machines: the data
// protection API, the profile paths, how a started program reads back its
// arguments, the launchers' command lines, and the logger's local time.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "state/backup.hpp"
#include "state/store.hpp"
#include "launch/launch.hpp"
#include "platform/dataprotect.hpp"
#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/os/win_util.hpp"
#include "platform/ostexts.hpp"
#include "platform/paths.hpp"
#include "selfupdate/install.hpp"
#include "windows/argv_record.hpp"

namespace fs = std::filesystem;
using namespace tindrell;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder under the user's temporary folder, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    path_ = fs::path(platform::win::Widen(platform::TempDir())) /
            fs::path(platform::win::Widen("tindrell " + name + " " + std::to_string(::GetCurrentProcessId()) + " " +
                                          std::to_string(::GetTickCount64())));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(platform::win::Widen(name)) {
    old_ = platform::GetEnv(name);
    had_ = !old_.empty();
    ::SetEnvironmentVariableW(name_.c_str(), platform::win::Widen(value).c_str());
  }
  ~ScopedEnv() {
    ::SetEnvironmentVariableW(name_.c_str(), had_ ? platform::win::Widen(old_).c_str() : nullptr);
  }

 private:
  std::wstring name_;
  std::string old_;
  bool had_ = false;
};

// argv_recorder.exe, built beside this program.
std::string Recorder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  return platform::win::Narrow((fs::path(std::wstring(buf, n)).parent_path() / L"argv_recorder.exe").wstring());
}

// The arguments the recorder wrote to `file`, waiting for them.
std::vector<std::string> Recorded(const fs::path& file) {
  std::optional<std::string> text = testsupport::ReadRecord(file);
  for (int i = 0; i < 400 && !text; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = testsupport::ReadRecord(file);
  }
  return testsupport::ParseArgvRecord(text.value_or(""));
}

std::string Utf8(const fs::path& p) { return platform::win::Narrow(p.wstring()); }

}  // namespace

TEST(WindowsTexts, ThisPCAndADriveLetterPath) {
  EXPECT_EQ(tindrell::platform::ThisComputer(), "this PC");
  EXPECT_EQ(tindrell::platform::ExampleFilePath(), "C:\\path\\to\\file.txt");
}

TEST(WindowsDataProtect, RoundTripsAndRefusesTamperedData) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto sealed = platform::ProtectData(secret);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(std::string(base::AsText(*sealed)).find(secret), std::string::npos);
  auto plain = platform::UnprotectData(*sealed);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(base::AsText(*plain), secret);

  base::Bytes bent = *sealed;
  bent[bent.size() / 2] ^= 0x01;
  EXPECT_FALSE(platform::UnprotectData(bent));

  auto text = platform::ProtectText(secret);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(platform::IsProtectedText(*text));
  auto back = platform::UnprotectText(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, secret);
  // What the Relay dialog tells the user protects the secrets.
  EXPECT_EQ(platform::DataProtectionInUse().keeper, platform::ProtectionKeeper::WindowsSignIn);
}

// The state folder sits in the user's profile, whatever characters the
// profile's path holds, and the account's secret is never written in clear.
TEST(WindowsStore, TheAccountLivesInTheProfileWithItsSecretProtected) {
  TempFolder root("profile");
  const fs::path profile = root.path() / fs::path(platform::win::Widen("Zoë Ünal (work)"));
  fs::create_directories(profile);
  ScopedEnv home("USERPROFILE", Utf8(profile));
  ScopedEnv noOverride("TINDRELL_CLIENT_STATE_DIR", "");
  EXPECT_EQ(state::DefaultDir(), Utf8(profile / ".tindrell"));

  auto store = state::OpenStore("");
  ASSERT_TRUE(store) << store.error().Text();
  auto id = (*store)->Identity();
  ASSERT_TRUE(id) << id.error().Text();
  const fs::path file = profile / ".tindrell" / std::string(state::kIdentityFile);
  ASSERT_TRUE(fs::exists(file));
  const std::string onDisk = Slurp(file);
  EXPECT_NE(onDisk.find(id->PublicKey()), std::string::npos) << onDisk;
  EXPECT_EQ(onDisk.find(id->SecretKeyHex()), std::string::npos);
  EXPECT_EQ(onDisk.find(*id->Nsec()), std::string::npos);

  // Opened again, the same account comes back.
  auto again = state::OpenStore(Utf8(profile / ".tindrell"));
  ASSERT_TRUE(again) << again.error().Text();
  auto id2 = (*again)->Identity();
  ASSERT_TRUE(id2) << id2.error().Text();
  EXPECT_EQ(id2->PublicKey(), id->PublicKey());
}

// A backup chosen under a profile path with any characters: it is read
// when it is a file within the bound, refused when it is a folder or the
// NUL device, and written whole through a temporary file in its folder.
TEST(WindowsBackupFile, ReadsOnlyARegularFileAndWritesThroughARename) {
  TempFolder root("backup");
  const fs::path folder = root.path() / fs::path(platform::win::Widen("Zoë Ünal (work)"));
  fs::create_directories(folder);
  const fs::path file = folder / fs::path(platform::win::Widen("tindrell-é.tindrell-backup"));
  ASSERT_FALSE(state::WriteBackupFile(Utf8(file), "the backup"));
  EXPECT_EQ(Slurp(file), "the backup");
  ASSERT_FALSE(state::WriteBackupFile(Utf8(file), "a newer backup"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(Utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"tindrell-é.tindrell-backup"});

  auto read = state::ReadBackupFile(Utf8(file));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "a newer backup");
  auto small = platform::ReadRegularFile(Utf8(file), 5);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(platform::kFileTooLarge)) << small.error().Text();
  for (const std::string& notAFile : {Utf8(folder), std::string("NUL")}) {
    auto r = platform::ReadRegularFile(notAFile, 1 << 20);
    ASSERT_FALSE(r) << notAFile;
    EXPECT_EQ(r.error().Text(), "read " + notAFile + ": not a regular file");
  }
  auto missing = state::ReadBackupFile(Utf8(folder / "gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::kNotExist)) << missing.error().Text();
}

// What the C runtime of a started program parses from the command line the
// launcher built, for both ways of starting one.
TEST(WindowsStart, EveryArgumentArrivesExactlyAsSent) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "C:\\Program Files\\Tindrell\\",
      "ends with a backslash\\",
      "trail\\",
      "a\\\\\"b",
      "\\\\server\\share\\x",
      "tab\there",
      "%PATH% ^& | < > !x!",
      "& del /q C:\\*",
      "ünïcødé ✓ 日本",
      "--flag=\"x y\"\\\\",
  };
  TempFolder dir("argv");
  int round = 0;
  for (auto start : {platform::runHidden, platform::runNormal}) {
    const fs::path out = dir.path() / ("run" + std::to_string(round++) + ".txt");
    std::vector<std::string> full = {Utf8(out)};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_FALSE(start(Recorder(), full));
    EXPECT_EQ(Recorded(out), args) << "start #" << round;
  }
  EXPECT_TRUE(platform::runHidden(Utf8(dir.path() / "no such program.exe"), {}));
}

// A program named without a folder is the system's own: copies of the
// recorder planted under its name in the current folder and beside this
// program (the two places Windows' own search tries first) are never
// started. cmd is there to run and writes a file of its own; mstsc is not
// (Wine has none), so starting it fails rather than finding a planted one.
TEST(WindowsStart, ABareNameStartsOnlyTheSystemsOwnProgram) {
  TempFolder cwd("planted");
  const fs::path here = fs::path(platform::win::Widen(Recorder())).parent_path();
  struct Planted {
    fs::path file;
    // A copy that did run may still hold its file open for a moment.
    ~Planted() {
      std::error_code ec;
      for (int i = 0; i < 400 && fs::exists(file) && !fs::remove(file, ec); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      fs::remove(fs::path(file) += L".args", ec);
      fs::remove(fs::path(file) += L".line", ec);
    }
  };
  std::vector<std::unique_ptr<Planted>> planted;
  for (const wchar_t* name : {L"cmd.exe", L"mstsc.exe"}) {
    for (const fs::path& dir : {cwd.path(), here}) {
      planted.push_back(std::make_unique<Planted>(Planted{dir / name}));
      fs::copy_file(fs::path(platform::win::Widen(Recorder())), planted.back()->file);
    }
  }
  auto plantedThatRan = [&] {
    std::string ran;
    for (const auto& p : planted) {
      if (fs::exists(fs::path(p->file) += L".args")) ran += Utf8(p->file) + " ";
    }
    return ran;
  };
  wchar_t old[MAX_PATH + 1] = {};
  const DWORD oldLen = ::GetCurrentDirectoryW(MAX_PATH + 1, old);
  ASSERT_TRUE(::SetCurrentDirectoryW(cwd.path().c_str()));
  struct Back {
    std::wstring dir;
    ~Back() { ::SetCurrentDirectoryW(dir.c_str()); }
  } back{std::wstring(old, oldLen)};

  int round = 0;
  for (auto start : {platform::runHidden, platform::runNormal}) {
    SCOPED_TRACE("start #" + std::to_string(round));
    // The child's current folder is ours, so the system's cmd writes there.
    const std::string mark = "system" + std::to_string(round++) + ".txt";
    ASSERT_FALSE(start("cmd", {"/c", "echo", "ran>" + mark}));
    const fs::path wrote = cwd.path() / mark;
    for (int i = 0; i < 400 && !fs::exists(wrote) && plantedThatRan().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(plantedThatRan(), "");
    EXPECT_TRUE(fs::exists(wrote)) << "the system's cmd did not run";

    const base::Error none = start("mstsc", {"/v:127.0.0.1:3389"});
    ASSERT_TRUE(none) << "started a planted mstsc";
    EXPECT_NE(none.Text().find("no such program in "), std::string::npos) << none.Text();
    EXPECT_EQ(plantedThatRan(), "");
  }
}

// A program run in the foreground gets the same argument list, is waited
// for, and hands back its exit code.
TEST(WindowsStart, AnAttachedProgramGetsItsArgumentsAndGivesItsExitCode) {
  TempFolder dir("attached");
  const fs::path out = dir.path() / "attached.txt";
  const std::vector<std::string> args = {"two words", "say \"hi\"", "trail\\", "ünïcødé ✓"};
  std::vector<std::string> full = {Utf8(out)};
  full.insert(full.end(), args.begin(), args.end());
  auto code = platform::runAttached(Recorder(), full);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(fs::exists(out)) << "runAttached returned before the program ended";
  EXPECT_EQ(Recorded(out), args);
  code = platform::runAttached(Recorder(), {"--exit-with", "7"});
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(platform::runAttached(Utf8(dir.path() / "no such program.exe"), {}).ok());
}

// The Remote Desktop launcher, with mstsc replaced by the recorder: the
// argument list reaches the started program unchanged through the real
// command-line quoting.
TEST(WindowsLaunchers, MstscReceivesItsArgumentList) {
  TempFolder dir("launch");
  ScopedEnv tmp("TMP", Utf8(dir.path()));
  ScopedEnv temp("TEMP", Utf8(dir.path()));
  launch::LaunchEnv env = launch::osLaunchEnv();
  std::vector<std::pair<std::string, fs::path>> started;
  auto via = [&](launch::LaunchEnv::Start real) {
    return [&, real](const std::string& program, const std::vector<std::string>& args) -> base::Error {
      const fs::path out = dir.path() / ("start" + std::to_string(started.size()) + ".txt");
      started.emplace_back(program, out);
      std::vector<std::string> full = {Utf8(out)};
      full.insert(full.end(), args.begin(), args.end());
      return real(Recorder(), full);
    };
  };
  env.runHidden = via(platform::runHidden);
  env.runNormal = via(platform::runNormal);
  std::vector<std::string> warnings;
  env.warning = [&](const std::string&, const std::string& text) { warnings.push_back(text); };

  const std::string pub(64, 'a');
  launch::launchRDP(env, {3390, "build box", "Ops Admin", pub});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, "mstsc");
  const auto rdp = Recorded(started[0].second);
  ASSERT_EQ(rdp.size(), 1u);
  EXPECT_EQ(fs::path(platform::win::Widen(rdp[0])).extension(), ".rdp");
  const std::string rdpFile = Slurp(fs::path(platform::win::Widen(rdp[0])));
  EXPECT_NE(rdpFile.find("127.0.0.1:3390"), std::string::npos) << rdpFile;

  EXPECT_TRUE(warnings.empty());
}

// Copies of the recorder planted where Windows' and cmd's own searches look
// first; removed at the end (a copy that did run may hold its file open for
// a moment).
class Planted {
 public:
  void add(const fs::path& file) {
    files_.push_back(file);
    fs::copy_file(fs::path(platform::win::Widen(Recorder())), file, fs::copy_options::overwrite_existing);
  }
  // The planted copies that ran, by their paths, with the command lines
  // they got.
  std::string ran() const {
    std::string out;
    for (const auto& f : files_) {
      if (fs::exists(fs::path(f) += L".args")) out += Utf8(f) + " (" + Slurp(fs::path(f) += L".line") + ") ";
    }
    return out;
  }
  ~Planted() {
    std::error_code ec;
    for (const auto& f : files_) {
      for (int i = 0; i < 400 && fs::exists(f) && !fs::remove(f, ec); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      fs::remove(fs::path(f) += L".args", ec);
      fs::remove(fs::path(f) += L".line", ec);
    }
  }

 private:
  std::vector<fs::path> files_;
};

// This process's current folder for one test.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) {
    wchar_t old[MAX_PATH + 1] = {};
    old_.assign(old, ::GetCurrentDirectoryW(MAX_PATH + 1, old));
    ok_ = ::SetCurrentDirectoryW(dir.c_str()) != 0;
  }
  ~InFolder() { ::SetCurrentDirectoryW(old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::wstring old_;
  bool ok_ = false;
};

// The SSH console from a folder holding a cmd.exe and an ssh.exe (and one
// of each beside this program): ssh is looked up in the absolute folders
// of PATH only, past an empty entry, "." and a relative one; the console's
// command line names the system's cmd and that ssh by their full paths; and
// the system's cmd, reading the words after /k (read as after /c), runs
// that ssh from a folder with spaces and parentheses in its name, with its
// arguments, while the planted copies never run. The new console itself
// (start) is left out: Wine's start quotes the words after the program
// anew, where Windows' passes them on as they are, and its new console
// window does not always come up without a display.
TEST(WindowsLaunchers, TheSshConsoleRunsNoCmdOrSshFromTheCurrentFolder) {
  TempFolder root("sshconsole");
  const fs::path cwd = root.path() / L"planted", spaced = root.path() / L"Open SSH (x86)";
  for (const fs::path& d : {cwd, cwd / L"rel", spaced}) fs::create_directories(d);
  Planted planted;
  const fs::path here = fs::path(platform::win::Widen(Recorder())).parent_path();
  for (const fs::path& dir : {cwd, cwd / L"rel", here}) {
    for (const wchar_t* name : {L"cmd.exe", L"ssh.exe"}) planted.add(dir / name);
  }
  planted.add(cwd / L"ssh.com");
  Planted real;
  real.add(spaced / L"ssh.exe");
  InFolder in(cwd);
  ASSERT_TRUE(in.ok());

  wchar_t sys[MAX_PATH + 1] = {};
  const fs::path system(std::wstring(sys, ::GetSystemDirectoryW(sys, MAX_PATH + 1)));
  ASSERT_FALSE(fs::exists(system / L"OpenSSH" / L"ssh.exe")) << "this test wants a system without its own OpenSSH";
  const std::string cmd = Utf8(system / L"cmd.exe"), ssh = Utf8(spaced / L"ssh.exe");
  EXPECT_EQ(platform::systemProgram("cmd"), cmd);
  {
    ScopedEnv path("PATH", ";.;rel");
    EXPECT_EQ(platform::findProgram("ssh"), "");
    EXPECT_EQ(platform::findSsh(), "");
  }
  ScopedEnv path("PATH", ";.;rel;" + Utf8(spaced) + ";" + platform::GetEnv("PATH"));
  EXPECT_EQ(platform::findProgram("ssh"), ssh);
  EXPECT_EQ(platform::findSsh(), ssh);

  launch::LaunchEnv env = launch::osLaunchEnv();
  std::vector<std::string> lines, warnings;
  env.runCommandLine = [&](const std::string& line) {
    lines.push_back(line);
    return base::Error();
  };
  env.warning = [&](const std::string&, const std::string& text) { warnings.push_back(text); };
  const std::string pub(64, 'a');
  launch::launchSSH(env, {2222, "build box", "ops", pub});
  const std::string sshWords = "\"" + ssh + "\" -o HostKeyAlias=tindrell-aaaaaaaaaaaa -p 2222 ops@127.0.0.1";
  ASSERT_EQ(lines, std::vector<std::string>{"start \"\" \"" + cmd + "\" /k \"" + sshWords + "\""});
  EXPECT_TRUE(warnings.empty());

  ASSERT_FALSE(platform::runCommandLine(lines[0].substr(lines[0].find(" /k ") + 4)));
  EXPECT_EQ(Recorded(fs::path(spaced / L"ssh.exe") += L".args"),
            (std::vector<std::string>{"-o", "HostKeyAlias=tindrell-aaaaaaaaaaaa", "-p", "2222", "ops@127.0.0.1"}));
  EXPECT_EQ(planted.ran(), "");
}

// Log lines carry the local time with the zone's offset as the system
// states it (the test script runs this under a zone with a half-hour
// offset, so a lost offset or a lost half hour shows).
TEST(WindowsLog, TimesCarryTheSystemsZoneOffset) {
  TIME_ZONE_INFORMATION tzi{};
  const DWORD which = ::GetTimeZoneInformation(&tzi);
  long bias = tzi.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += tzi.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += tzi.StandardBias;
  const long offset = -bias * 60;

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(base::LocalTimeOf(std::chrono::system_clock::to_time_t(now)).offsetSeconds, offset);
  const std::string line = base::FormatRecord(now, base::Level::Warn, "hello", {});
  std::string zone = "Z";
  if (offset != 0) {
    char buf[16];
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    zone = buf;
  }
  EXPECT_TRUE(std::regex_search(line, std::regex("^time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}" +
                                                 std::regex_replace(zone, std::regex("\\+"), "\\+") +
                                                 " level=WARN msg=hello\n$")))
      << line;
  if (const char* want = std::getenv("TINDRELL_EXPECT_ZONE")) {
    EXPECT_EQ(zone, want);
  }
}

TEST(WindowsLog, TheFileLoggerAppendsUnderAProfilePath) {
  TempFolder dir("log");
  const fs::path file = dir.path() / fs::path(platform::win::Widen("Ünïcode folder")) / "client.log";
  for (int i = 0; i < 2; ++i) {
    auto [logger, close] = base::NewFileLogger(Utf8(file), false);
    logger->Warn("line", {{"n", std::to_string(i)}});
    close();
  }
  const std::string text = Slurp(file);
  EXPECT_NE(text.find("msg=line n=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=line n=1\n"), std::string::npos) << text;
}

// The installer on the OS it was written for: the program's file is in use
// while it runs, so it is renamed aside (Windows refuses to replace it) and
// the new file takes its name; the old one goes at the next sweep.
TEST(WindowsSelfUpdate, ARunningProgramIsReplacedAndItsOldFileSweptLater) {
  TempFolder dir("update");
  const fs::path folder = dir.path() / fs::path(platform::win::Widen("Prögram Fïles"));
  fs::create_directories(folder);
  const fs::path exe = folder / L"tindrell.exe";
  fs::copy_file(fs::path(platform::win::Widen(Recorder())), exe);
  std::wstring cmd = L"\"" + exe.wstring() + L"\" --run-for 30000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
  auto asides = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().wstring().rfind(L"tindrell.exe.old-", 0) == 0) ++n;
    }
    return n;
  };

  const std::string fresh = "MZ the new program";
  base::Error e = selfupdate::swap(Utf8(exe), fresh);
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Slurp(exe), fresh);
  EXPECT_EQ(asides(), 1);
  selfupdate::sweepOldBinaries(Utf8(exe));
  EXPECT_EQ(asides(), 0);
  EXPECT_EQ(Slurp(exe), fresh);

  auto own = selfupdate::ownExecutable();
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(fs::path(platform::win::Widen(*own)).filename(), L"windows_tests.exe");
}
