// Minting short-lived relay credentials for each provider, and the cache
// that keeps them for a while so that every dial does not ask again.
//
// Mint is a plain blocking call (one HTTP request at most, 5 seconds by
// default) and may run on any task. Its error texts are written for the
// operator (the Relay dialog shows them after "Didn't work: ") and never
// contain a secret. TurnCache is safe to share between dials: its lock
// guards the map only and is not held while minting, so two dials with the
// same settings may both mint; the later result replaces the earlier one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "state/settings.hpp"
#include "net/http.hpp"
#include "nostr/identity.hpp"
#include "turn/answer.hpp"
#include "turn/config.hpp"

namespace tindrell::turn {

// Where the hosted providers are reached; each is a setting so that tests
// (and a proxying operator) can point elsewhere.
inline constexpr std::string_view kDefaultCloudflareAPI = "https://rtc.live.cloudflare.com";
inline constexpr std::string_view kDefaultTwilioAPI = "https://api.twilio.com";
inline constexpr std::string_view kDefaultServiceURL = "https://tindrell.app/getTurns";
inline constexpr std::string_view kCloudflareAPISetting = "turnCloudflareAPI";
inline constexpr std::string_view kTwilioAPISetting = "turnTwilioAPI";
inline constexpr std::string_view kServiceURLSetting = "turnServiceURL";

inline constexpr auto kDefaultTTL = std::chrono::hours(1);
inline constexpr auto kDefaultRequestTimeout = std::chrono::seconds(5);
// A credential answer is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxAnswer = 256 * 1024;
// Minted servers are reused this long, whatever the credential lifetime.
inline constexpr auto kCacheLifetime = std::chrono::minutes(30);
// The NIP-98 HTTP authentication event kind.
inline constexpr int kHTTPAuthKind = 27235;

// Sentinel of an incomplete configuration; test with Is().
extern const base::Error kIncomplete;  // "fill in every field for this provider first"

using HttpFunc = std::function<base::Result<net::HttpResponse>(const base::Context&, const net::HttpRequest&)>;

struct TurnMinter {
  // Each field has a default when left empty or zero.
  HttpFunc httpClient;                 // net::HttpDo
  base::NowFunc now;                   // the system clock
  std::chrono::seconds ttl{0};         // kDefaultTTL
  std::chrono::milliseconds timeout{0};  // kDefaultRequestTimeout
  std::string endpoint;                // kDefaultServiceURL
  std::string cloudflareAPI;           // kDefaultCloudflareAPI
  std::string twilioAPI;               // kDefaultTwilioAPI

  // The servers to use for `cfg`, every address one the WebRTC stack takes
  // and no more than one answer may hand it. `id` (may be null) signs the
  // requests of the built-in and custom providers. What was left out is
  // logged and, when `notes` is given, counted there.
  base::Result<std::vector<TURNServer>> Mint(const base::Context& ctx, const nostr::Identity* id,
                                             const TurnConfig& cfg, RelayNotes* notes = nullptr) const;

 private:
  base::Result<std::vector<TURNServer>> mint(const base::Context& ctx, const nostr::Identity* id,
                                             const TurnConfig& cfg, RelayNotes& notes) const;
};

// A minter whose addresses come from the settings map (defaults elsewhere).
TurnMinter MinterFromSettings(const state::Settings& settings);

// coturn's time-limited credentials (its REST API scheme): user name
// "<expiry>:tindrell", credential base64(HMAC-SHA1(secret, user name)).
struct CoturnCreds {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
base::Result<CoturnCreds> CoturnCredentials(std::string_view relayURL, std::string_view secret,
                                            std::chrono::seconds lifetime, base::WallTime now);
// The static provider's one server: its usable addresses (at most
// kMaxRelayAddresses), user name and password; what was left out goes to
// `notes`.
base::Result<std::vector<TURNServer>> StaticCredentials(const TurnConfig& cfg, RelayNotes* notes = nullptr);

// The Authorization header value of a signed request: "Nostr " + base64 of a
// signed kind-27235 event naming the address and method, with a nonce.
base::Result<std::string> turnAuthHeader(std::string_view url, std::string_view method, const nostr::Identity& id,
                                         base::WallTime now);

class TurnCache {
 public:
  explicit TurnCache(TurnMinter minter) : minter_(std::move(minter)) {}

  // The cached servers for these settings, or freshly minted ones. Empty
  // when none could be had; failures are never cached.
  std::vector<TURNServer> Servers(const base::Context& ctx, const nostr::Identity* id, const TurnConfig& cfg);
  void Invalidate();

 private:
  struct turnCacheEntry {
    std::vector<TURNServer> servers;
    base::WallTime expiresAt;
  };
  base::WallTime now() const { return minter_.now ? minter_.now() : base::SystemNow(); }

  const TurnMinter minter_;
  std::mutex mu_;
  std::map<std::string, turnCacheEntry> entries_;
};

}  // namespace tindrell::turn
