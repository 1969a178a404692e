// A small HTTPS client for the few plain requests the program makes (relay
// credential providers, the release host): one request, one bounded reply,
// redirects only where the caller asks for them.
//
// Built on libcurl. Certificates and host names are always verified; only
// http and https are spoken; a reply larger than the caller's bound is
// refused while it arrives, so a hostile server cannot exhaust memory. The
// call blocks its caller and may run on any thread; it ends early when the
// context ends.
//
// A GET with maxRedirects above zero follows that many redirects (301, 302,
// 303, 307, 308) and fails on one more. Each hop goes to https, or to plain
// http only when the request began as http on a loopback address and the
// hop stays on one (a test server); any other scheme is refused. The time
// limit covers every hop and the reply bound applies to each; a hop to
// another host does not carry the basic credentials or the Authorization
// and Cookie headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tindrell::net {

// The size no caller may raise the reply bound above.
inline constexpr std::size_t kHttpMaxBodyCap = 1 << 20;
// The same for a file download (a program update), kept in memory whole
// until it is checked.
inline constexpr std::size_t kHttpMaxDownloadCap = std::size_t{256} << 20;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Basic authentication when basicUser is non-empty.
  std::string basicUser;
  std::string basicPassword;
  // The whole exchange, connections and redirects included.
  std::chrono::milliseconds timeout{5000};
  // Replies longer than this fail (capped at kHttpMaxBodyCap, or at
  // kHttpMaxDownloadCap for a download).
  std::size_t maxBody = 256 * 1024;
  bool download = false;
  // Redirects a GET follows; 0 returns a redirect as the response.
  int maxRedirects = 0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Sentinel carried by the error of a reply above maxBody.
extern const base::Error kHttpBodyTooLarge;  // "http: reply too large"

// Performs the request. Any HTTP status is a response; a failure to connect,
// a time-out, a TLS failure, a cancelled context or an oversized reply is an
// error. Error texts never contain the request's headers or credentials.
base::Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req);

// Why a redirect from a request for `original` to `to` is not followed;
// empty when it is.
base::Error CheckRedirect(const std::string& original, const std::string& to);

}  // namespace tindrell::net
