/*
 * Checks the text and rules behind the relay settings: which fields each provider has, how typed
 * values become a configuration, and which warnings, summaries and test results are shown. Most
 * cases pass values straight to a function and compare the full sentence, so any change of wording
 * has to be made here too. The field values travel as an array indexed by turnField, which a small
 * helper fills. The secret box is the one object with state between calls, and its test depends on
 * the order of those calls.
 */
#include "appmodel/relay/relay.hpp"
#include "platform/ostexts.hpp"

#include <gtest/gtest.h>

using namespace tindrell;
using namespace tindrell::app;

namespace {

// Each value lands at the integer value of its enumerator, so the pairs may come in any order and
// fields not listed stay as default-constructed.
turnFieldValues Values(std::initializer_list<std::pair<turnField, std::string>> set) {
  turnFieldValues v;
  for (const auto& [f, text] : set) v[static_cast<int>(f)] = text;
  return v;
}

// The built-in provider and an unknown one both give an empty field list. Secret is one shared
// field whose label depends on the provider, so the label lookup needs both arguments.
TEST(RelayFields, PerProviderWithTheirLabels) {
  using F = turnField;
  EXPECT_TRUE(turnFieldsFor("tindrell").empty());
  EXPECT_TRUE(turnFieldsFor("unknown").empty());
  EXPECT_EQ(turnFieldsFor("twilio"), (std::vector<F>{F::TwilioAccountSID, F::Secret}));
  EXPECT_EQ(turnFieldsFor("static"), (std::vector<F>{F::StaticURLs, F::StaticUsername, F::Secret}));
  EXPECT_EQ(turnFieldsFor("custom"), (std::vector<F>{F::CustomURL}));
  const std::pair<std::string, std::string> secretLabels[] = {
      {"coturn", "Shared secret"}, {"twilio", "API key"}, {"cloudflare", "API token"}, {"static", "Password"}};
  for (const auto& [p, label] : secretLabels) EXPECT_EQ(turnFieldLabel(F::Secret, p), label) << p;
  // The static example is the coturn example plus a transport setting, so changing one means
  // changing the other. The coturn example must itself pass the relay address check.
  EXPECT_EQ(turnFieldCue(F::StaticURLs, "static"), turnFieldCue(F::CoturnURL, "coturn") + "?transport=udp");
  EXPECT_TRUE(turn::IsRelayURL(turnFieldCue(F::CoturnURL, "coturn")));
  EXPECT_EQ(turnFieldCue(F::Secret, "cloudflare"), "");
}

TEST(RelayConfig, FromFieldsTrimmedAndSummarised) {
  auto c = turnConfigFrom("coturn", Values({{turnField::CoturnURL, " turn:h:3478 "}, {turnField::Secret, " s "}}));
  EXPECT_EQ(c.CoturnURL, "turn:h:3478");
  EXPECT_EQ(c.Secret, "s");
  EXPECT_EQ(turnSummary(c), "Using Your own relay server (shared secret).");
  // With the URL still set, a missing secret alone is enough to make the configuration count as
  // incomplete.
  c.Secret.clear();
  EXPECT_EQ(turnSummary(c),
            "Using Your own relay server (shared secret) — but it still needs some details, so nothing would be relayed.");
  EXPECT_EQ(turnSummary(turnConfigFrom("tindrell", {})), "Using Tindrell (default).");
  // The literal 3 is the position of StaticUsername in the value array, so it depends on the order
  // of the turnField enumerators.
  EXPECT_EQ(turnFieldsOf(turnConfigFrom("static", Values({{turnField::StaticUsername, "u"}})))[3], "u");
}

// An empty field gives no warning, and the scheme is matched in any letter case. A static list may
// be split by commas or line breaks, and stun entries are accepted but are not relays. If no relay
// in the list is usable the text says nothing would be relayed; if one remains, it only says that
// some would be skipped. In turn:a:0 with stun:b, one address is skipped, because the stun entry
// is not counted.
TEST(RelayWarnings, OnlyForAddressesThatCannotWork) {
  struct Case {
    std::string provider;
    turnFieldValues v;
    std::string want;
  };
  const Case cases[] = {
      {"coturn", Values({{turnField::CoturnURL, "relay.example.com:3478"}}), "This must start with turn: or turns:."},
      {"coturn", Values({{turnField::CoturnURL, "TURNS:relay.example.com"}}), ""},
      {"coturn", Values({}), ""},
      {"static", Values({{turnField::StaticURLs, "stun:a\nstun:b"}}), "No relay address here yet, so nothing would be relayed."},
      {"static", Values({{turnField::StaticURLs, "stun:a, turn:b"}}), ""},
      {"coturn", Values({{turnField::CoturnURL, "turn:relay.example.com:3478?transport=tls"}}),
       "This relay address can't be used: the only setting it may carry is transport=udp or transport=tcp."},
      {"coturn", Values({{turnField::CoturnURL, "turn:op@relay.example.com"}}),
       "This relay address can't be used: a user name or password does not belong in the address."},
      {"static", Values({{turnField::StaticURLs, "turn:a:0\nstun:b"}}),
       "No relay address here can be used, so nothing would be relayed (1 address skipped: \"turn:a:0\" (the port "
       "must be a number from 1 to 65535))."},
      {"static", Values({{turnField::StaticURLs, "turn:a, turn:b:0"}}),
       "Some of these would be skipped (1 address skipped: \"turn:b:0\" (the port must be a number from 1 to 65535))."},
      // The other provider's field does not warn.
      {"static", Values({{turnField::CoturnURL, "nonsense"}}), ""},
  };
  // The provider name is streamed so that a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(turnFieldWarning(c.provider, c.v), c.want) << c.provider;
}

// show() makes a provider current and returns its stored secret, while typed() stores text under
// the provider shown last. Calling typed() before show() for a new provider would therefore file
// the text under the old one.
TEST(RelaySecretBox, EachProviderShowsOnlyItsOwnSecret) {
  turnSecretBox box("coturn", {{"coturn", "COTURN-SHARED-SECRET"}, {"static", "pw"}});
  EXPECT_EQ(box.show("coturn"), "COTURN-SHARED-SECRET");
  // Switching never carries the text across.
  EXPECT_EQ(box.show("cloudflare"), "");
  // This goes to cloudflare, the provider shown just above.
  box.typed("cf-token");
  EXPECT_EQ(box.show("static"), "pw");
  EXPECT_EQ(box.show("coturn"), "COTURN-SHARED-SECRET");
  // What was typed for a provider is kept for it, and for it only.
  EXPECT_EQ(box.show("cloudflare"), "cf-token");
  // Typing an empty text replaces the stored secret, so cf-token must not come back after a visit
  // to twilio.
  box.typed("");
  EXPECT_EQ(box.show("twilio"), "");
  EXPECT_EQ(box.show("cloudflare"), "");
  EXPECT_EQ(box.provider(), "cloudflare");
}

TEST(RelayAtRest, SaysWhatProtectsTheSecretsHere) {
  using platform::ProtectionKeeper;
  // The Windows sentence is the Windows one wherever it is built; the
  // others name this computer as the OS does.
  const std::string here(platform::ThisComputer());
  // A key file without a path gets a general phrase, so the sentence never has a gap where the
  // path would be.
  const std::pair<platform::ProtectionInUse, std::string> cases[] = {
      {{ProtectionKeeper::WindowsSignIn, {}},
       "Saved in a file on this PC, protected only by your Windows sign-in. Your account key is kept the same way."},
      {{ProtectionKeeper::LoginKeyring, {}},
       "Saved in a file on " + here + ", protected only by your login keyring. Your account key is kept the same way."},
      {{ProtectionKeeper::KeyFile, "/home/op/.local/share/tindrell/wrapping.key"},
       "Saved in a file on " + here + ", protected only by the key in /home/op/.local/share/tindrell/wrapping.key, which "
       "only your user account can read. Your account key is kept the same way."},
      {{ProtectionKeeper::KeyFile, {}},
       "Saved in a file on " + here + ", protected only by a key file that only your user account can read. Your account "
       "key is kept the same way."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(turnAtRestNote(in), want);
}

// The count is of addresses, not servers: the first server has two and the second has one, which
// makes 3.
TEST(RelayTestOutcome, CountsEveryAddress) {
  EXPECT_EQ(turnTestOutcome({{{"turn:a", "turns:a"}, "u", "c"}, {{"turn:b"}, "u2", "c2"}}, {}),
            "Works — your provider offered 3 relay address(es).");
  // An empty answer without an error is a different result from a failed request and has its own
  // text.
  EXPECT_EQ(turnTestOutcome({}, {}), "Your provider answered, but offered no relay to use.");
  turn::RelayNotes notes;
  notes.skip("TURN:x?transport=tls", base::Error::New("the only setting it may carry is transport=udp or transport=tcp"));
  // Addresses over the limit are reported separately from skipped ones, so the text says 1 skipped
  // and 10706 more left out rather than one total.
  notes.overLimit = 10706;
  EXPECT_EQ(turnTestOutcome({{{"turn:a"}, "u", "c"}}, {}, notes),
            "Works — your provider offered 1 relay address(es) (1 address skipped: \"TURN:x?transport=tls\" (the only "
            "setting it may carry is transport=udp or transport=tcp); 10706 more left out: one answer may give at most "
            "16 servers and 64 addresses).");
  // When there is an error, its text is shown and no count is given.
  EXPECT_EQ(turnTestOutcome({}, base::Error::New("could not reach the provider: timeout")),
            "Didn't work: could not reach the provider: timeout");
}

}  // namespace
