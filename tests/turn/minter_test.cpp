#include "turn/minter.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "providers.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::turn {
namespace {

using turntest::kCfToken;
using turntest::kTwAuth;
using turntest::kTwKeyAndSecret;
using turntest::kTwSID;

std::size_t addressCount(const std::vector<TURNServer>& servers) {
  std::size_t n = 0;
  for (const auto& s : servers) n += s.URLs.size();
  return n;
}

class MinterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto id = nostr::NewIdentity();
    ASSERT_TRUE(id);
    id_ = new nostr::Identity(*id);
    providers_ = new turntest::Providers();
    ASSERT_TRUE(providers_->Start(id_->PublicKey())) << providers_->Output();
  }
  static void TearDownTestSuite() {
    delete providers_;
    delete id_;
    providers_ = nullptr;
    id_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && providers_) std::fprintf(stderr, "providers output:\n%s\n", providers_->Output().c_str());
  }

  base::Result<std::vector<TURNServer>> Mint(const TurnConfig& cfg, const nostr::Identity* id = id_) {
    return minter_.Mint(base::Context::Background(), id, cfg);
  }

  static TurnConfig Cloudflare(std::string keyID, std::string token = kCfToken) {
    return {"cloudflare", std::move(keyID), "", "", "", "", "", std::move(token)};
  }
  static TurnConfig Twilio(std::string sid, std::string secret) {
    return {"twilio", "", "", std::move(sid), "", "", "", std::move(secret)};
  }
  static TurnConfig Custom(std::string url) { return {"custom", "", "", "", "", "", std::move(url)}; }

  static inline nostr::Identity* id_ = nullptr;
  static inline turntest::Providers* providers_ = nullptr;
  TurnMinter minter_ = providers_ ? providers_->Minter() : TurnMinter{};
};

