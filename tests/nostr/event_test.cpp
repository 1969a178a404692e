/*
 * Checks how nostr events turn into bytes, ids and signatures and back. The tests build on each
 * other: string escaping first, then the array made from it, then ids and signatures, which hold
 * only if those bytes are exact. The JSON tests cover the other path, where a whole event is
 * written out, read back and compared, and broken input is refused with an error.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/hex.hpp"
#include "nostr/event.hpp"
#include "support/vectors.hpp"

using namespace tindrell;
using nostr::Event;

namespace {

// ASSERT macros return void and cannot be used in a function with a result, so a failed EXPECT
// here does not stop the dereferences. Pass only valid key hex.
crypto::SecretKey KeyFromHex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.ok());
  auto sk = crypto::SecretKey::FromBytes(*b);
  EXPECT_TRUE(sk.ok());
  return *sk;
}

std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

// Escaping must equal JSON.stringify's output byte for byte; the interop test
// checks the same strings against nostr-tools itself.
TEST(EventSerialize, EscapesLikeJsonStringify) {
  // The explicit length 4 keeps the leading NUL, at which a plain literal would end. The slash,
  // 0x7f and U+2028 must come through unescaped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028sep\u2029", "\"line\u2028sep\u2029\""},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
  };
  for (const auto& c : cases) {
    std::string out;
    nostr::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << base::HexEncode(base::ToBytes(c.in));
  }
}

TEST(EventSerialize, CanonicalArray) {
  Event ev;
  ev.pubkey = "ab";
  ev.created_at = 1700000000;
  ev.kind = 1;
  ev.tags = {{"p", "x"}, {"nonce", "1", "2"}};
  ev.content = "hi\n";
  EXPECT_EQ(nostr::Serialize(ev), R"([0,"ab",1700000000,1,[["p","x"],["nonce","1","2"]],"hi\n"])");
  // No tags must give an empty array, not null, or the id would change.
  ev.tags.clear();
  EXPECT_EQ(nostr::Serialize(ev), R"([0,"ab",1700000000,1,[],"hi\n"])");
}

TEST(EventSerialize, Nip59RumorIdRecomputes) {
  TINDRELL_LOAD_VECTOR("nip59.example.json", text);
  auto doc = boost::json::parse(text);
  auto rumor = nostr::EventFromJSON(doc.at("rumor"));
  ASSERT_TRUE(rumor.ok()) << rumor.error().Text();
  // The id is computed from the fields that were read and compared with the published one, so a
  // slip in parsing or escaping shows here.
  EXPECT_EQ(nostr::ComputeID(*rumor), Str(doc.at("rumor").at("id")));
  for (const char* layer : {"seal", "wrap"}) {
    auto ev = nostr::EventFromJSON(doc.at(layer));
    ASSERT_TRUE(ev.ok());
    EXPECT_TRUE(nostr::CheckSignature(*ev).ok()) << layer;
  }
}

TEST(EventSign, SignVerifyAndTamper) {
  const auto sk = KeyFromHex("0beebd062ec8735f4243466049d7747ef5d6594ee838de147f8aab842b15e273");
  Event ev;
  ev.created_at = 1700000000;
  ev.kind = 20101;
  ev.tags = {{"p", "abc"}};
  ev.content = "caf\u00e9 \u2028 \x01 \"q\"";
  // Sign fills in pubkey, id and sig, none of which is set above.
  ASSERT_TRUE(nostr::Sign(ev, sk).ok());
  EXPECT_EQ(ev.pubkey, "611df01bfcf85c26ae65453b772d8f1dfd25c264621c0277e1fc1518686faef9");
  EXPECT_EQ(ev.id, nostr::ComputeID(ev));
  EXPECT_EQ(ev.sig.size(), 128u);
  EXPECT_TRUE(nostr::VerifyEvent(ev));

  Event content = ev;
  // The id is now stale, so the error is the id mismatch and not a bad signature.
  content.content += "x";
  EXPECT_EQ(nostr::CheckSignature(content).Text(), "id does not match the event");

  Event sig = ev;
  // Swaps one hex digit for a different one, so sig stays well-formed and only the signature check
  // can fail.
  sig.sig[10] = sig.sig[10] == '0' ? '1' : '0';
  EXPECT_TRUE(nostr::CheckSignature(sig).Is(nostr::kBadSignature));

  // A different signer with the id recomputed still fails the signature.
  Event other = ev;
  other.pubkey = "a48380f4cfcc1ad5378294fcac36439770f9c878dd880ffa94bb74ea54a6f243";
  // The id covers pubkey, so without this step the id mismatch would be reported first.
  other.id = nostr::ComputeID(other);
  EXPECT_TRUE(nostr::CheckSignature(other).Is(nostr::kBadSignature));

  Event upper = ev;
  for (auto& c : upper.pubkey) c = static_cast<char>(std::toupper(c));
  // The id was not recomputed, so this pins that the event is refused, not which check refuses it.
  EXPECT_FALSE(nostr::VerifyEvent(upper));
  Event unsigned_ev = ev;
  unsigned_ev.sig.clear();
  EXPECT_FALSE(nostr::VerifyEvent(unsigned_ev));

  Event hex = ev;
  EXPECT_TRUE(nostr::SignHex(hex, "0beebd062ec8735f4243466049d7747ef5d6594ee838de147f8aab842b15e273").ok());
  EXPECT_TRUE(nostr::VerifyEvent(hex));
  EXPECT_FALSE(nostr::SignHex(hex, "zz").ok());
  // Zero has the right length and is valid hex, but lies outside the range of secret keys.
  EXPECT_FALSE(nostr::SignHex(hex, std::string(64, '0')).ok());
}

TEST(EventJSON, RoundTripKeepsEveryField) {
  Event ev;
  ev.id = std::string(64, 'a');
  ev.pubkey = std::string(64, 'b');
  ev.created_at = -5;
  ev.kind = 1059;
  ev.tags = {{"p", "q\"\\"}, {}, {"e", "\u2028", "\x1f"}};
  // The text takes 9 bytes with its NUL and the emoji 4, so byte 14 is the literal's own
  // terminator: content has a NUL inside and one at the end.
  ev.content = std::string("nul\0byte \U0001F600", 14);
  ev.sig = std::string(128, 'c');
  auto back = nostr::EventFromJSON(ev.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, ev);

  ev.sig.clear();  // a rumor has no sig member at all
  EXPECT_EQ(ev.ToJSON().find("\"sig\""), std::string::npos);
  back = nostr::EventFromJSON(ev.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ev);
}

TEST(EventJSON, ReadsPeerVariants) {
  // Numbers written as doubles pass if they are whole, null tags read as none, unknown members are
  // ignored, and id, pubkey and sig may be absent.
  auto ev = nostr::EventFromJSON(R"({"kind":1.0,"created_at":1.7e9,"tags":null,"content":"x","extra":[1]})");
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  EXPECT_EQ(ev->kind, 1);
  EXPECT_EQ(ev->created_at, 1700000000);
  EXPECT_TRUE(ev->tags.empty());
}

TEST(EventJSON, RejectsMalformed) {
  // Near misses of accepted input: 1.5 is not whole, 1e300 does not fit the timestamp, null is
  // refused for sig though allowed for tags, and the last string is not UTF-8.
  for (const char* bad : {
           "", "[]", "{\"kind\":", R"({"kind":"1"})", R"({"kind":-1})", R"({"kind":1.5})",
           R"({"created_at":"now"})", R"({"created_at":1e300})", R"({"tags":{}})", R"({"tags":["p"]})",
           R"({"tags":[["p",1]]})", R"({"content":7})", R"({"sig":null})", "{\"content\":\"\xff\"}",
       }) {
    auto ev = nostr::EventFromJSON(bad);
    EXPECT_FALSE(ev.ok()) << bad;
    // The rfind from position 0 is a prefix test. The guard is needed because EXPECT_FALSE does
    // not stop the loop when parsing succeeded.
    if (!ev.ok()) { EXPECT_EQ(ev.error().Text().rfind("event: ", 0), 0u) << ev.error().Text(); }
  }
}

}  // namespace
