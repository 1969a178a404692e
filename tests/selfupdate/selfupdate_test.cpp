// The installer against a local release host (tests/selfupdate/releases.mjs),
// on copies of a program in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/sums.hpp"
#include "selfupdate/version.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace tindrell::selfupdate {
namespace {

namespace fs = std::filesystem;
using base::Error;
using testsupport::TempDir;

// Reads in binary so comparisons see the exact bytes. A file that cannot be opened reads as an
// empty string rather than throwing, so a missing program shows up as a mismatch in the test that
// looks at it.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream is flushed and closed when the function returns, so the
// file can be started or read by another process right after the call. Write errors are not
// reported.
void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sorted because a directory iterator gives names in no fixed order, and the tests index into the
// result or compare it with a fixed list.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Version, IsNewerFollowsNumbersThenSuffixes) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  // A missing number counts as zero, so 1.2 equals 1.2.0 and is older than 1.2.1. Numbers compare
  // by value, which puts 10.0.0 above 2.0.0. With equal numbers, a version with a suffix is older
  // than one without, "+build5" included. Whatever does not parse on either side gives false:
  // "dev", "latest", "1..2" and a number too large for 64 bits. A fourth number gives false in
  // both directions.
  const Case cases[] = {
      {"0.6.33", "v0.6.34", true},   {"0.6.33", "0.6.33", false},    {"1.0.0-rc1", "1.0.0", true},
      {"1.0.0", "1.0.0-rc1", false}, {"1.0.0-rc1", "1.0.0-rc2", true}, {"1.0.0-rc2", "1.0.0-rc1", false},
      {"1.2", "1.2.0", false},       {"1.2", "1.2.1", true},          {"dev", "9.9.9", false},
      {"0.6.33", "latest", false},   {"1.2.3.9", "1.2.3", false},     {"1.2.3", "1.2.3.9", false},
      {" v2.0.0 ", "v10.0.0", true}, {"1..2", "2.0.0", false},        {"1.0.0+build5", "1.0.0", true},
      {"1.99999999999999999999999", "2.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;

  auto v = splitVersion("v1.2.3-beta.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(v->suffix, "beta.1");
  // A version needs at least one number: neither a bare "v" nor a suffix alone parses.
  EXPECT_FALSE(splitVersion("v"));
  EXPECT_FALSE(splitVersion("-rc1"));
  EXPECT_EQ(displayVersion(""), "dev");
  EXPECT_EQ(displayVersion("0.6.33"), "0.6.33");
}

TEST(Sums, OnlyWellFormedLinesCountAndTheLastWins) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string text = "# comment " + a + "  x\n\n" +                 // comment
                           "  " + a + "  prog\n" +                        // trimmed
                           std::string(63, 'c') + "  short\n" +           // 63 digits
                           a + " two words\n" +                           // three fields
                           std::string(63, 'c') + "g  nothex\n" +         // not hex
                           std::string(64, 'B') + " *prog\r\n" +          // "*" and upper case: replaces
                           a + "  *\n" +                                  // empty name
                           b + "  other";                                  // no final line feed
  const auto got = ParseSums(text);
  // "prog" is first given a by the trimmed line. The later line of 64 "B" then replaces it, stored
  // in lower case, with the star before the name and the carriage return after it dropped.
  const std::map<std::string, std::string> want = {{"prog", b}, {"other", b}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseSums("").empty());
}

// Each test gets a new fixture, and so its own folder, host process and installed program. Members
// are destroyed in reverse order, so host_ goes before dir_, which holds the asset file the host
// was started with.
class ReleaseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    asset_ = "#!/bin/sh\necho new version 9.9.9\n";
    writeAll(dir_.path() / "asset", asset_);
    ASSERT_TRUE(host_.Start({"node", testsupport::SourceDir().string() + "/tests/selfupdate/releases.mjs", kAsset,
                             (dir_.path() / "asset").string(), kSigningKey}));
    // The host prints its port once it listens. Waiting for that line both yields the port and
    // keeps the first request from arriving too early.
    auto port = host_.WaitFor("^listening ([0-9]+)$", std::chrono::seconds(20));
    ASSERT_TRUE(port) << host_.Output();
    base_ = "http://127.0.0.1:" + *port;
    fs::create_directories(dir_.path() / "app");
    exe_ = dir_.path() / "app" / "tindrell";
    writeAll(exe_, old_);
    // A file newly made by a stream has no execute bits, so 0750 lets a test tell a preserved mode
    // from a default one.
    fs::permissions(exe_, fs::perms(0750));
  }

