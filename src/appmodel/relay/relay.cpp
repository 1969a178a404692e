#include "appmodel/relay/relay.hpp"

#include "platform/ostexts.hpp"

namespace tindrell::app {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kCoturnCue = "turn:relay.example.com:3478";

}  // namespace

std::string turnFieldLabel(turnField f, std::string_view provider) {
  switch (f) {
    case turnField::CloudflareKeyID: return "Key ID";
    case turnField::CoturnURL: return "Relay address";
    case turnField::StaticURLs: return "Relay address";
    case turnField::StaticUsername: return "Username";
    case turnField::TwilioAccountSID: return "Account SID";
    case turnField::CustomURL: return "Endpoint address";
    // The one field whose label depends on the provider; the static provider gets "Password" by
    // falling past the three tests.
    case turnField::Secret:
      if (provider == turn::kProviderCoturn) return "Shared secret";
      if (provider == turn::kProviderTwilio) return "API key";
      if (provider == turn::kProviderCloudflare) return "API token";
      return "Password";
  }
  return {};
}

std::string turnFieldCue(turnField f, std::string_view provider) {
  switch (f) {
    case turnField::CloudflareKeyID: return "e.g. 8f2a…";
    case turnField::CoturnURL: return std::string(kCoturnCue);
    case turnField::StaticURLs: return std::string(kCoturnCue) + "?transport=udp";
    case turnField::StaticUsername: return {};
    case turnField::TwilioAccountSID: return "AC1f3e…";
    case turnField::CustomURL: return "https://turn.example.com/credentials";
    case turnField::Secret: return provider == turn::kProviderTwilio ? "SK…:your secret" : "";
  }
  return {};
}

std::vector<turnField> turnFieldsFor(std::string_view provider) {
  if (provider == turn::kProviderCloudflare) return {turnField::CloudflareKeyID, turnField::Secret};
  if (provider == turn::kProviderCoturn) return {turnField::CoturnURL, turnField::Secret};
  if (provider == turn::kProviderTwilio) return {turnField::TwilioAccountSID, turnField::Secret};
  if (provider == turn::kProviderStatic) return {turnField::StaticURLs, turnField::StaticUsername, turnField::Secret};
  if (provider == turn::kProviderCustom) return {turnField::CustomURL};
  return {};
}

std::string turnProviderHint(std::string_view provider) {
  if (provider == turn::kProviderCloudflare) {
    return "In Cloudflare, open Realtime and create a relay key. It gives you both values, and they stay on " +
           std::string(platform::ThisComputer()) + ".";
  }
  if (provider == turn::kProviderCoturn) {
    return "The shared secret from your own relay server's configuration. It is never sent anywhere.";
  }
  if (provider == turn::kProviderTwilio) {
    return "Use an API key, not your account token: the account token unlocks your whole Twilio account, and a key "
           "can be deleted on its own.";
  }
  if (provider == turn::kProviderStatic) {
    return "Use this when your relay gave you a fixed username and password. One per line. Each must be a relay "
           "address; anything else is ignored.";
  }
  if (provider == turn::kProviderCustom) {
    return "Your own credentials service. Each request is signed with your account key, so it can tell the request "
           "is yours.";
  }
  return "Nothing to set up. Shared with everyone, so it's fine now and then but slow if you rely on it.";
}

std::string turnFooterNote(std::string_view provider) {
  if (provider == turn::kProviderStatic) return "Test only checks the fields look right. It can't tell whether the password works.";
  return "If your provider fails, nothing is relayed. Ours is not used as a silent backup.";
}

turnFieldValues turnFieldsOf(const turn::TurnConfig& c) {
  // Filled by position: CustomURL lands at index 5 and Secret at 6, matching turnField. Swapping
  // two entries would still compile, as the array holds only strings, and would show one value in
  // the other's box.
  return {c.CloudflareKeyID, c.CoturnURL, c.StaticURLs, c.StaticUsername, c.TwilioAccountSID, c.CustomURL, c.Secret};
}

