/*
 * Turns the flat settings map into a TurnConfig and back, and keeps the secrets in that map
 * sealed. Loading opens the secrets first and builds the configuration second, since
 * TurnConfigFromSettings copies values as they stand and would take sealed text for a password.
 * Saving goes the other way, WriteSettings and then SealSecrets, inside one state update. The
 * provider value decides which secret key is used and which fields Complete asks for.
 */
#include "turn/config.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/crypto.hpp"
#include "platform/dataprotect.hpp"

namespace tindrell::turn {

using base::Error;
using base::Result;
using state::Settings;

namespace {

std::string get(const Settings& s, std::string_view key) {
  auto it = s.find(std::string(key));
  return it == s.end() ? std::string() : Trim(it->second);
}

// The old static password is matched by its own key; without that, SealSecrets would leave it
// plain.
bool isSecretKey(const std::string& key) {
  return key.rfind(state::kTurnSecretPrefix, 0) == 0 || key == state::kTurnPassword;
}

}  // namespace

std::string Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

const std::vector<ProviderInfo>& Providers() {
  // ProviderLabel falls back to the first entry, so the default provider has to stay in front.
  static const std::vector<ProviderInfo> all = {
      {kProviderTindrell, "Tindrell (default)"},
      {kProviderCloudflare, "Cloudflare"},
      {kProviderCoturn, "Your own relay server (shared secret)"},
      {kProviderTwilio, "Twilio"},
      {kProviderStatic, "Username and password (any relay)"},
      {kProviderCustom, "Custom endpoint"},
  };
  return all;
}

std::string_view ProviderLabel(std::string_view provider) {
  for (const auto& p : Providers()) {
    if (p.value == provider) return p.label;
  }
  return Providers().front().label;
}

bool Valid(std::string_view provider) {
  for (const auto& p : Providers()) {
    if (p.value == provider) return true;
  }
  return false;
}

bool UsesSecret(std::string_view provider) { return provider != kProviderTindrell && provider != kProviderCustom; }

std::string TurnSecretSettingKey(std::string_view provider) {
  return std::string(state::kTurnSecretPrefix) + std::string(provider);
}

TurnConfig TurnConfigFromSettings(const Settings& s) {
  TurnConfig c;
  c.Provider = get(s, state::kTurnProvider);
  c.CustomURL = get(s, state::kTurnCredentialsURL);
  // A missing or unknown provider is settled from the credentials address: with one the custom
  // provider is meant, otherwise the built-in one. This has to come before the static and secret
  // branches below, which test the settled value.
  if (!Valid(c.Provider)) c.Provider = std::string(c.CustomURL.empty() ? kProviderTindrell : kProviderCustom);
  c.CloudflareKeyID = get(s, state::kTurnCloudflareKeyID);
  c.CoturnURL = get(s, state::kTurnCoturnURL);
  c.TwilioAccountSID = get(s, state::kTurnTwilioAccountSID);
  c.StaticURLs = get(s, state::kTurnStaticURLs);
  c.StaticUsername = get(s, state::kTurnStaticUsername);
  // The old keys fill in only what the new ones leave empty, so a new value wins over a leftover.
  if (c.Provider == kProviderStatic) {
    if (c.StaticURLs.empty()) c.StaticURLs = get(s, state::kTurnURLs);
    if (c.StaticUsername.empty()) c.StaticUsername = get(s, state::kTurnUsername);
  }
  if (UsesSecret(c.Provider)) {
    c.Secret = get(s, TurnSecretSettingKey(c.Provider));
    if (c.Provider == kProviderStatic && c.Secret.empty()) c.Secret = get(s, state::kTurnPassword);
  }
  return c;
}

void TurnConfig::WriteSettings(Settings& s) const {
  s[std::string(state::kTurnProvider)] = Provider;
  s[std::string(state::kTurnCloudflareKeyID)] = CloudflareKeyID;
  s[std::string(state::kTurnCoturnURL)] = CoturnURL;
  s[std::string(state::kTurnTwilioAccountSID)] = TwilioAccountSID;
  s[std::string(state::kTurnStaticURLs)] = StaticURLs;
  s[std::string(state::kTurnStaticUsername)] = StaticUsername;
  s[std::string(state::kTurnCredentialsURL)] = CustomURL;
  // TurnConfigFromSettings falls back on these keys when the new static ones are empty, so a field
  // the operator cleared would come back with its old value if they stayed.
  s.erase(std::string(state::kTurnURLs));
  s.erase(std::string(state::kTurnUsername));
  s.erase(std::string(state::kTurnPassword));
  if (UsesSecret(Provider)) s[TurnSecretSettingKey(Provider)] = Secret;
}

bool TurnConfig::Complete() const {
  if (Provider == kProviderTindrell) return true;
  if (Provider == kProviderCloudflare) return !CloudflareKeyID.empty() && !Secret.empty();
  if (Provider == kProviderCoturn) return !CoturnURL.empty() && !Secret.empty();
  if (Provider == kProviderTwilio) return !TwilioAccountSID.empty() && !Secret.empty();
  if (Provider == kProviderStatic) {
    // The list is parsed, not just tested for text: one holding only stun: addresses or words
    // leaves nothing to relay through.
    return !ParseTurnURLs(StaticURLs).empty() && !StaticUsername.empty() && !Secret.empty();
  }
  if (Provider == kProviderCustom) return !CustomURL.empty();
  return false;
}

std::string TurnConfig::CacheKey() const {
  std::string tag = "-";
  if (!Secret.empty()) {
    const auto h = crypto::Sha256(crypto::ByteView(Secret));
    // The first 8 bytes of the hash give 16 hex digits, and "-" stands for no secret. The built-in
    // provider with nothing else filled in gives "tindrell|||||||-", one bar after each of the
    // seven fields.
    tag = base::HexEncode(h.data(), 8);
  }
  std::string out;
  for (const std::string* v :
       {&Provider, &CloudflareKeyID, &CoturnURL, &TwilioAccountSID, &StaticURLs, &StaticUsername, &CustomURL}) {
    out += *v;
    out += '|';
  }
  return out + tag;
}

bool IsRelayURL(std::string_view text) { return ParseRelayAddress(text).ok(); }

std::optional<std::string> normaliseRelayScheme(std::string_view text) {
  auto a = ParseRelayAddress(text);
  if (!a) return std::nullopt;
  return a->Text();
}

std::vector<std::string> ParseTurnURLs(std::string_view text, RelayNotes* notes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a,b" the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends. A start equal to the size, as after a trailing comma, gives one empty piece, which is
  // dropped.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece = Trim(text.substr(start, end - start));
    if (!piece.empty()) {
      auto a = ParseRelayAddress(piece);
      if (a) {
        out.push_back(a->Text());
      } else if (notes != nullptr && ClaimsRelayScheme(piece)) {
        notes->skip(piece, a.error());
      }
    }
    start = end + 1;
  }
  return out;
}