  // The mode becomes the repository name in the download address, which is how a test picks the
  // host's behaviour. The release key stays at its default, and with that "good" installs although
  // its host has no signature file.
  Options opts(const std::string& mode) const {
    Options o;
    o.repository = "test/" + mode;
    o.downloadBase = base_ + "/dl";
    o.asset = kAsset;
    o.exePath = exe_.string();
    o.timeout = std::chrono::seconds(20);
    return o;
  }

  static constexpr const char* kAsset = "tindrell-client-gui-linux-amd64";
  // A test release key: the secret 01..01 and its x-only public key.
  static constexpr const char* kSigningKey = "0101010101010101010101010101010101010101010101010101010101010101";
  static constexpr const char* kReleaseKey = "1b84c5567b126440995d3ed5aaba0565d71e1834604819ff9c17f5e9d5dd078f";
  TempDir dir_;
  testsupport::ChildProcess host_;
  std::string base_;
  std::string asset_;
  const std::string old_ = "#!/bin/sh\necho old version\n";
  fs::path exe_;
};

TEST_F(ReleaseHost, LatestTagAndItsFailures) {
  // Also used to build the expected texts, since these errors start with the full address that was
  // asked.
  const auto url = [&](const std::string& mode) { return base_ + "/api/repos/test/" + mode + "/releases/latest"; };
  auto tag = latestReleaseTagFrom(base::Context::Background(), url("good"));
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(*tag, "v9.9.9");

  struct Case {
    std::string mode;
    std::string text;
  };
  const Case cases[] = {
      {"http404", url("http404") + " returned HTTP 404"},
      {"http500", url("http500") + " returned HTTP 500"},
      {"notag", url("notag") + " named no release"},
      {"badtag", url("badtag") + " named a release tag with characters a version does not have"},
  };
  for (const auto& c : cases) {
    auto r = latestReleaseTagFrom(base::Context::Background(), url(c.mode));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // Only the start is compared here, as the rest of the text gives the detail of the failure.
  auto bad = latestReleaseTagFrom(base::Context::Background(), url("notjson"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("cannot read the release list: ", 0), 0u) << bad.error().Text();
  // No server is expected on port 1, so the connection itself fails; the error must still name the
  // address.
  auto down = latestReleaseTagFrom(base::Context::Background(), "http://127.0.0.1:1/api/repos/x/y/releases/latest");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("127.0.0.1:1"), std::string::npos) << down.error().Text();
}

TEST_F(ReleaseHost, InstallReplacesTheProgramKeepingItsModeAndTheOldFileAside) {
  // An Error is true when something failed, so ASSERT_FALSE here means the install succeeded.
  ASSERT_FALSE(opts("good").Install(base::Context::Background(), "v9.9.9"));
  EXPECT_EQ(readAll(exe_), asset_);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::mask, fs::perms(0750));
  const auto names = namesIn(exe_.parent_path());
  ASSERT_EQ(names.size(), 2u) << "no temporary file may remain";
  EXPECT_EQ(names[0], "tindrell");
  EXPECT_EQ(names[1].rfind("tindrell.old-", 0), 0u);
  EXPECT_EQ(readAll(exe_.parent_path() / names[1]), old_);

  // The next install sweeps the leftover.
  writeAll(exe_.string() + ".old", "x");
  // Shares the start ".old" with the leftovers but is not one of them, so it must survive the
  // sweep.
  writeAll(exe_.string() + ".older", "kept");
  ASSERT_FALSE(opts("good").Install(base::Context::Background(), "v9.9.9"));
  const auto after = namesIn(exe_.parent_path());
  // Before this install the folder held four names: the program, the first install's ".old-" copy,
  // ".old" and ".older". The two leftovers go and one new copy comes, which leaves three.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].rfind("tindrell.old-", 0), 0u);
  // A different name shows that the copy is the second install's own and that the first one was
  // swept.
  EXPECT_NE(after[1], names[1]);
  EXPECT_EQ(after[2], "tindrell.older");
}

