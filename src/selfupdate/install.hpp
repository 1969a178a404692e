// The installer: the release's SHA256SUMS first, the asset checked against
// it in memory, and only then the swap of the program's own file, with the
// old file kept aside and put back when the new one cannot take its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tindrell::selfupdate {

// Assets of up to this size are accepted.
inline constexpr std::size_t kMaxAssetBytes = 268435456;
// Redirects one download follows (the release host sends each file on to
// its download host).
inline constexpr int kMaxDownloadRedirects = 5;

// This build's asset: "tindrell-client-gui-<os>-<arch>" (".exe" on Windows).
std::string assetName();

// The release signing key built in (TINDRELL_RELEASE_KEY at configure time:
// 64 hex digits of a BIP-340 x-only public key), empty when there is none.
// With a key, SHA256SUMS must come with SHA256SUMS.sig: the hex BIP-340
// signature of SHA-256(SHA256SUMS) by that key. SHA256SUMS from the same host
// as the program proves integrity only; the signature proves origin.
std::string builtInReleaseKey();
// "SHA256SUMS.sig" for `sums` signed by the secret key `sk` (hex): the text
// a release carries beside SHA256SUMS.
base::Result<std::string> signSums(std::string_view sums, std::string_view skHex);
// The public key (hex) a build must carry to accept what `skHex` signs.
base::Result<std::string> releaseKeyFor(std::string_view skHex);

struct Options {
  std::string repository;            // default: ReleaseSettings::FromEnvironment()
  std::string currentVersion;        // carried for the caller
  std::string asset;                 // required
  std::string exePath;               // default: the running program, links resolved
  std::string downloadBase;          // default: ReleaseSettings::FromEnvironment()
  std::chrono::milliseconds timeout{0};  // per download; default 10 minutes
  std::optional<std::string> releaseKey;  // default: builtInReleaseKey(); "" accepts unsigned releases
  std::shared_ptr<base::Logger> logger;  // default: the standard logger

  base::Error Install(const base::Context& ctx, const std::string& tag) const;
  // One file of the release `tag`, whole, at most kMaxAssetBytes, through
  // at most kMaxDownloadRedirects redirects.
  base::Result<std::string> download(const base::Context& ctx, const std::string& tag, const std::string& name) const;
};

// Writes `data` to a new file beside `exe`, flushed, with exe's permissions,
// and replaces exe with it.
base::Error swap(const std::string& exe, std::string_view data);

// Puts the file at `newPath` in exe's place; the old program stays beside it
// under exe + ".old-" + a time stamp until the next sweep.
base::Error replace(const std::string& exe, const std::string& newPath);

// Removes exe + ".old" and every file named exe + ".old-" + anything.
void sweepOldBinaries(const std::string& exe);

// The running program's own file, symbolic links resolved.
base::Result<std::string> ownExecutable();

// Starts the program's own file again with no arguments, in its directory,
// without waiting for it.
base::Error relaunch();
// The same for the program at `exe`.
base::Error relaunchFrom(const std::string& exe);

namespace detail {
// Per OS: the running file moves to `aside` while `exe` still names a whole
// program wherever the OS allows it (a second link on POSIX), and the new
// file takes exe's name.
base::Error moveAside(const std::string& exe, const std::string& aside);
base::Error putInPlace(const std::string& newPath, const std::string& exe);

// Called by swap and replace after each step that changes a file, with the
// step's name; tests stop the installer there. Null in the product.
extern void (*stepHook)(const char* step);
}  // namespace detail

}  // namespace tindrell::selfupdate
