// A small HTTPS client for the few plain requests the program makes (relay
// credential providers): one request, one bounded reply, no redirects.
//
// Built on libcurl. Certificates and host names are always verified; only
// http and https are spoken; a reply larger than the caller's bound is
// refused while it arrives, so a hostile server cannot exhaust memory. The
// call blocks its caller and may run on any thread; it ends early when the
// context ends.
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
  // The whole exchange, connection included.
  std::chrono::milliseconds timeout{5000};
  // Replies longer than this fail (capped at kHttpMaxBodyCap, or at
  // kHttpMaxDownloadCap for a download).
  std::size_t maxBody = 256 * 1024;
  bool download = false;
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

}  // namespace tindrell::net