TEST_F(ReleaseHost, EveryRefusalLeavesTheProgramByteIdentical) {
  const std::string sizeText = std::string("selfupdate: ") + kAsset + " is larger than 268435456 bytes";
  struct Case {
    std::string mode;
    std::string tag;
    std::string text;  // empty: only that it failed
  };
  const Case cases[] = {
      {"wrongdigest", "v9.9.9", std::string("selfupdate: checksum mismatch for ") + kAsset + " at v9.9.9"},
      {"unlisted", "v9.9.9", std::string("selfupdate: ") + kAsset + " is not listed in SHA256SUMS for v9.9.9"},
      {"nosums", "v9.9.9", "selfupdate: cannot fetch SHA256SUMS: selfupdate: SHA256SUMS: HTTP 404"},
      {"oversize", "v9.9.9", sizeText},
      {"cut", "v9.9.9", ""},
      {"good", "v1/../../x", "selfupdate: \"v1/../../x\" is not a release tag"},
  };
  // The program is not written again between rows. Each row's checks therefore also establish the
  // starting state of the next.
  for (const auto& c : cases) {
    Error e = opts(c.mode).Install(base::Context::Background(), c.tag);
    ASSERT_TRUE(e) << c.mode;
    if (!c.text.empty()) { EXPECT_EQ(e.Text(), c.text) << c.mode; }
    EXPECT_EQ(readAll(exe_), old_) << c.mode;
    // One name in the folder means neither a temporary file nor a copy set aside was left behind.
    EXPECT_EQ(namesIn(exe_.parent_path()), std::vector<std::string>{"tindrell"}) << c.mode;
  }
  // A folder that cannot take a new file (procfs refuses even root): said
  // before anything is downloaded.
  Options readOnly = opts("good");
  readOnly.exePath = "/proc/self/tindrell";
  const std::string ro = readOnly.Install(base::Context::Background(), "v9.9.9").Text();
  EXPECT_EQ(ro.rfind("selfupdate: the program's folder /proc/self cannot be written by this user, so the update "
                     "cannot be installed there (",
                     0),
            0u)
      << ro;

  Options none = opts("good");
  none.asset.clear();
  EXPECT_EQ(none.Install(base::Context::Background(), "v9.9.9").Text(), "selfupdate: no asset name for this build");
}

TEST_F(ReleaseHost, ABuildWithAReleaseKeyInstallsOnlyWhatThatKeySigned) {
  struct Case {
    std::string mode;
    std::string text;  // empty: installs
  };
  const std::string refused = "selfupdate: SHA256SUMS of v9.9.9 is not signed by this build's release key; the update is refused";
  // "signed" has to stay last: it replaces the program, while the rows before it expect the old
  // bytes.
  const Case cases[] = {
      {"good", "selfupdate: cannot fetch SHA256SUMS.sig (this build installs signed releases only): selfupdate: "
               "SHA256SUMS.sig: HTTP 404"},
      {"othersig", refused},
      {"badsig", refused},
      {"signed", ""},
  };
  for (const auto& c : cases) {
    Options o = opts(c.mode);
    o.releaseKey = kReleaseKey;
    Error e = o.Install(base::Context::Background(), "v9.9.9");
    if (c.text.empty()) {
      EXPECT_FALSE(e) << c.mode << ": " << e.Text();
      EXPECT_EQ(readAll(exe_), asset_);
    } else {
      EXPECT_EQ(e.Text(), c.text) << c.mode;
      EXPECT_EQ(readAll(exe_), old_) << c.mode;
    }
  }
  // Our own signer makes what the independent verifier above accepted.
  auto sig = signSums("abc\n", kSigningKey);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 129u);
  EXPECT_FALSE(signSums("abc", "00"));
}

TEST_F(ReleaseHost, AnAssetOfExactlyTheLimitIsAccepted) {
  // Calls the download step alone, so nothing is installed. Together with the "oversize" refusal
  // it makes the limit inclusive.
  auto data = opts("exact").download(base::Context::Background(), "v9.9.9", kAsset);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->size(), kMaxAssetBytes);
}

TEST_F(ReleaseHost, ASlowDownloadEndsWithItsContext) {
  // Far below the 20 seconds set in opts, so the context runs out first.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  Error e = opts("slow").Install(ctx, "v9.9.9");
  cancel();
  ASSERT_TRUE(e);
  EXPECT_EQ(readAll(exe_), old_);
  EXPECT_EQ(namesIn(exe_.parent_path()), std::vector<std::string>{"tindrell"});
}

// The two error texts tell the steps apart: setting the old program aside, then putting the new
// one in place. A failure in either must leave the existing file with its content.
TEST(Replace, AFailedMoveIntoPlaceLeavesTheOldProgramUnderItsName) {
  TempDir dir;
  const fs::path exe = dir.path() / "prog";
  writeAll(exe, "old");
  // The new file does not exist, so putting it in place fails.
  Error e = replace(exe.string(), (dir.path() / "missing").string());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("selfupdate: cannot install the update: ", 0), 0u) << e.Text();
  EXPECT_EQ(readAll(exe), "old");

  // Moving aside fails when the program is not there at all.
  Error gone = replace((dir.path() / "absent").string(), exe.string());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Text().rfind("selfupdate: cannot move the running binary aside: ", 0), 0u) << gone.Text();
  EXPECT_EQ(readAll(exe), "old");
}

