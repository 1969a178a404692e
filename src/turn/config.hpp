// Relay (TURN) provider settings: which provider the operator chose, the
// details each provider needs, how they are read from and written to the
// settings map (old static-provider keys included), and the relay-address
// checks shared by the minter and the dialog.
//
// The provider secrets live in settings.json under "turnSecret." + provider,
// sealed with the platform's per-user data protection like the account key;
// loadTurnConfig/saveTurnConfig are the only places that open or seal them,
// so a TurnConfig in memory always holds the plain secret and the settings
// map on disk never does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/settings.hpp"
#include "turn/relayaddr.hpp"

namespace tindrell::turn {

inline constexpr std::string_view kProviderTindrell = "tindrell";
inline constexpr std::string_view kProviderCloudflare = "cloudflare";
inline constexpr std::string_view kProviderCoturn = "coturn";
inline constexpr std::string_view kProviderTwilio = "twilio";
inline constexpr std::string_view kProviderStatic = "static";
inline constexpr std::string_view kProviderCustom = "custom";

struct ProviderInfo {
  std::string_view value;
  std::string_view label;
};
// Every provider, in the order the dialog lists them.
const std::vector<ProviderInfo>& Providers();
// The label of a provider value; the default provider's for an unknown one.
std::string_view ProviderLabel(std::string_view provider);

bool Valid(std::string_view provider);
// False only for "tindrell" and "custom": anything else, even an unknown
// value, is treated as holding a secret.
bool UsesSecret(std::string_view provider);
std::string TurnSecretSettingKey(std::string_view provider);

struct TurnConfig {
  std::string Provider;
  std::string CloudflareKeyID;
  std::string CoturnURL;
  std::string TwilioAccountSID;
  std::string StaticURLs;
  std::string StaticUsername;
  std::string CustomURL;
  std::string Secret;

  // Every detail the provider needs is filled in.
  bool Complete() const;
  // Identifies the settings for the credential cache; the secret enters it
  // only as a truncated hash.
  std::string CacheKey() const;
  // Writes every detail key whatever the provider, removes the old static
  // keys and sets this provider's secret key (plain: saveTurnConfig seals
  // it). Other providers' secrets stay.
  void WriteSettings(state::Settings& settings) const;

  bool operator==(const TurnConfig&) const = default;
};

// Reads the configuration from a settings map whose secret values are plain.
TurnConfig TurnConfigFromSettings(const state::Settings& settings);

// A relay address the WebRTC stack takes (ParseRelayAddress), after
// trimming: "turn:" or "turns:" in any case, a host, an optional port and
// at most ?transport=udp or tcp.
bool IsRelayURL(std::string_view text);
// The address in its canonical text (scheme and transport lower-cased), or
// nothing when the text is not a usable relay address.
std::optional<std::string> normaliseRelayScheme(std::string_view text);
// The usable relay addresses in a text separated by commas or line breaks,
// canonical and in order; duplicates stay. Pieces that are no relay address
// at all (stun: addresses, words) are passed over; those that start with
// turn: or turns: and still cannot be used are counted in `notes`.
std::vector<std::string> ParseTurnURLs(std::string_view text, RelayNotes* notes = nullptr);

// The settings map with every provider secret opened. A value that cannot be
// opened (sealed for another user or computer, damaged) reads as empty and
// is logged without its content. Plain values from older files pass as they
// are.
state::Settings OpenSecrets(state::Settings settings);
// The settings map with every non-empty provider secret sealed.
base::Result<state::Settings> SealSecrets(state::Settings settings);

// The saved configuration (settings.json in the state directory).
TurnConfig loadTurnConfig(const std::string& dir);
// Every provider's own saved secret, opened, by provider value (the old
// static password included); providers without one are absent.
std::map<std::string, std::string> SavedSecrets(const state::Settings& opened);
// Saves the configuration with its secret sealed. The caller then drops any
// cached credentials (TurnCache::Invalidate).
base::Error saveTurnConfig(const std::string& dir, const TurnConfig& cfg);

// Whitespace trimmed from both ends (space, tab, line breaks).
std::string Trim(std::string_view s);

}  // namespace tindrell::turn
