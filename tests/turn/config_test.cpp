/*
 * Checks how a TurnConfig is read from and written to the flat settings map, and the rules applied
 * on the way: which provider is chosen, when a config is complete, how it becomes a cache key and
 * which relay addresses pass. On disk, saveTurnConfig seals the secrets in the settings file and
 * loadTurnConfig opens them again. Code that reads the file with loadClientSettings gets sealed
 * text, and has to pass it through OpenSecrets before TurnConfigFromSettings can give a usable
 * secret.
 */
#include "turn/config.hpp"

#include <gtest/gtest.h>

#include "state/settings.hpp"
#include "platform/dataprotect.hpp"
#include "platform/fs.hpp"
#include "turn/minter.hpp"
#include "turn_env.hpp"

namespace tindrell::turn {
namespace {

using state::Settings;

TEST(TurnConfig, ProviderFromSettings) {
  struct Case {
    Settings in;
    std::string want;
  };
  // An unknown provider counts as none: a credentials URL then selects custom, and without one the
  // result is tindrell. A known provider wins over the URL, and blanks around it are trimmed, so "
  // twilio " gives "twilio".
  const Case cases[] = {
      {{}, "tindrell"},
      {{{"turnProvider", "bogus"}}, "tindrell"},
      {{{"turnProvider", "bogus"}, {"turnCredentialsURL", " https://c.example/x "}}, "custom"},
      {{{"turnCredentialsURL", "https://c.example/x"}}, "custom"},
      {{{"turnProvider", " twilio "}, {"turnCredentialsURL", "https://c.example/x"}}, "twilio"},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnConfigFromSettings(c.in).Provider, c.want);
}

TEST(TurnConfig, OldStaticKeysReadCompletelyAndAreReplacedOnWrite) {
  Settings s = {{"turnProvider", "static"},
                {"turnURLs", "turn:old.example:3478"},
                {"turnUsername", " olduser "},
                {"turnPassword", "oldpass"},
                {"turnSecret.coturn", "keep-me"}};
  TurnConfig c = TurnConfigFromSettings(s);
  EXPECT_EQ(c.StaticURLs, "turn:old.example:3478");
  EXPECT_EQ(c.StaticUsername, "olduser");
  EXPECT_EQ(c.Secret, "oldpass");
  EXPECT_TRUE(c.Complete());

  // Writing moves the three old values to their new names. The coturn secret belongs to a provider
  // that is not selected, so it has to survive untouched.
  c.WriteSettings(s);
  EXPECT_EQ(s.count("turnURLs") + s.count("turnUsername") + s.count("turnPassword"), 0u);
  EXPECT_EQ(s["turnStaticURLs"], "turn:old.example:3478");
  EXPECT_EQ(s["turnStaticUsername"], "olduser");
  EXPECT_EQ(s["turnSecret.static"], "oldpass");
  EXPECT_EQ(s["turnSecret.coturn"], "keep-me");
  // The other providers' keys are written as well, even though their fields are empty in this
  // config.
  for (const char* k : {"turnCloudflareKeyID", "turnCoturnURL", "turnTwilioAccountSID", "turnCredentialsURL"}) {
    EXPECT_EQ(s.count(k), 1u) << k;
  }
  // The new keys win over the old ones, and only the static provider reads them.
  EXPECT_EQ(TurnConfigFromSettings({{"turnProvider", "static"}, {"turnStaticUsername", "new"}, {"turnUsername", "old"}})
                .StaticUsername,
            "new");
  EXPECT_EQ(TurnConfigFromSettings({{"turnProvider", "coturn"}, {"turnPassword", "p"}}).Secret, "");
}

TEST(TurnConfig, Complete) {
  struct Case {
    TurnConfig c;
    bool want;
  };
  // The fields go by position: provider, Cloudflare key ID, coturn URL, Twilio account SID, static
  // URLs, static username, credentials URL, secret. Here tindrell needs nothing more and custom
  // just its URL. A static config also needs a username and an address that is a relay, so
  // "stun:h" fails. An unknown provider is not complete, even with a secret.
  const Case cases[] = {
      {{"tindrell"}, true},
      {{"cloudflare", "kid", "", "", "", "", "", "tok"}, true},
      {{"cloudflare", "kid"}, false},
      {{"coturn", "", "turn:h:3478", "", "", "", "", "s"}, true},
      {{"coturn", "", "", "", "", "", "", "s"}, false},
      {{"twilio", "", "", "AC1", "", "", "", "s"}, true},
      {{"twilio", "", "", "", "", "", "", "s"}, false},
      {{"static", "", "", "", "turn:h", "u", "", "p"}, true},
      {{"static", "", "", "", "stun:h", "u", "", "p"}, false},
      {{"static", "", "", "", "turn:h", "", "", "p"}, false},
      {{"custom", "", "", "", "", "", "https://x"}, true},
      {{"custom"}, false},
      {{"bogus", "", "", "", "", "", "", "s"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Complete(), c.want) << c.c.CacheKey();
}

TEST(TurnConfig, CacheKeyHashesTheSecret) {
  TurnConfig a{"coturn", "", "turn:h:3478", "", "", "", "", "very-secret"};
  const std::string key = a.CacheKey();
  EXPECT_EQ(key.find("very-secret"), std::string::npos);
  // Seven fields, each followed by a bar, then the secret's part. Searching backwards from
  // position 0 can match only at the start, so this is a prefix test; the size check below leaves
  // exactly 16 characters for the hash.
  EXPECT_EQ(key.rfind("coturn||turn:h:3478|||||", 0), 0u) << key;
  EXPECT_EQ(key.size(), std::string("coturn||turn:h:3478|||||").size() + 16);
  TurnConfig b = a;
  b.Secret = "other";
  EXPECT_NE(b.CacheKey(), key);
  b.Secret = "";
  // No secret gives a single "-" instead of a hash, which cannot be confused with the 16
  // characters of a real one.
  EXPECT_EQ(b.CacheKey(), "coturn||turn:h:3478|||||-");
}

TEST(TurnConfig, RelayAddresses) {
  EXPECT_TRUE(IsRelayURL("  TURN:h:1 "));
  EXPECT_TRUE(IsRelayURL("turns:h"));
  EXPECT_FALSE(IsRelayURL("stun:h"));
  EXPECT_FALSE(IsRelayURL("h:3478"));
  // The prefix alone is not enough: the WebRTC stack refuses each of these,
  // and with it the whole server list.
  for (const char* refused : {"turns:h:5349?transport=tls", "turn:h:99999", "turn:op@h:3478", "turn:h:3478/path",
                              "turn:", "turn::3478"}) {
    EXPECT_FALSE(IsRelayURL(refused)) << refused;
    // The bad entry is dropped by itself and its good neighbour stays, so one mistyped address
    // does not cost the user the others.
    EXPECT_TRUE(ParseTurnURLs(std::string("turn:ok.example, ") + refused) == std::vector<std::string>{"turn:ok.example"})
        << refused;
  }
  // Returns no value for a scheme that is not a relay's. The "-" makes a missing value show up as
  // a failed comparison rather than an exception.
  EXPECT_EQ(normaliseRelayScheme("TURNS:Host:5349").value_or("-"), "turns:Host:5349");
  EXPECT_FALSE(normaliseRelayScheme("stun:x"));

  // The scheme (and the transport) lower-cased, the host as written.
  EXPECT_EQ(ParseTurnURLs("TURN:Relay.Example:3478?transport=UDP, stun:s.example,turns:r.example:5349"),
            (std::vector<std::string>{"turn:Relay.Example:3478?transport=udp", "turns:r.example:5349"}));
  // Line breaks separate entries just as commas do, and empty pieces are skipped. Duplicates are
  // kept, so the same address given twice comes back twice.
  EXPECT_EQ(ParseTurnURLs("turn:a\r\n\n turn:a ,,"), (std::vector<std::string>{"turn:a", "turn:a"}));
  EXPECT_TRUE(ParseTurnURLs("words only").empty());
}

TEST(TurnConfig, SecretsAreSealedAtRestAndKeptPerProvider) {
  turntest::EnvDirs env;
  // An older file with a plain secret reads as it is.
  ASSERT_FALSE(state::saveClientSettings(env.state(), {{"turnProvider", "coturn"},
                                                        {"turnCoturnURL", "turn:h:3478"},
                                                        {"turnSecret.coturn", "plain-old"}}));
  EXPECT_EQ(loadTurnConfig(env.state()).Secret, "plain-old");

  TurnConfig cf{"cloudflare", "kid", "", "", "", "", "", "cf-token-secret"};
  ASSERT_FALSE(saveTurnConfig(env.state(), cf));
  // Reads the file as plain text, so a secret left under any key would be found, not just under
  // the expected one.
  auto text = platform::ReadFile(env.state() + "/settings.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("cf-token-secret"), std::string::npos);
  // Saving seals every secret in the file, the other provider's too.
  EXPECT_EQ(text->find("plain-old"), std::string::npos);
  const Settings raw = state::loadClientSettings(env.state());
  EXPECT_TRUE(platform::IsProtectedText(raw.at("turnSecret.cloudflare")));
  EXPECT_TRUE(platform::IsProtectedText(raw.at("turnSecret.coturn")));
  // The full comparison shows that sealing and opening bring back the same secret, along with the
  // other fields.
  EXPECT_EQ(loadTurnConfig(env.state()), cf);

  // Another provider saved afterwards keeps this one's secret: choosing
  // Cloudflare again finds it.
  ASSERT_FALSE(saveTurnConfig(env.state(), TurnConfig{"coturn", "kid", "turn:h:3478", "", "", "", "", "co-secret"}));
  EXPECT_EQ(loadTurnConfig(env.state()).Secret, "co-secret");
  // The secrets come off the disk sealed, so they are opened first. Changing the provider in this
  // copy then selects the other secret without another save.
  Settings opened = OpenSecrets(state::loadClientSettings(env.state()));
  opened["turnProvider"] = "cloudflare";
  EXPECT_EQ(TurnConfigFromSettings(opened).Secret, "cf-token-secret");
}

TEST(TurnConfig, SavedSecretsPerProvider) {
  const Settings s = {{"turnProvider", "coturn"},
                      {"turnSecret.coturn", " co "},
                      {"turnSecret.cloudflare", ""},
                      {"turnSecret.custom", "never-used"},
                      {"turnPassword", "old-static"}};
  // Values are trimmed, so " co " becomes "co", and an empty one is left out. The custom
  // provider's entry is ignored, and the old turnPassword is listed under static.
  EXPECT_EQ(SavedSecrets(s), (std::map<std::string, std::string>{{"coturn", "co"}, {"static", "old-static"}}));
}

TEST(TurnConfig, DamagedSealedSecretReadsAsEmptyAndNeverLeaks) {
  turntest::EnvDirs env;
  // The prefix marks the value as sealed, but the rest cannot be opened. The result has to be
  // empty rather than the sealed text, which would otherwise be used as the password. Keys that
  // hold no secret pass through unchanged.
  const std::string damaged = std::string(platform::kProtectedTextPrefix) + "AAAA";
  Settings s = OpenSecrets({{"turnSecret.static", damaged}, {"turnProvider", "static"}});
  EXPECT_EQ(s["turnSecret.static"], "");
  EXPECT_EQ(s["turnProvider"], "static");
}

}  // namespace
}  // namespace tindrell::turn
