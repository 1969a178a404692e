// Self-update from a terminal, for machines without a desktop: whether a
// newer release exists, and on request its installation over the desktop
// program (the release's one asset).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/hex.hpp"
#include "base/utf8path.hpp"
#include "cli/cli.hpp"
#include "platform/fs.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/version.hpp"
#include "base/version.hpp"

namespace tindrell::cli {

namespace {

// The desktop program installed beside this one.
base::Result<std::string> desktopProgram() {
  // Only builds a path from the folder of the running executable: /opt/t/tindrell-cli gives
  // /opt/t/tindrell. Whether a program is there is for Update to check.
  auto own = selfupdate::ownExecutable();
  if (!own) return own.error();
#if defined(_WIN32)
  const char* name = "tindrell.exe";
#else
  const char* name = "tindrell";
#endif
  return base::PathToUtf8(base::PathFromUtf8(*own).parent_path() / name);
}

}  // namespace

int Update(const Options& o) {
  using namespace std::chrono_literals;
  const auto settings = selfupdate::ReleaseSettings::FromEnvironment();
  const std::string current = base::BuildVersion();
  const std::string shown = selfupdate::displayVersion(current);

  InterruptWatch watch("stopping the update...");
  auto [ctx, cancel] = base::WithTimeout(watch.ctx(), o.timeout.value_or(20s));
  auto tag = selfupdate::latestReleaseTagFrom(ctx, settings.latestReleaseURL());
  cancel();
  if (!tag) return Fail(base::Error::Wrap("could not check for updates", tag.error()));
  if (!selfupdate::isNewer(current, *tag)) {
    std::printf("Tindrell is up to date (%s).\n", Printable(shown).c_str());
    return kExitOK;
  }
  std::printf("Version %s is available (you have %s).\n", Printable(*tag).c_str(), Printable(shown).c_str());
  if (o.check) return kExitOK;

  selfupdate::Options u;
  u.currentVersion = current;
  u.asset = selfupdate::assetName();
  if (o.exe) {
    u.exePath = *o.exe;
  } else {
    auto exe = desktopProgram();
    if (!exe) return Fail(exe.error());
    u.exePath = *exe;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(base::PathFromUtf8(u.exePath), ec)) {
    return Fail("no program to update at " + u.exePath + "; name it with --exe");
  }
  std::printf("Downloading %s for %s...\n", u.asset.c_str(), u.exePath.c_str());
  std::fflush(stdout);
  auto [ictx, icancel] = base::WithTimeout(watch.ctx(), 15min);
  base::Error e = u.Install(ictx, *tag);
  icancel();
  if (e) return Fail(e);
  std::printf("Tindrell %s is installed at %s.\n", Printable(*tag).c_str(), u.exePath.c_str());
  return kExitOK;
}

int SignRelease(const Options& o) {
  const std::string& path = o.args[0];
  auto sums = platform::ReadFile(path);
  if (!sums) return Fail(sums.error());
  std::string key;
  std::getline(std::cin, key);
  // Both calls need the key, so they come before the wipe; their results are looked at only
  // afterwards, which means a failed signature leaves no key behind in this variable either.
  auto sig = selfupdate::signSums(*sums, key);
  auto pub = selfupdate::releaseKeyFor(key);
  base::SecureZero(key);
  if (!sig) return Fail(sig.error());
  const std::string out = path + ".sig";
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *sig;
  // Closing first flushes what is still buffered, so the check below also catches a disk that
  // fills up on the last write.
  f.close();
  if (!f) return Fail("could not write " + out);
  std::printf("Wrote %s. Builds configured with -DTINDRELL_RELEASE_KEY=%s accept this release.\n", out.c_str(),
              pub ? pub->c_str() : "?");
  return kExitOK;
}

}  // namespace tindrell::cli