Settings OpenSecrets(Settings s) {
  for (auto& [key, value] : s) {
    if (!isSecretKey(key) || !platform::IsProtectedText(value)) continue;
    auto plain = platform::UnprotectText(value);
    if (!plain) {
      base::Log()->Warn("could not open a saved relay secret", {{"key", key}, {"err", plain.error()}});
      // Emptied because the sealed text would otherwise be used as the password; Complete then
      // reports the provider as not filled in.
      value.clear();
      continue;
    }
    value = std::move(*plain);
  }
  return s;
}

Result<Settings> SealSecrets(Settings s) {
  for (auto& [key, value] : s) {
    // OpenSecrets takes off one layer, so a value sealed twice would come back still sealed.
    if (!isSecretKey(key) || value.empty() || platform::IsProtectedText(value)) continue;
    auto sealed = platform::ProtectText(value);
    if (!sealed) return Error::Wrap("could not protect the relay secret", sealed.error());
    // Overwrites the plain text in place first, as the assignment below may release that memory
    // with the secret still in it.
    base::SecureZero(value);
    value = std::move(*sealed);
  }
  return s;
}

TurnConfig loadTurnConfig(const std::string& dir) {
  return TurnConfigFromSettings(OpenSecrets(state::loadClientSettings(dir)));
}

std::map<std::string, std::string> SavedSecrets(const Settings& opened) {
  std::map<std::string, std::string> out;
  Settings s = opened;
  for (const auto& p : Providers()) {
    if (!UsesSecret(p.value)) continue;
    // Switching the provider in a copy lets TurnConfigFromSettings find the secret, so the old
    // static password comes in through the same fallback.
    s[std::string(state::kTurnProvider)] = std::string(p.value);
    std::string secret = TurnConfigFromSettings(s).Secret;
    if (!secret.empty()) out.emplace(std::string(p.value), std::move(secret));
  }
  return out;
}

Error saveTurnConfig(const std::string& dir, const TurnConfig& cfg) {
  // Secrets of other providers stay sealed as they are; only this one is
  // sealed afresh. Read and written under the state directory's lock, so a
  // key another process saved meanwhile stays.
  return state::updateClientSettings(dir, [&](Settings& s) -> Error {
    cfg.WriteSettings(s);
    auto sealed = SealSecrets(std::move(s));
    if (!sealed) return sealed.error();
    s = std::move(*sealed);
    return {};
  });
}

}  // namespace tindrell::turn
