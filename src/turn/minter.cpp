/*
 * Obtains relay credentials for the chosen provider and caches them by settings.
 * TurnCache::Servers looks for a fresh entry and otherwise calls Mint, which passes the work to
 * mint and logs what was left out. Static and coturn credentials are worked out locally; the other
 * providers build one HTTP request, pass it through minting::send, and have the reply parsed and
 * checked by nonEmpty. The map of cached entries is the state that changes between calls, and the
 * cache's lock guards it.
 */
#include "turn/minter.hpp"

#include <boost/url/parse.hpp>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::turn {

using base::Error;
using base::Result;

const Error kIncomplete = Error::Sentinel("fill in every field for this provider first");

namespace {

// Keeps kIncomplete as the cause, so a test with Is() still matches although the text now ends in
// the provider, as in "(twilio)".
Error incomplete(std::string_view provider) {
  return Error::WithCause(kIncomplete.Text() + " (" + std::string(provider) + ")", kIncomplete);
}

Error unusable(std::string_view what) { return Error::New(base::Quote(what) + " is not a usable address"); }

// Everything but RFC 3986's unreserved characters is percent-encoded, so a
// key id or SID cannot step out of its path segment.
std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Each escaped byte gives two hex digits, high half first: '/' is 0x2F and becomes %2F. The loop
  // variable has to be unsigned, as a negative char would index outside the digit table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An absolute http(s) address with a host.
bool usableURL(std::string_view s) {
  auto u = boost::urls::parse_absolute_uri(s);
  if (!u) return false;
  const auto scheme = u->scheme();
  return (scheme == "http" || scheme == "https") && !u->host().empty();
}

std::string stripSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

TurnMinter MinterFromSettings(const state::Settings& settings) {
  TurnMinter m;
  const auto get = [&](std::string_view key) {
    auto it = settings.find(std::string(key));
    return it == settings.end() ? std::string() : Trim(it->second);
  };
  m.cloudflareAPI = get(kCloudflareAPISetting);
  m.twilioAPI = get(kTwilioAPISetting);
  m.endpoint = get(kServiceURLSetting);
  return m;
}

Result<CoturnCreds> CoturnCredentials(std::string_view relayURL, std::string_view secret,
                                      std::chrono::seconds lifetime, base::WallTime now) {
  const std::string url = Trim(relayURL);
  auto addr = ParseRelayAddress(url);
  if (!addr) {
    if (!ClaimsRelayScheme(url)) {
      return Error::New(base::Quote(ShownRelayAddress(url)) + " is not a relay address — it must start with turn: or turns:");
    }
    return Error::New(base::Quote(ShownRelayAddress(url)) + " is not a relay address the connection can use: " +
                      addr.error().Text());
  }
  // A line break pasted along with the secret would change the MAC, and the relay would refuse the
  // credential.
  const std::string key = Trim(secret);
  if (key.empty()) return kIncomplete;
  if (lifetime.count() <= 0) lifetime = kDefaultTTL;
  CoturnCreds c;
  c.urls = {addr->Text()};
  // The relay reads the expiry, in Unix seconds, from the user name itself: at 1700000000 with a
  // lifetime of 3600 the name is "1700003600:tindrell".
  c.username = std::to_string(base::UnixSeconds(now) + lifetime.count()) + ":tindrell";
  // The MAC covers the finished user name, because the relay recomputes it from the name it is
  // sent. Its 20 bytes become 28 Base64 characters.
  const auto mac = crypto::HmacSha1(crypto::ByteView(key), crypto::ByteView(c.username));
  c.credential = base::Base64Encode(mac.data(), mac.size());
  return c;
}

Result<std::vector<TURNServer>> StaticCredentials(const TurnConfig& cfg, RelayNotes* notes) {
  RelayNotes found;
  auto urls = ParseTurnURLs(cfg.StaticURLs, &found);
  // The surplus is counted before the resize, which changes the size it is worked out from. The
  // addresses that come first in the text are kept.
  if (urls.size() > kMaxRelayAddresses) {
    found.overLimit += urls.size() - kMaxRelayAddresses;
    urls.resize(kMaxRelayAddresses);
  }
  // Handed over before the checks below, so the caller gets the counts on failure too; copied, as
  // the error text still needs them.
  if (notes != nullptr) *notes = found;
  if (urls.empty()) {
    std::string text = base::Quote(Trim(cfg.StaticURLs)) + " has no turn:/turns: address in it, so nothing would be relayed";
    if (!found.empty()) text += " (" + found.Text() + ")";
    return Error::New(std::move(text));
  }
  const std::string user = Trim(cfg.StaticUsername);
  const std::string pass = Trim(cfg.Secret);
  if (user.empty() || pass.empty()) return kIncomplete;
  return std::vector<TURNServer>{TURNServer{std::move(urls), user, pass}};
}

Result<std::string> turnAuthHeader(std::string_view url, std::string_view method, const nostr::Identity& id,
                                   base::WallTime now) {
  nostr::Event ev;
  ev.kind = kHTTPAuthKind;
  ev.created_at = base::UnixSeconds(now);
  // The nonce makes two requests to one address within the same second give different events.
  const base::Bytes nonce = crypto::RandomBytes(16);
  ev.tags = {{"u", std::string(url)}, {"method", std::string(method)}, {"nonce", base::HexEncode(nonce)}};
  // The signature covers the time, kind and tags, so they have to be set before this call, and the
  // event is turned into JSON only after it.
  if (Error e = nostr::Sign(ev, id.Secret())) return Error::Wrap("client: could not sign the relay request", e);
  return "Nostr " + base::Base64Encode(ev.ToJSON());
}

namespace {

// What one call to mint works with, held by reference, so it must not outlive that call. The const
// methods can still add to notes, since const does not reach through a reference.
struct minting {
  const TurnMinter& m;
  const base::Context& ctx;
  RelayNotes& notes;