// The installer killed after each of its steps: the program's name always
// holds one whole program, the old or the new, and it still runs.
const char* killAt = nullptr;
// SIGKILL cannot be caught, so no destructor or cleanup runs after the step. killAt must be set
// before the hook is installed, because the comparison needs a real string.
void killHere(const char* step) {
  if (std::string(step) == killAt) ::kill(::getpid(), SIGKILL);
}

TEST(Swap, AKillAtAnyStepLeavesAWholeProgramThatRuns) {
  const std::string oldProg = "#!/bin/sh\necho old\n";
  // The padding is one long shell comment of 1 MiB, so the program still runs while a partly
  // written file is clearly different from a whole one.
  const std::string newProg = "#!/bin/sh\necho new\n" + std::string(1 << 20, '#') + "\n";
  struct Case {
    const char* step;
    const char* runs;
  };
  // The old program still runs after "moved aside", so that step must not leave the name empty.
  // Only "in place" changes what the name holds.
  const Case cases[] = {{"created", "old"}, {"half written", "old"}, {"synced", "old"},
                        {"closed", "old"},  {"moved aside", "old"},  {"in place", "new"}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path exe = dir.path() / "prog";
    writeAll(exe, oldProg);
    fs::permissions(exe, fs::perms(0755));
    // The child works on its own copy of memory, so the hook and killAt set there do not affect
    // the parent or later rows.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      killAt = c.step;
      detail::stepHook = &killHere;
      (void)selfupdate::swap(exe.string(), newProg);
      ::_exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the named step never comes, the child exits with 3 instead, which Linux reports here as
    // status 768.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step << ": status " << status;
    const std::string now = readAll(exe);
    EXPECT_EQ(now, std::string(c.runs) == "old" ? oldProg : newProg) << c.step;
    // Equal bytes are not enough: starting the file also shows that it kept its execute
    // permission.
    testsupport::ChildProcess run;
    ASSERT_TRUE(run.Start({exe.string()}));
    EXPECT_TRUE(run.WaitFor(std::string("^") + c.runs + "$", std::chrono::seconds(10))) << c.step << run.Output();
  }
}

TEST(Sweep, RemovesOnlyTheOldCopiesOfThisProgram) {
  TempDir dir;
  const fs::path exe = dir.path() / "prog";
  for (const char* n : {"prog", "prog.old", "prog.old-", "prog.old-1abc", "prog.older", "other.old-1", "prog.old-dir"}) {
    if (std::string(n) == "prog.old-dir") {
      // The name matches the pattern of an old copy, but a folder must stay. It is empty, so a
      // plain remove would succeed in deleting it.
      fs::create_directory(dir.path() / n);
    } else {
      writeAll(dir.path() / n, n);
    }
  }
  sweepOldBinaries(exe.string());
  // Of the seven names, "prog.old", "prog.old-" and "prog.old-1abc" are gone; nothing is needed
  // after the dash.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"other.old-1", "prog", "prog.old-dir", "prog.older"}));
}

TEST(Relaunch, StartsTheProgramWithNoArgumentsInItsOwnFolder) {
  TempDir dir;
  const fs::path prog = dir.path() / "prog";
  // Records its arguments and working folder, then exits.
  writeAll(prog, "#!/bin/sh\necho \"$# $(pwd)\" > \"$(dirname \"$0\")/ran.tmp\"\nmv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(prog, fs::perms(0755));
  ASSERT_FALSE(relaunchFrom(prog.string()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The relaunch does not wait for the program to finish, hence the polling. After ten seconds the
  // loop gives up, and the comparison below fails on an empty string.
  while (!fs::exists(dir.path() / "ran") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The 0 is the argument count. The folder is resolved first because the shell may print a path
  // without symbolic links.
  EXPECT_EQ(readAll(dir.path() / "ran"), "0 " + fs::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(relaunchFrom((dir.path() / "missing").string()));
}

TEST(Relaunch, TheOwnExecutableIsThisTestProgram) {
  auto own = ownExecutable();
  ASSERT_TRUE(own) << own.error().Text();
  // This is the test binary's file name, so renaming the build target means changing it here too.
  EXPECT_EQ(fs::path(*own).filename(), "selfupdate_tests");
  EXPECT_TRUE(fs::path(*own).is_absolute());
}

}  // namespace
}  // namespace tindrell::selfupdate
