/*
 * Checks that leading zero bits are counted correctly and that mining leaves an event whose id
 * meets the requested count. Bits is tested first, on hex strings and raw hashes, because the
 * mining tests then use it to judge their results. Mine edits the event in place, so each success
 * case recomputes the id from the final fields and compares it with the stored one. The last two
 * tests cancel the context before and during a search.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/context.hpp"
#include "nostr/event.hpp"
#include "nostr/pow.hpp"
#include "support/vectors.hpp"

using namespace tindrell;
using nostr::Event;

namespace {

// Each leading zero digit adds four bits and the first nonzero digit adds its own leading zeros:
// "002f" gives 4 + 4 + 2 = 10. Counting stops at a character that is not hex, so "00g0" gives 8.
TEST(PowBits, Table) {
  struct Case {
    std::string id;
    int bits;
  } cases[] = {
      {"", 0},       {"000f", 12}, {"0008", 12}, {"0007", 13},  {"1fff", 3},  {"2", 2},   {"3", 2},
      {"4", 1},      {"7", 1},     {"8", 0},     {"f", 0},      {"F", 0},     {"0A", 4},  {"00g0", 8},
      {"0-", 4},     {"0000", 16}, {"000000000e9d97a1ab09fc381030b346cdd7a142ad57e6df0b46dc9bef6c7e2d", 36},
      {"002f", 10},  {std::string(64, '0'), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(nostr::Bits(c.id), c.bits) << c.id;

  crypto::Hash32 h{};
  EXPECT_EQ(nostr::Bits(h), 256);
  // Two zero bytes give 16 bits and 0x07 adds five more, hence 21.
  h[2] = 0x07;
  EXPECT_EQ(nostr::Bits(h), 21);
}

TEST(PowBits, Nip13Vectors) {
  TINDRELL_LOAD_VECTOR("nip13.vectors.json", text);
  auto doc = boost::json::parse(text);
  for (const auto& ex : doc.at("difficulty_examples").as_array()) {
    EXPECT_EQ(nostr::Bits(std::string(ex.at("id_prefix_hex").as_string())), ex.at("difficulty").as_int64());
  }
  auto ev = nostr::EventFromJSON(doc.at("mined_event"));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(nostr::ComputeID(*ev), ev->id);
  EXPECT_TRUE(nostr::CheckSignature(*ev).ok());
  EXPECT_GE(nostr::Bits(ev->id), 21);
  EXPECT_EQ(nostr::Bits(ev->id), doc.at("mined_event_difficulty").as_int64());
}

Event Sample() {
  Event ev;
  ev.pubkey = "a48380f4cfcc1ad5378294fcac36439770f9c878dd880ffa94bb74ea54a6f243";
  ev.created_at = 1651794653;
  ev.kind = 1059;
  // Two nonce tags, one of them without a value, sit among the others so that mining has to remove
  // both and keep p and e in order.
  ev.tags = {{"nonce", "99", "3"}, {"p", "abc"}, {"nonce"}, {"e", "x"}};
  ev.content = "quote\" back\\ ctl\x01 sep\u2028 \u00e9";
  return ev;
}

TEST(PowMine, ReplacesNonceAndMeetsTarget) {
  for (int target : {0, -3, 1, 12}) {
    Event ev = Sample();
    ASSERT_TRUE(nostr::Mine(base::Context::Background(), ev, target).ok());
    const nostr::Tags want_head = {{"p", "abc"}, {"e", "x"}};
    ASSERT_EQ(ev.tags.size(), 3u);
    EXPECT_EQ(nostr::Tags(ev.tags.begin(), ev.tags.begin() + 2), want_head);
    const nostr::Tag& nonce = ev.tags.back();
    ASSERT_EQ(nonce.size(), 3u);
    EXPECT_EQ(nonce[0], "nonce");
    EXPECT_EQ(nonce[2], std::to_string(target));
    EXPECT_EQ(ev.id, nostr::ComputeID(ev)) << "target " << target;
    EXPECT_EQ(ev.created_at, 1651794653);
    EXPECT_EQ(ev.pubkey, Sample().pubkey);
    // With no bits required the first attempt already qualifies, so the nonce stays at "0".
    if (target <= 0) {
      EXPECT_EQ(nonce[1], "0");
    } else {
      EXPECT_GE(nostr::Bits(ev.id), target);
    }
  }
}

TEST(PowMine, NonceCrossesDigitBoundaries) {
  // Target 12 needs about 4096 attempts: the nonce passes 9, 99 and 999, so
  // the in-place counter must grow correctly. Check every winner recomputes.
  Event ev = Sample();
  ev.tags.clear();
  for (int round = 0; round < 4; ++round) {
    // Changing the content gives each round a different search; from the second round on, the
    // event also carries the previous nonce tag.
    ev.content += "more";
    ASSERT_TRUE(nostr::Mine(base::Context::Background(), ev, 12).ok());
    EXPECT_EQ(ev.id, nostr::ComputeID(ev));
    EXPECT_GE(nostr::Bits(ev.id), 12);
  }
}

TEST(PowMine, CancelledBeforeStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Event ev = Sample();
  auto err = nostr::Mine(ctx, ev, 8);
  EXPECT_EQ(err.Text(), "pow: mine aborted: context canceled");
  EXPECT_TRUE(err.Is(base::kCanceled));
}

TEST(PowMine, CancelStopsAtNextCheck) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::uint64_t> reports;
  Event ev = Sample();
  // 256 bits is never reached; cancelling from the first progress report
  // must end the search at the following check, 65536 attempts later.
  auto err = nostr::Mine(ctx, ev, 256, [&, c = cancel](std::uint64_t n) {
    reports.push_back(n);
    c();
  });
  EXPECT_TRUE(err.Is(base::kCanceled));
  // A second entry would mean that the search reported progress again after being cancelled.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{65536}));
}

}  // namespace