  std::chrono::milliseconds timeout() const {
    return m.timeout.count() > 0 ? m.timeout : std::chrono::milliseconds(kDefaultRequestTimeout);
  }
  std::chrono::seconds ttl() const { return m.ttl.count() > 0 ? m.ttl : std::chrono::seconds(kDefaultTTL); }
  base::WallTime now() const { return m.now ? m.now() : base::SystemNow(); }

  Result<std::string> send(net::HttpRequest req) const {
    req.timeout = timeout();
    req.maxBody = kMaxAnswer;
    auto resp = m.httpClient ? m.httpClient(ctx, req) : net::HttpDo(ctx, req);
    if (!resp) {
      // An oversized reply means the provider was reached, so it gets its own text.
      if (resp.error().Is(net::kHttpBodyTooLarge)) return Error::Wrap("could not read the provider's reply", resp.error());
      return Error::Wrap("could not reach the provider", resp.error());
    }
    // A redirect status that arrives here counts as a refusal too.
    if (resp->status < 200 || resp->status > 299) {
      return Error::New("the provider refused the request (HTTP " + std::to_string(resp->status) +
                        "): " + turnErrorDetail(resp->body));
    }
    return std::move(resp->body);
  }

  // A successful status with no usable relay in the reply becomes an error, and its text adds the
  // counts gathered while parsing.
  Result<std::vector<TURNServer>> nonEmpty(std::vector<TURNServer> servers) const {
    if (servers.empty()) {
      std::string text = "the provider replied but listed no relay to use";
      if (!notes.empty()) text += " (" + notes.Text() + ")";
      return Error::New(std::move(text));
    }
    return servers;
  }

  Result<std::vector<TURNServer>> cloudflare(const TurnConfig& cfg) const {
    const std::string base = stripSlash(m.cloudflareAPI.empty() ? std::string(kDefaultCloudflareAPI) : m.cloudflareAPI);
    net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/turn/keys/" + escapePathSegment(cfg.CloudflareKeyID) + "/credentials/generate-ice-servers";
    if (!usableURL(req.url)) return unusable(cfg.CloudflareKeyID);
    req.body = "{\"ttl\":" + std::to_string(ttl().count()) + "}";
    req.headers = {{"Authorization", "Bearer " + cfg.Secret}, {"Content-Type", "application/json"}};
    auto body = send(std::move(req));
    if (!body) return body.error();
    return nonEmpty(parseICEServers(*body, &notes));
  }

