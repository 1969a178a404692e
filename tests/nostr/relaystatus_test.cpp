#include <gtest/gtest.h>

#include "nostr/relaystatus.hpp"

using namespace tindrell;
using nostr::RelayInfo;
using nostr::RelayStatus;

namespace {

TEST(RelayStatus, FailuresReadAsWordsFromTheRelaysPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"wss://nos.lol: msg: auth-required: we only accept events from registered users", "asks for sign-in (AUTH)"},
      {"msg: restricted: not allowed", "refuses this account (restricted)"},
      {"wss://a.example: msg: rate-limited: slow down there chief", "rate-limited"},
      {"msg: pow: difficulty 28 is required", "needs proof of work"},
      {"msg: blocked: you are banned", "has blocked this account"},
      {"msg: invalid: event creation date is too far off", "calls the event invalid"},
      {"msg: error: could not connect to the database", "reports an error of its own"},
      {"msg:  rate-limited: spaced", "rate-limited"},
      // The relay's own words, made safe for a terminal, when it names no prefix.
      {"msg: we are closed\x1b[2J", "refused: we are closed\u241b[2J"},
      {"msg: ", "refused the event"},
      // A URL that itself contains "msg: " does not hide the relay's message.
      {"wss://msg: .example: msg: pow: 20", "needs proof of work"},
      {"dial wss://x.example: connect: Connection refused", "not reachable"},
      {"wss://x.example: not connected", "not reachable"},
      {"wss://x.example: read: End of file", "not reachable"},
      // What the pool says of an event over the relay's stated limit.
      {"wss://x.example: event too large for this relay: its limit is 65536 bytes", "refuses events over 64 KiB"},
      {"event too large for this relay: its limit is 600 bytes", "refuses events over 600 bytes"},
      // Time run out with no connection: the relay was not reached.
      {"wss://x.example: context deadline exceeded", "not reachable"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(nostr::RelayErrorInWords(err), want) << err;
  // On a connected relay the time that ran out was the one for its OK.
  const std::vector<std::pair<std::string, std::string>> connected = {
      {"wss://x.example: context deadline exceeded", "did not confirm the event in time"},
      {"context deadline exceeded", "did not confirm the event in time"},
      {"wss://x.example: msg: rate-limited: slow down", "rate-limited"},
      {"wss://x.example: read: End of file", "not reachable"},
  };
  for (const auto& [err, want] : connected) EXPECT_EQ(nostr::RelayErrorInWords(err, true), want) << err;
}

TEST(RelayStatus, RowsSummaryAndAlarm) {
  RelayStatus up;
  up.health.URL = "wss://up.example";
  up.health.Connected = true;
  up.health.LastEvent = 1000 - 75;
  up.lastOKMillis = 85;
  RelayStatus refusing = up;
  refusing.health.URL = "wss://refusing.example";
  refusing.health.Degraded = true;
  refusing.health.Error = "wss://refusing.example: msg: auth-required: sign in";
  RelayStatus down;
  down.health.URL = "wss://down.example";
  down.health.Error = "dial wss://down.example: resolve: Host not found";

  auto r = nostr::RowFor(up, 1000);
  EXPECT_EQ(r.state, "connected");
  EXPECT_EQ(r.lastEvent, "1m ago");
  EXPECT_EQ(r.lastOK, "85 ms");
  EXPECT_EQ(r.problem, "");
  r = nostr::RowFor(refusing, 1000);
  EXPECT_EQ(r.state, "degraded");
  EXPECT_EQ(r.problem, "asks for sign-in (AUTH)");
  r = nostr::RowFor(down, 1000);
  EXPECT_EQ(r.state, "not connected");
  EXPECT_EQ(r.lastEvent, "—");
  EXPECT_EQ(r.lastOK, "—");
  EXPECT_EQ(r.problem, "not reachable");

  const std::vector<std::pair<std::vector<RelayStatus>, std::pair<std::string, nostr::RelayAlarm>>> cases = {
      {{up, refusing, down}, {"Relays: 2 of 3 connected", nostr::RelayAlarm::none}},
      {{up, down, down}, {"Relays: 1 of 3 connected", nostr::RelayAlarm::warning}},
      {{up, down}, {"Relays: 1 of 2 connected", nostr::RelayAlarm::none}},
      {{down, down}, {"Relays: 0 of 2 connected", nostr::RelayAlarm::alarm}},
      {{}, {"Relays: 0 of 0 connected", nostr::RelayAlarm::alarm}},
  };
  for (const auto& [all, want] : cases) {
    EXPECT_EQ(nostr::RelaySummary(all), want.first);
    EXPECT_EQ(nostr::AlarmFor(all), want.second) << want.first;
  }
}

// What a relay's document states, in the limits column, and the two
// demands no event of ours meets, in the problem column unless a real
// failure is there already.
TEST(RelayStatus, StatedLimitsAndUnmetDemands) {
  auto info = [](auto fill) {
    RelayInfo i;
    fill(i);
    return i;
  };
  struct Case {
    const char* name;
    RelayInfo info;
    std::string limits;
    std::string unmet;
  } cases[] = {
      {"nothing stated", {}, "", ""},
      {"sign-in", info([](RelayInfo& i) { i.authRequired = true; }), "sign-in required", ""},
      {"restricted writes", info([](RelayInfo& i) { i.restrictedWrites = true; }), "writes restricted", ""},
      {"a message limit", info([](RelayInfo& i) { i.maxMessageLength = 65536; }), "messages up to 64 KiB", ""},
      {"a small message limit", info([](RelayInfo& i) { i.maxMessageLength = 900; }), "messages up to 900 bytes", ""},
      {"a content limit", info([](RelayInfo& i) { i.maxContentLength = 8196; }), "content up to 8196 characters", ""},
      {"payment", info([](RelayInfo& i) { i.paymentRequired = true; }), "paid relay",
       "takes events only from paying accounts"},
      {"proof of work", info([](RelayInfo& i) { i.minPowDifficulty = 20; }), "proof of work of 20 bits",
       "needs proof of work of 20 bits, which this client's requests do not carry"},
      {"everything at once", info([](RelayInfo& i) {
         i.paymentRequired = true;
         i.minPowDifficulty = 8;
         i.authRequired = true;
         i.restrictedWrites = true;
         i.maxMessageLength = 4096;
         i.maxContentLength = 2000;
       }),
       "paid relay; proof of work of 8 bits; sign-in required; writes restricted; messages up to 4 KiB; content up to "
       "2000 characters",
       "takes events only from paying accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nostr::LimitsInWords(c.info), c.limits);
    EXPECT_EQ(nostr::UnmetDemand(c.info), c.unmet);
    RelayStatus s;
    s.health.URL = "wss://r.example";
    s.health.Connected = true;
    s.info = c.info;
    s.infoSettled = true;
    auto row = nostr::RowFor(s, 1000);
    EXPECT_EQ(row.limits, c.limits);
    EXPECT_EQ(row.problem, c.unmet);
    // A failure the relay gave is what the problem column shows.
    s.health.Error = "wss://r.example: msg: rate-limited: slow down";
    EXPECT_EQ(nostr::RowFor(s, 1000).problem, "rate-limited");
  }
  RelayStatus unread;
  unread.health.URL = "wss://r.example";
  EXPECT_EQ(nostr::RowFor(unread, 1000).limits, "—");
  unread.infoSettled = true;  // no document to be had
  EXPECT_EQ(nostr::RowFor(unread, 1000).limits, "");
}

}  // namespace
