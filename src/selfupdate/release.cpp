/*
 * Finds the tag of the newest release by reading a JSON document from the release host.
 * FromEnvironment fills the settings from environment variables or defaults, and the URL methods
 * join them into addresses. latestReleaseTagFrom does not read the settings itself; it takes the
 * address as an argument and returns a tag only after usableTag accepts it.
 */
#include "selfupdate/release.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "net/http.hpp"
#include "selfupdate/version.hpp"

namespace tindrell::selfupdate {

using base::Error;
namespace json = boost::json;

namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr && *v != '\0' ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

ReleaseSettings ReleaseSettings::FromEnvironment() {
  ReleaseSettings s;
  s.apiBase = fromEnv("TINDRELL_RELEASE_API", "https://api.github.com");
  s.downloadBase = fromEnv("TINDRELL_RELEASE_DOWNLOAD", "https://github.com");
  s.repository = fromEnv("TINDRELL_RELEASE_REPO", "tindrell/tindrell-client");
  return s;
}

std::string ReleaseSettings::latestReleaseURL() const { return apiBase + "/repos/" + repository + "/releases/latest"; }

std::string ReleaseSettings::releasePageURL() const { return downloadBase + "/" + repository + "/releases/latest"; }

base::Result<std::string> latestReleaseTagFrom(const base::Context& ctx, const std::string& url) {
  // The context ends the whole call after 20 seconds, later than the request's own 15, and also
  // follows the caller's `ctx`.
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  net::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "tindrell-client"}};
  req.timeout = std::chrono::seconds(15);
  req.maxBody = net::kHttpMaxBodyCap;
  auto resp = net::HttpDo(rctx, req);
  // Called before the result is examined, so that every return below comes after it.
  cancel();
  if (!resp) return Error::Wrap(url, resp.error());
  if (resp->status != 200) return Error::New(url + " returned HTTP " + std::to_string(resp->status));
  json::error_code ec;
  const json::value doc = json::parse(resp->body, ec);
  if (ec) return Error::New("cannot read the release list: " + ec.message());
  if (!doc.is_object()) return Error::New("cannot read the release list: not a JSON object");
  std::string tag;
  // A missing tag_name leaves `tag` empty and is reported below as no release, the same as an
  // empty one; a value of another type is an error of its own.
  if (const auto* t = doc.as_object().if_contains("tag_name")) {
    if (!t->is_string()) return Error::New("cannot read the release list: tag_name is not a string");
    tag = std::string(t->as_string());
  }
  if (tag.empty()) return Error::New(url + " named no release");
  if (!usableTag(tag)) return Error::New(url + " named a release tag with characters a version does not have");
  return tag;
}

}  // namespace tindrell::selfupdate
