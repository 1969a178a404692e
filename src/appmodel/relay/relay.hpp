// The Relay dialog's logic and texts, without widgets: which detail fields
// each provider shows, their labels and cue texts, the hints, the field
// warnings, the summary line and the outcome of a test.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/dataprotect.hpp"
#include "turn/answer.hpp"
#include "turn/config.hpp"

namespace tindrell::app {

// The seven detail fields, in display order.
enum class turnField { CloudflareKeyID = 0, CoturnURL, StaticURLs, StaticUsername, TwilioAccountSID, CustomURL, Secret };
inline constexpr int kTurnFieldCount = 7;
using turnFieldValues = std::array<std::string, kTurnFieldCount>;

std::string turnFieldLabel(turnField f, std::string_view provider);
std::string turnFieldCue(turnField f, std::string_view provider);
// The fields a provider shows, in order; an unknown provider shows none.
std::vector<turnField> turnFieldsFor(std::string_view provider);
std::string turnProviderHint(std::string_view provider);
// The grey note under the fields; shown for the shared-secret server only.
inline constexpr std::string_view kTurnCoturnNote =
    "coturn, eturnal, restund, Pion TURN and the other common relay servers all use these same two fields.";
std::string turnFooterNote(std::string_view provider);

// The field values as they stand in a configuration, and back (trimmed).
turnFieldValues turnFieldsOf(const turn::TurnConfig& cfg);
turn::TurnConfig turnConfigFrom(std::string_view provider, const turnFieldValues& values);

// The secret box's text for each provider: its own saved secret until the
// operator types another for it. Switching provider shows that provider's
// text (empty when it has none), so one provider's secret never ends up in
// another's box, request or settings key.
class turnSecretBox {
 public:
  turnSecretBox(std::string provider, std::map<std::string, std::string> saved);
  // The box now reads `text` for the provider it shows.
  void typed(std::string text);
  // Shows `provider`; returns the text the box must hold for it.
  const std::string& show(const std::string& provider);
  const std::string& provider() const { return shown_; }

 private:
  std::string shown_;
  std::map<std::string, std::string> texts_;
};

std::string turnSummary(const turn::TurnConfig& cfg);
// Empty when there is nothing to warn about.
std::string turnFieldWarning(std::string_view provider, const turnFieldValues& values);
// `notes`: what the provider's answer (or the settings) held that was left
// out, named after the count.
std::string turnTestOutcome(const std::vector<turn::TURNServer>& servers, const base::Error& err,
                            const turn::RelayNotes& notes = {});

inline constexpr std::string_view kRelayTitle = "Relay";
inline constexpr std::string_view kRelayIntro1 = "When two machines can't reach each other directly, a relay passes the traffic along.";
inline constexpr std::string_view kRelayIntro2 =
    "Ours is shared, so it's fine now and then but slow if you lean on it. Your own is faster.";
inline constexpr std::string_view kRelayPrivacy =
    "A relay can't read what it carries. It only sees that two machines are talking, and how much.";
inline constexpr std::string_view kRelayGuideLink = "Setup guide: relay providers";
inline constexpr std::string_view kRelayGuidePath = "/help/turn";
inline constexpr std::string_view kRelayAtRest =
    "Saved in a file on this PC, protected only by your Windows sign-in. Your account key is kept the same way.";
// The note under the fields: what protects the saved secrets here (the
// Windows sign-in, the login keyring or a key file).
std::string turnAtRestNote(const platform::ProtectionInUse& protection);
inline constexpr std::string_view kRelayAsking = "Asking your provider…";
inline constexpr std::string_view kRelaySaved = "Saved. Your next connection uses it.";
inline constexpr std::string_view kRelaySaveFailedPrefix = "Could not save: ";
// The settings key of the web site the guide link opens ("/help/turn" on it).
inline constexpr std::string_view kHelpSiteSetting = "helpSite";
inline constexpr std::string_view kDefaultHelpSite = "https://tindrell.app";

}  // namespace tindrell::app