turn::TurnConfig turnConfigFrom(std::string_view provider, const turnFieldValues& v) {
  turn::TurnConfig c;
  // All seven values are copied below, also those this provider does not show, so what was typed
  // for one provider stays in the configuration when another is chosen. The provider itself is
  // stored untrimmed.
  c.Provider = std::string(provider);
  c.CloudflareKeyID = turn::Trim(v[0]);
  c.CoturnURL = turn::Trim(v[1]);
  c.StaticURLs = turn::Trim(v[2]);
  c.StaticUsername = turn::Trim(v[3]);
  c.TwilioAccountSID = turn::Trim(v[4]);
  c.CustomURL = turn::Trim(v[5]);
  c.Secret = turn::Trim(v[6]);
  return c;
}

turnSecretBox::turnSecretBox(std::string provider, std::map<std::string, std::string> saved)
    : shown_(std::move(provider)), texts_(std::move(saved)) {}

void turnSecretBox::typed(std::string text) { texts_[shown_] = std::move(text); }

const std::string& turnSecretBox::show(const std::string& provider) {
  shown_ = provider;
  return texts_[shown_];
}

std::string turnAtRestNote(const platform::ProtectionInUse& protection) {
  constexpr std::string_view kSameWay = " Your account key is kept the same way.";
  switch (protection.keeper) {
    case platform::ProtectionKeeper::WindowsSignIn:
      return std::string(kRelayAtRest);
    case platform::ProtectionKeeper::LoginKeyring:
      return "Saved in a file on " + std::string(platform::ThisComputer()) + ", protected only by your login keyring." + std::string(kSameWay);
    case platform::ProtectionKeeper::KeyFile:
      if (protection.keyFile.empty()) {
        return "Saved in a file on " + std::string(platform::ThisComputer()) +
               ", protected only by a key file that only your user account can read." +
               std::string(kSameWay);
      }
      return "Saved in a file on " + std::string(platform::ThisComputer()) + ", protected only by the key in " + protection.keyFile +
             ", which only your user account can read." + std::string(kSameWay);
  }
  return std::string(kRelayAtRest);
}

std::string turnSummary(const turn::TurnConfig& cfg) {
  const std::string label(turn::ProviderLabel(cfg.Provider));
  // The provider is named in both cases; the longer text tells the user that choosing it was not
  // enough.
  if (cfg.Complete()) return "Using " + label + ".";
  return "Using " + label + " — but it still needs some details, so nothing would be relayed.";
}

std::string turnFieldWarning(std::string_view provider, const turnFieldValues& v) {
  const auto coturnURL = turn::Trim(v[static_cast<int>(turnField::CoturnURL)]);
  const auto staticURLs = turn::Trim(v[static_cast<int>(turnField::StaticURLs)]);
  if (provider == turn::kProviderCoturn && !coturnURL.empty()) {
    auto a = turn::ParseRelayAddress(coturnURL);
    if (a) return {};
    if (!turn::ClaimsRelayScheme(coturnURL)) return "This must start with turn: or turns:.";
    return "This relay address can't be used: " + a.error().Text() + ".";
  }
  if (provider == turn::kProviderStatic && !staticURLs.empty()) {
    turn::RelayNotes notes;
    const bool none = turn::ParseTurnURLs(staticURLs, &notes).empty();
    if (none && notes.empty()) return "No relay address here yet, so nothing would be relayed.";
    if (none) return "No relay address here can be used, so nothing would be relayed (" + notes.Text() + ").";
    if (!notes.empty()) return "Some of these would be skipped (" + notes.Text() + ").";
  }
  return {};
}

std::string turnTestOutcome(const std::vector<turn::TURNServer>& servers, const base::Error& err,
                            const turn::RelayNotes& notes) {
  if (err) return "Didn't work: " + err.Text();
  std::size_t n = 0;
  for (const auto& s : servers) n += s.URLs.size();
  if (n == 0) return "Your provider answered, but offered no relay to use.";
  std::string out = "Works — your provider offered " + std::to_string(n) + " relay address(es)";
  if (!notes.empty()) out += " (" + notes.Text() + ")";
  return out + ".";
}

}  // namespace tindrell::app
