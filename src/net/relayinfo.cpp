/*
 * Turns one HttpDo call into either the reply's body, unparsed, or an error.
 */
#include "net/relayinfo.hpp"

#include "net/http.hpp"

namespace tindrell::net {

base::Result<std::string> FetchRelayInfo(const base::Context& ctx, const std::string& httpURL) {
  HttpRequest req;
  req.url = httpURL;
  req.headers = {{"Accept", "application/nostr+json"}};
  req.timeout = std::chrono::seconds(5);
  req.maxBody = 64 * 1024;
  auto res = HttpDo(ctx, req);
  if (!res.ok()) return res.error();
  // maxRedirects is left at 0, so a 301 comes back as a reply and fails here.
  if (res->status != 200) return base::Error::New("relay information: HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

}  // namespace tindrell::net