  Result<std::vector<TURNServer>> twilio(const TurnConfig& cfg) const {
    const std::string base = stripSlash(m.twilioAPI.empty() ? std::string(kDefaultTwilioAPI) : m.twilioAPI);
    net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/2010-04-01/Accounts/" + escapePathSegment(cfg.TwilioAccountSID) + "/Tokens.json";
    if (!usableURL(req.url)) return unusable(cfg.TwilioAccountSID);
    // A secret with a colon brings its own user name. The split is at the first colon, so "a:b:c"
    // gives user "a" and password "b:c"; without a colon the account SID is the user name.
    if (auto colon = cfg.Secret.find(':'); colon != std::string::npos) {
      req.basicUser = cfg.Secret.substr(0, colon);
      req.basicPassword = cfg.Secret.substr(colon + 1);
    } else {
      req.basicUser = cfg.TwilioAccountSID;
      req.basicPassword = cfg.Secret;
    }
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto body = send(std::move(req));
    if (!body) return body.error();
    return nonEmpty(parseTwilioICEServers(*body, &notes));
  }

  Result<std::vector<TURNServer>> signedGET(const std::string& url, const nostr::Identity* id) const {
    if (id == nullptr) return Error::New("no account on " + std::string(platform::ThisComputer()) + " yet, so the request cannot be signed");
    if (!usableURL(url)) return unusable(url);
    // The server compares the signed address with the one requested, so both have to come from the
    // same url.
    auto auth = turnAuthHeader(url, "GET", *id, now());
    if (!auth) return auth.error();
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"Authorization", *auth}};
    auto body = send(std::move(req));
    if (!body) return body.error();
    return nonEmpty(parseICEServers(*body, &notes));
  }
};

}  // namespace

Result<std::vector<TURNServer>> TurnMinter::Mint(const base::Context& ctx, const nostr::Identity* id,
                                                 const TurnConfig& cfg, RelayNotes* notes) const {
  RelayNotes found;
  auto got = mint(ctx, id, cfg, found);
  // Has to come before the move below, which may leave found empty.
  found.Log();
  if (notes != nullptr) *notes = std::move(found);
  return got;
}

Result<std::vector<TURNServer>> TurnMinter::mint(const base::Context& ctx, const nostr::Identity* id,
                                                 const TurnConfig& cfg, RelayNotes& notes) const {
  // Comes first so that the branches below can count on their fields being non-empty. An unknown
  // provider is never complete and ends here as well.
  if (!cfg.Complete()) return incomplete(cfg.Provider);
  minting run{*this, ctx, notes};
  if (cfg.Provider == kProviderStatic) return StaticCredentials(cfg, &notes);
  if (cfg.Provider == kProviderCoturn) {
    auto c = CoturnCredentials(cfg.CoturnURL, cfg.Secret, run.ttl(), run.now());
    if (!c) return c.error();
    return std::vector<TURNServer>{TURNServer{std::move(c->urls), std::move(c->username), std::move(c->credential)}};
  }
  if (cfg.Provider == kProviderTwilio) return run.twilio(cfg);
  if (cfg.Provider == kProviderCloudflare) return run.cloudflare(cfg);
  if (cfg.Provider == kProviderCustom) {
    if (!usableURL(cfg.CustomURL)) return unusable(cfg.CustomURL);
    return run.signedGET(cfg.CustomURL, id);
  }
  if (cfg.Provider == kProviderTindrell) {
    return run.signedGET(endpoint.empty() ? std::string(kDefaultServiceURL) : endpoint, id);
  }
  return Error::New("unknown relay provider " + base::Quote(cfg.Provider));
}

std::vector<TURNServer> TurnCache::Servers(const base::Context& ctx, const nostr::Identity* id, const TurnConfig& cfg) {
  const std::string key = cfg.CacheKey();
  const base::WallTime t = now();
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      // Returns a copy, so a later Invalidate does not touch the list a dial already holds. An
      // entry counts as stale from the exact moment of expiresAt.
      if (it->second.expiresAt > t) return it->second.servers;
      entries_.erase(it);
    }
  }
  auto minted = minter_.Mint(ctx, id, cfg);
  if (!minted || minted->empty()) return {};
  std::lock_guard lk(mu_);
  // The time runs from before the request, so a slow reply shortens the reuse. With the default
  // one-hour lifetime, servers handed out at the end of the 30 minutes still have about half an
  // hour left. The entry takes a copy because the return below moves the list out.
  entries_[key] = turnCacheEntry{*minted, t + kCacheLifetime};
  return std::move(*minted);
}

void TurnCache::Invalidate() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace tindrell::turn
