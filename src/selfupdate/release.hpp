// Where releases come from, and the newest release's tag.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tindrell::selfupdate {

// The release host's addresses. The defaults name the product's public
// repository; TINDRELL_RELEASE_API, TINDRELL_RELEASE_DOWNLOAD and
// TINDRELL_RELEASE_REPO replace them (a test server, a mirror).
struct ReleaseSettings {
  std::string apiBase;       // "https://api.github.com"
  std::string downloadBase;  // "https://github.com"
  std::string repository;    // owner/name

  static ReleaseSettings FromEnvironment();

  // The releases API resource of the newest release.
  std::string latestReleaseURL() const;
  // The page a person opens to download by hand.
  std::string releasePageURL() const;
};

// The tag of the newest release at `url` (a GitHub-style latest-release
// document). Errors name the address; a tag this program could not put in a
// download address is refused.
base::Result<std::string> latestReleaseTagFrom(const base::Context& ctx, const std::string& url);

}  // namespace tindrell::selfupdate
