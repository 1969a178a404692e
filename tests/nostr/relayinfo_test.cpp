#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "nostr/identity.hpp"
#include "nostr/pool.hpp"
#include "nostr/relayinfo.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

TEST(RelayInfo, LimitsAreReadMemberByMemberAndBadValuesIgnored) {
  auto full = nostr::ParseRelayInfo(
      R"({"name":"x","limitation":{"max_message_length":65536,"max_content_length":8196,"min_pow_difficulty":20,)"
      R"("auth_required":true,"payment_required":true,"restricted_writes":true}})");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->maxMessageLength, 65536);
  EXPECT_EQ(full->maxContentLength, 8196);
  EXPECT_EQ(full->minPowDifficulty, 20);
  EXPECT_TRUE(full->authRequired && full->paymentRequired && full->restrictedWrites);

  struct Case {
    const char* doc;
    std::optional<std::int64_t> maxMessage;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", std::nullopt},
           {R"({"limitation":[]})", std::nullopt},
           {R"({"limitation":{"max_message_length":"65536"}})", std::nullopt},
           {R"({"limitation":{"max_message_length":-5}})", std::nullopt},
           {R"({"limitation":{"max_message_length":1.5e4}})", std::nullopt},
           {R"({"limitation":{"max_message_length":10}})", std::nullopt},  // nothing fits: a broken document
           {R"({"limitation":{"max_message_length":18446744073709551615}})", std::nullopt},
           {R"({"limitation":{"max_message_length":600,"auth_required":"yes"}})", 600},
       }) {
    auto info = nostr::ParseRelayInfo(c.doc);
    ASSERT_TRUE(info.ok()) << c.doc;
    EXPECT_EQ(info->maxMessageLength, c.maxMessage) << c.doc;
    EXPECT_FALSE(info->authRequired) << c.doc;
  }
  for (const char* bad : {"", "[]", "\"text\"", "{", "null"}) EXPECT_FALSE(nostr::ParseRelayInfo(bad).ok()) << bad;
  EXPECT_FALSE(nostr::ParseRelayInfo(std::string(nostr::kRelayInfoMax + 1, ' ')).ok());

  EXPECT_EQ(nostr::RelayInfoURL("wss://relay.example.com/inbox"), "https://relay.example.com/inbox");
  EXPECT_EQ(nostr::RelayInfoURL("WS://127.0.0.1:7000"), "http://127.0.0.1:7000");
}

// An event over a relay's stated limit is not sent to it: that relay's
// refusal is counted at once and names the limit, while a relay without the
// limit takes the same event.
TEST(RelayInfo, AnEventOverARelaysStatedLimitIsNotSentToIt) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay small, large;
  ASSERT_TRUE(small.Start()) << small.Output();
  ASSERT_TRUE(large.Start()) << large.Output();
  std::atomic<int> asked{0};
  nostr::PoolConfig cfg;
  cfg.URLs = {small.url(), large.url()};
  cfg.AllowPrivateAddrs = true;
  cfg.PublishTimeout = 10s;
  cfg.FetchInfo = [&](const Context&, const std::string& url) -> base::Result<std::string> {
    ++asked;
    if (url == nostr::RelayInfoURL(small.url())) return std::string(R"({"limitation":{"max_message_length":2048}})");
    return base::Error::New("no document");
  };
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  auto learned = [&] {
    auto st = p->Status();
    return p->Connected() == 2 && st[0].maxMessageLength == 2048;
  };
  while (!learned() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(learned());
  EXPECT_FALSE(p->Status()[1].maxMessageLength);

  static const auto sk = *crypto::SecretKey::Generate();
  nostr::Event big;
  big.kind = 1;
  big.created_at = base::UnixSeconds(base::SystemNow());
  big.content = std::string(4000, 'a');
  ASSERT_FALSE(nostr::Sign(big, sk));
  base::Error e = p->Publish(Context::Background(), big);
  EXPECT_FALSE(e) << e.Text();  // the large relay took it
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!p->Status()[0].health.Degraded && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto st = p->Status();
  EXPECT_TRUE(st[0].health.Degraded);
  EXPECT_EQ(nostr::RelayErrorInWords(st[0].health.Error), "refuses events over 2 KiB") << st[0].health.Error;
  EXPECT_FALSE(st[1].health.Degraded) << st[1].health.Error;
  EXPECT_GE(st[1].lastOKMillis, 0);
  EXPECT_EQ(st[0].lastOKMillis, -1) << "the small relay was sent the event";
  EXPECT_EQ(asked.load(), 2);
  p->Close();
}

}  // namespace