TEST_F(MinterTest, CloudflareAnswersBecomeRelayServers) {
  auto got = Mint(Cloudflare("8f2a"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Username, "g0a1b2c3d4e5f6");
  EXPECT_EQ((*got)[0].Credential, "cf-cred-1");
  // The STUN address is dropped, the three relay addresses stay in order.
  EXPECT_EQ((*got)[0].URLs, (std::vector<std::string>{"turn:turn.cloudflare.com:3478?transport=udp",
                                                       "turn:turn.cloudflare.com:3478?transport=tcp",
                                                       "turns:turn.cloudflare.com:5349?transport=tcp"}));

  // Several entries: the same credentials merge without duplicates.
  got = Mint(Cloudflare("many"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].URLs, (std::vector<std::string>{"turn:a.example.net:3478?transport=udp", "turns:a.example.net:5349"}));
  EXPECT_EQ((*got)[1].Username, "u2");

  got = Mint(Cloudflare("single"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(addressCount(*got), 1u);
}

TEST_F(MinterTest, ProviderFailuresAreClearAndCarryNoSecret) {
  struct Case {
    TurnConfig cfg;
    std::string want;  // the error text begins with this
  };
  const Case cases[] = {
      {Cloudflare("8f2a", "wrong-token"), "the provider refused the request (HTTP 401): Authentication error"},
      {Cloudflare("malformed"), "the provider replied but listed no relay to use"},
      {Cloudflare("emptycreds"), "the provider replied but listed no relay to use"},
      {Cloudflare("stunonly"), "the provider replied but listed no relay to use"},
      // The body's escape character does not come through.
      {Cloudflare("err500"), "the provider refused the request (HTTP 500): internal trouble\xE2\x90\x9B[2J"},
      {Cloudflare("huge"), "could not read the provider's reply: the reply is larger than 256 KiB"},
      {Twilio(kTwSID, "wrong"), "the provider refused the request (HTTP 401): Authenticate"},
      {Custom(providers_->base() + "/nothing-here"), "the provider refused the request (HTTP 404): no such path"},
      {Cloudflare(""), "fill in every field for this provider first (cloudflare)"},
      {Custom("not a url"), "\"not a url\" is not a usable address"},
      {{"bogus", "", "", "", "", "", "", "s"}, "fill in every field for this provider first (bogus)"},
  };
  for (const auto& c : cases) {
    auto got = Mint(c.cfg);
    ASSERT_FALSE(got) << c.cfg.CacheKey();
    EXPECT_EQ(got.error().Text().rfind(c.want, 0), 0u) << got.error().Text();
    if (!c.cfg.Secret.empty() && c.cfg.Secret != "s") {
      EXPECT_EQ(got.error().Text().find(c.cfg.Secret), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_TRUE(Mint(Cloudflare("")).error().Is(kIncomplete));
}

// Each of these addresses makes the WebRTC stack refuse the whole list; one
// of them in an answer used to fail every dial.
TEST_F(MinterTest, UnusableAddressesInAnAnswerAreSkippedAndNamed) {
  RelayNotes notes;
  auto got = minter_.Mint(base::Context::Background(), id_, Cloudflare("badaddrs"), &notes);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].URLs,
            (std::vector<std::string>{"turn:bad.example.net:3478", "turn:bad.example.net:3478?transport=udp"}));
  EXPECT_EQ(notes.skipped, 3u);
  EXPECT_EQ(notes.Text(),
            "3 addresses skipped: \"turns:bad.example.net:5349?transport=tls\" (the only setting it may carry is "
            "transport=udp or transport=tcp), \"turn:bad.example.net:99999\" (the port must be a number from 1 to "
            "65535), \"turn:…@bad.example.net:3478\" (a user name or password does not belong in the address)");
}

TEST_F(MinterTest, OneAnswerHandsTheStackAtMost64Addresses) {
  RelayNotes notes;
  auto got = minter_.Mint(base::Context::Background(), id_, Cloudflare("flood"), &notes);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(addressCount(*got), kMaxRelayAddresses);
  EXPECT_EQ((*got)[0].URLs.front(), "turn:r0.ex:3478");
  EXPECT_EQ((*got)[0].URLs.back(), "turn:r63.ex:3478");
  EXPECT_EQ(notes.skipped, 0u);
  EXPECT_EQ(notes.overLimit, 10770u - kMaxRelayAddresses);
}

TEST_F(MinterTest, SlowProviderIsCutOffAtTheTimeLimit) {
  minter_.timeout = std::chrono::milliseconds(800);
  const auto start = std::chrono::steady_clock::now();
  auto got = Mint(Cloudflare("slow"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("could not reach the provider: ", 0), 0u) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(MinterTest, TwilioAuthenticatesAsKeyOrAccountAndInheritsCredentials) {
  for (const std::string& secret : {std::string(kTwAuth), std::string(kTwKeyAndSecret)}) {
    auto got = Mint(Twilio(kTwSID, secret));
    ASSERT_TRUE(got) << secret << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    // The entry without credentials takes the top-level user name and password.
    EXPECT_EQ((*got)[0].Username, "tw-user-top");
    EXPECT_EQ((*got)[0].Credential, "tw-pass-top");
    EXPECT_EQ((*got)[0].URLs, (std::vector<std::string>{"turn:global.turn.twilio.com:3478?transport=udp",
                                                         "turn:global.turn.twilio.com:3478?transport=tcp"}));
    EXPECT_EQ((*got)[1].Username, "other");
  }
  // A key id with the account's token is refused: the key is the user then.
  EXPECT_FALSE(Mint(Twilio(kTwSID, "SKwrong:" + std::string(kTwAuth))));
}

TEST_F(MinterTest, SignedRequestsPassNip98Checks) {
  for (const std::string& url : {providers_->base() + "/custom/turn?x=1", providers_->base() + "/custom"}) {
    auto got = Mint(Custom(url));
    ASSERT_TRUE(got) << url << ": " << got.error().Text();
    EXPECT_EQ(addressCount(*got), 2u);
  }
  auto builtIn = Mint(TurnConfig{"tindrell"});
  ASSERT_TRUE(builtIn) << builtIn.error().Text();
  EXPECT_EQ((*builtIn)[0].Username, "tu");

  // Another key, and a clock far off, are refused by the server.
  auto stranger = nostr::NewIdentity();
  ASSERT_TRUE(stranger);
  auto refused = Mint(TurnConfig{"tindrell"}, &*stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the provider refused the request (HTTP 401): refused: unknown key");
  minter_.now = [] { return base::SystemNow() - std::chrono::minutes(10); };
  refused = Mint(TurnConfig{"tindrell"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the provider refused the request (HTTP 401): refused: stale");

  refused = Mint(TurnConfig{"tindrell"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "no account on " + std::string(platform::ThisComputer()) + " yet, so the request cannot be signed");
}

TEST(TurnAuthHeader, IsASignedHttpAuthEvent) {
  auto id = nostr::NewIdentity();
  ASSERT_TRUE(id);
  auto h = turnAuthHeader("https://x.example/getTurns", "GET", *id, base::FromUnixSeconds(1'800'000'000));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->rfind("Nostr ", 0), 0u);
  auto json = base::Base64Decode(h->substr(6));
  ASSERT_TRUE(json);
  auto ev = nostr::EventFromJSON(std::string(base::AsText(*json)));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(nostr::VerifyEvent(*ev));
  EXPECT_EQ(ev->kind, 27235);
  EXPECT_EQ(ev->created_at, 1'800'000'000);
  EXPECT_EQ(ev->pubkey, id->PublicKey());
  ASSERT_EQ(ev->tags.size(), 3u);
  EXPECT_EQ(ev->tags[0], (nostr::Tag{"u", "https://x.example/getTurns"}));
  EXPECT_EQ(ev->tags[1], (nostr::Tag{"method", "GET"}));
  EXPECT_EQ(ev->tags[2][0], "nonce");
  EXPECT_EQ(ev->tags[2][1].size(), 32u);
  EXPECT_EQ(ev->content, "");
}

TEST(Coturn, TimeLimitedCredentials) {
  const auto t = base::FromUnixSeconds(1'700'000'000);
  auto c = CoturnCredentials(" turn:relay.example:3478 ", "  s3cret ", std::chrono::hours(1), t);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "1700003600:tindrell");
  EXPECT_EQ(c->urls, (std::vector<std::string>{"turn:relay.example:3478"}));
  const auto mac = crypto::HmacSha1(crypto::ByteView("s3cret"), crypto::ByteView("1700003600:tindrell"));
  EXPECT_EQ(c->credential, base::Base64Encode(mac.data(), mac.size()));
  EXPECT_EQ(CoturnCredentials("turn:r", "s", std::chrono::seconds(0), t)->username, "1700003600:tindrell");

  auto bad = CoturnCredentials("relay.example:3478", "s", std::chrono::hours(1), t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"relay.example:3478\" is not a relay address — it must start with turn: or turns:");
  EXPECT_TRUE(CoturnCredentials("turn:r", "  ", std::chrono::hours(1), t).error().Is(kIncomplete));
}

TEST(Static, OneServerFromTheFields) {
  TurnConfig c{"static", "", "", "", "TURN:a:3478, stun:b\nturns:c:5349", " user ", "", " pw "};
  auto got = TurnMinter{}.Mint(base::Context::Background(), nullptr, c);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].URLs, (std::vector<std::string>{"turn:a:3478", "turns:c:5349"}));
  EXPECT_EQ((*got)[0].Username, "user");
  EXPECT_EQ((*got)[0].Credential, "pw");
  c.StaticURLs = "stun:only";
  auto bad = StaticCredentials(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"stun:only\" has no turn:/turns: address in it, so nothing would be relayed");
}

TEST(ErrorDetail, PicksTheMostTellingMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"errors":[{"code":10000,"message":"M"}]})", "M"},
      {R"({"message":"","error":"E","detail":"D"})", "E"},
      {R"({"detail":"D"})", "D"},
      {R"({"other":1})", R"({"other":1})"},
      {"  \n", "no details"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"line\x07", "line\xE2\x90\x87"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(turnErrorDetail(body), want) << body;
}

TEST(Answers, AtMostSixteenServersAndSixtyFourAddresses) {
  // 40 credential pairs of 3 addresses each: the first 16 pairs are kept,
  // then 16 x 3 = 48 addresses leave room for all of them.
  std::string body = R"({"iceServers":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) body += ',';
    const std::string n = std::to_string(i);
    body += R"({"urls":["turn:a)" + n + R"(.ex","turn:b)" + n + R"(.ex","turn:c)" + n + R"(.ex"],"username":"u)" + n +
            R"(","credential":"c)" + n + R"("})";
  }
  body += "]}";
  RelayNotes notes;
  auto got = parseICEServers(body, &notes);
  ASSERT_EQ(got.size(), kMaxRelayServers);
  EXPECT_EQ(got.back().Username, "u15");
  EXPECT_EQ(notes.overLimit, 24u * 3);

  // One pair of 100 addresses with a second pair after it: 64 of the first,
  // none of the second, and a server left with no address is not listed.
  body = R"({"iceServers":[{"urls":[)";
  for (int i = 0; i < 100; ++i) body += std::string(i ? "," : "") + "\"turn:h" + std::to_string(i) + ".ex\"";
  body += R"(],"username":"u","credential":"c"},{"urls":"turn:late.ex","username":"u2","credential":"c2"}]})";
  notes = {};
  got = parseICEServers(body, &notes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].URLs.size(), kMaxRelayAddresses);
  EXPECT_EQ(notes.overLimit, 37u);
}

TEST(Answers, ReadersAcceptTheDocumentedShapes) {
  EXPECT_EQ(parseICEServers(R"({"iceServers":{"urls":"turn:a","username":"u","credential":"c"}})").size(), 1u);
  // "urls" wins over "url" when it is usable; otherwise "url" is read.
  auto s = parseICEServers(R"({"iceServers":[{"urls":5,"url":"turn:b","username":"u","credential":"c"}]})");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].URLs, (std::vector<std::string>{"turn:b"}));
  EXPECT_TRUE(parseICEServers(R"({"iceServers":[{"urls":[],"url":"turn:b","username":"u","credential":"c"}]})").empty());
  EXPECT_TRUE(parseICEServers(R"([1,2])").empty());
  EXPECT_TRUE(parseICEServers("").empty());
  auto t = parseTwilioICEServers(R"({"username":"u","password":"","credential":"cc","ice_servers":[{"urls":"turn:x"}]})");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Credential, "cc");
}

}  // namespace
}  // namespace tindrell::turn
