#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <set>

#include "base/context.hpp"
#include "base/hex.hpp"
#include "nostr/pow.hpp"
#include "nostr/wrap.hpp"
#include "proto/proto.hpp"
#include "support/vectors.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using nostr::Event;

namespace {

// EXPECT_* is used in the helpers that return a value, because ASSERT_* compiles only in functions
// returning void.
nostr::IdentityPtr NewID() {
  auto id = nostr::NewIdentity();
  EXPECT_TRUE(id.ok());
  return std::make_shared<const nostr::Identity>(*id);
}

// The conversation key comes from one side's secret and the other side's public key, and both
// directions give the same key. The tests rely on that: SealByHand derives it as the sender,
// TwoWrapsOfOneEnvelopeDiffer as the recipient.
crypto::Hash32 ConvKey(const crypto::SecretKey& sk, const std::string& pub_hex) {
  auto pub = base::HexDecode(pub_hex);
  EXPECT_TRUE(pub.ok());
  auto ck = crypto::Nip44ConversationKey(sk, *pub);
  EXPECT_TRUE(ck.ok());
  return *ck;
}

// NIP-44 v2 encryption written out, including the extended length prefix
// (00 00 + u32) that our encryptor does not produce but peers may send.
std::string Nip44AnyLength(std::string_view plaintext, const crypto::Hash32& ck) {
  crypto::Hash32 nonce;
  crypto::RandomFill(nonce.data(), nonce.size());
  auto keys = crypto::HkdfExpand(ck, nonce, 76);
  EXPECT_TRUE(keys.ok());
  crypto::Hash32 chacha_key, hmac_key;
  std::array<std::uint8_t, 12> chacha_nonce;
  std::copy_n(keys->begin(), 32, chacha_key.begin());
  std::copy_n(keys->begin() + 32, 12, chacha_nonce.begin());
  std::copy_n(keys->begin() + 44, 32, hmac_key.begin());
  const std::size_t n = plaintext.size();
  std::size_t padded = 32;
  if (n > 32) {
    std::size_t next = 1;
    while (next < n) next <<= 1;
    const std::size_t chunk = next <= 256 ? 32 : next / 8;
    padded = chunk * ((n - 1) / chunk + 1);
  }
  base::Bytes buf;
  if (n <= 65535) {
    buf = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  } else {
    buf = {0, 0, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  buf.insert(buf.end(), plaintext.begin(), plaintext.end());
  buf.resize(buf.size() + padded - n, 0);
  const base::Bytes ct = crypto::ChaCha20(chacha_key, chacha_nonce, buf);
  base::Bytes mac_input(nonce.begin(), nonce.end());
  mac_input.insert(mac_input.end(), ct.begin(), ct.end());
  const auto mac = crypto::HmacSha256(hmac_key, mac_input);
  // Reserved up front: GCC 12 (-O2, thread sanitizer) takes the growth of a
  // one-byte vector by insert for an out-of-bounds copy.
  base::Bytes payload;
  payload.reserve(1 + nonce.size() + ct.size() + mac.size());
  payload.push_back(2);
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), ct.begin(), ct.end());
  payload.insert(payload.end(), mac.begin(), mac.end());
  return base::Base64Encode(payload);
}

// Builds a gift wrap by hand around any rumor, so that tests can send what
// WrapPoW refuses to build (unknown types, odd kinds, forged fields).
Event SealByHand(const nostr::Identity& sender, const std::string& recipient, Event rumor,
                 bool break_seal_sig = false) {
  // A pubkey set by the caller is kept, which lets a test forge the rumor's author. The id is
  // computed after this so that it matches whichever pubkey is used.
  if (rumor.pubkey.empty()) rumor.pubkey = sender.PublicKey();
  rumor.id = nostr::ComputeID(rumor);
  Event seal;
  seal.kind = 13;
  // Seal and wrap take the rumor's time unchanged, without the backdating WrapPoW applies, so the
  // extreme times in UnwrapInnerChecks reach all three layers.
  seal.created_at = rumor.created_at;
  seal.content = Nip44AnyLength(rumor.ToJSON(), ConvKey(sender.Secret(), recipient));
  EXPECT_TRUE(nostr::Sign(seal, sender.Secret()).ok());
  // Changes one hex digit after signing, so the seal's id and content stay intact and just the
  // signature is wrong. The wrap is built and signed afterwards around the damaged seal, so the
  // outer checks still pass and the failure has to come from the seal.
  if (break_seal_sig) seal.sig[0] = seal.sig[0] == 'a' ? 'b' : 'a';
  // A fresh key for each wrap; its public half ends up as the wrap's pubkey, which the recipient
  // needs to derive the outer conversation key.
  auto eph = crypto::SecretKey::Generate();
  Event wrap;
  wrap.kind = 1059;
  wrap.created_at = rumor.created_at;
  wrap.tags = {{"p", recipient}};
  wrap.content = Nip44AnyLength(seal.ToJSON(), ConvKey(*eph, recipient));
  EXPECT_TRUE(nostr::Sign(wrap, *eph).ok());
  return wrap;
}

// Leaves pubkey and id empty; SealByHand fills them in.
Event Rumor(int kind, std::int64_t created_at, std::string content) {
  Event r;
  r.kind = kind;
  r.created_at = created_at;
  r.content = std::move(content);
  return r;
}

// GoogleTest builds a new fixture object for each test, so the identities are never shared between
// tests.
class WrapTest : public ::testing::Test {
 protected:
  nostr::IdentityPtr alice = NewID(), bob = NewID();
  base::Context bg = base::Context::Background();

  proto::Envelope Env(std::string_view type, std::string rid = {}) {
    auto env = proto::NewEnvelope(type);
    env.RID = std::move(rid);
    env.Body = R"({"text":"caf\u00e9 \u2028 \n"})";
    return env;
  }
  // Kind 0 leaves the choice of rumor kind to WrapPoW, which takes it from the envelope type.
  // Passing the envelope's own TS as the current time gives the tests a fixed point to measure the
  // backdated times against.
  base::Result<Event> Wrap(const proto::Envelope& env, int kind = 0, int difficulty = 0) {
    return nostr::WrapPoW(bg, alice, bob->PublicKey(), kind, env, difficulty, base::FromUnixSeconds(env.TS));
  }
};

TEST(Nip59Example, LayeringStepOpensTheExample) {
  TINDRELL_LOAD_VECTOR("nip59.example.json", text);
  auto doc = boost::json::parse(text);
  auto wrap = nostr::EventFromJSON(doc.at("wrap"));
  ASSERT_TRUE(wrap.ok());
  auto recipient = nostr::IdentityFromHex(std::string(doc.at("recipient_sec").as_string()));
  ASSERT_TRUE(recipient.ok());
  auto want = nostr::EventFromJSON(doc.at("rumor"));
  ASSERT_TRUE(want.ok());

  // UnwrapRumor peels off the two encrypted layers without judging the rumor's kind, which is why
  // it can open the published kind 1 example.
  auto rumor = nostr::UnwrapRumor(recipient->Secret(), *wrap);
  ASSERT_TRUE(rumor.ok()) << rumor.error().Text();
  EXPECT_EQ(*rumor, *want);

  // The full Unwrap accepts only our rumor kinds; the example is a kind 1 note.
  auto v = nostr::Unwrap(&*recipient, *wrap);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "nostrx: unwrap: unexpected rumor kind 1");

  auto author = nostr::IdentityFromHex(std::string(doc.at("author_sec").as_string()));
  ASSERT_TRUE(author.ok());
  // The author wrote the inner message but is not the wrap's recipient, so this secret yields
  // another conversation key and the first decryption already fails.
  auto wrong = nostr::UnwrapRumor(author->Secret(), *wrap);
  ASSERT_FALSE(wrong.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason after the colon is left open.
  EXPECT_EQ(wrong.error().Text().rfind("failed to decrypt seal: ", 0), 0u) << wrong.error().Text();
}

TEST_F(WrapTest, RoundTripWithoutPow) {
  const auto env = Env(proto::kTypeExecResult, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  auto wrap = Wrap(env);
  ASSERT_TRUE(wrap.ok()) << wrap.error().Text();
  EXPECT_EQ(wrap->kind, 1059);
  EXPECT_EQ(wrap->tags, (nostr::Tags{{"p", bob->PublicKey()}}));
  // The wrap must not reveal the sender; alice's key shows up only after decryption, as the
  // author.
  EXPECT_NE(wrap->pubkey, alice->PublicKey());
  EXPECT_TRUE(nostr::VerifyEvent(*wrap));
  EXPECT_LE(wrap->created_at, env.TS);
  // Together with the line above, the wrap's time lies in the half-open range (TS -
  // kJitterSeconds, TS]: never in the future, and always less than the full jitter in the past.
  EXPECT_GT(wrap->created_at, env.TS - nostr::kJitterSeconds);

  auto v = nostr::Unwrap(bob, *wrap);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Author, alice->PublicKey());
  EXPECT_EQ(v->Kind, proto::kKindResponse);
  // The rumor keeps the exact time. Only the outer layers are backdated, so freshness has to be
  // judged on this value and not on the wrap's.
  EXPECT_EQ(base::UnixSeconds(v->CreatedAt), env.TS);
  EXPECT_EQ(v->WrapID, wrap->id);
  EXPECT_EQ(v->Envelope.ID, env.ID);
  EXPECT_EQ(v->Envelope.RID, env.RID);
  EXPECT_EQ(v->Envelope.Type, env.Type);
  EXPECT_EQ(v->Envelope.TS, env.TS);
  EXPECT_EQ(v->Envelope.Body, env.Body);

  // Only the recipient can open it.
  auto other = nostr::Unwrap(alice, *wrap);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text().rfind("nostrx: unwrap: failed to decrypt seal: ", 0), 0u) << other.error().Text();
}

TEST_F(WrapTest, TwoWrapsOfOneEnvelopeDiffer) {
  const auto env = Env(proto::kTypeSysPing);
  std::set<std::string> pubkeys, contents;
  std::set<std::int64_t> wrap_times, seal_times;
  for (int i = 0; i < 3; ++i) {
    auto wrap = Wrap(env);
    ASSERT_TRUE(wrap.ok());
    pubkeys.insert(wrap->pubkey);
    contents.insert(wrap->content);
    wrap_times.insert(wrap->created_at);
    // Opens the outer layer by hand, because Unwrap does not return the seal and its backdated
    // time could not be checked otherwise.
    auto seal_json = crypto::Nip44Decrypt(wrap->content, ConvKey(bob->Secret(), wrap->pubkey));
    ASSERT_TRUE(seal_json.ok());
    auto seal = nostr::EventFromJSON(*seal_json);
    ASSERT_TRUE(seal.ok());
    EXPECT_EQ(seal->kind, 13);
    EXPECT_EQ(seal->pubkey, alice->PublicKey());
    EXPECT_TRUE(seal->tags.empty());
    EXPECT_LE(seal->created_at, env.TS);
    EXPECT_GT(seal->created_at, env.TS - nostr::kJitterSeconds);
    seal_times.insert(seal->created_at);
    auto v = nostr::Unwrap(bob, *wrap);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Author, alice->PublicKey());
    EXPECT_EQ(v->Envelope.ID, env.ID);
  }
  // Sets drop duplicates, so a size of 3 proves that each round used a new one-time key and gave a
  // new ciphertext.
  EXPECT_EQ(pubkeys.size(), 3u);
  EXPECT_EQ(contents.size(), 3u);
  // Three equal draws out of 172800 would mean the times are not random.
  EXPECT_GT(wrap_times.size(), 1u);
  // With even draws, three equal times have a chance of 1 in 172800 squared, about 3 in 100
  // billion. Asking for three distinct times would fail by chance far more often.
  EXPECT_GT(seal_times.size(), 1u);
}

TEST_F(WrapTest, ProofOfWork) {
  const auto env = Env(proto::kTypePairBeacon);
  auto wrap = Wrap(env, 0, 10);
  ASSERT_TRUE(wrap.ok()) << wrap.error().Text();
  ASSERT_EQ(wrap->tags.size(), 2u);
  EXPECT_EQ(wrap->tags[0], (nostr::Tag{"p", bob->PublicKey()}));
  EXPECT_EQ(wrap->tags[1][0], "nonce");
  // The last element of the nonce tag states the difficulty aimed for, while the id may happen to
  // have more leading zero bits. Hence the exact match here and the lower bound below.
  EXPECT_EQ(wrap->tags[1][2], "10");
  EXPECT_GE(nostr::Bits(wrap->id), 10);
  EXPECT_TRUE(nostr::VerifyEvent(*wrap));
  auto v = nostr::Unwrap(bob, *wrap);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Kind, proto::kKindPairing);

  // The context is cancelled before mining starts. Difficulty 30 needs about 2^30, roughly a
  // billion, hashes on average, so the call will hardly find a result before it sees the
  // cancellation.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  auto aborted = nostr::WrapPoW(ctx, alice, bob->PublicKey(), 0, env, 30, base::FromUnixSeconds(env.TS));
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().Text(), "nostrx: wrap: mine pow: pow: mine aborted: context canceled");
  // The cause stays recognisable through the added text prefixes, so callers can test for
  // cancellation without parsing the message.
  EXPECT_TRUE(aborted.error().Is(base::kCanceled));
}

TEST_F(WrapTest, WrapRefusesBadInput) {
  const auto ok_env = Env(proto::kTypeSysPing);
  const auto t = base::FromUnixSeconds(ok_env.TS);
  auto text = [&](const base::Result<Event>& r) { return r.ok() ? std::string("<ok>") : r.error().Text(); };

  // The pointer form of the call is used here, since an envelope passed by reference cannot be
  // null.
  EXPECT_EQ(text(nostr::WrapPoW(bg, nullptr, bob->PublicKey(), 0, &ok_env, 0, t)),
            "nostrx: wrap: nil sender identity");
  EXPECT_EQ(text(nostr::WrapPoW(bg, alice.get(), bob->PublicKey(), 0, nullptr, 0, t)), "nostrx: wrap: nil envelope");
  std::string upper = bob->PublicKey();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Hex must be lower case. Sixty-four f digits are well-formed hex but lie above the secp256k1
  // field prime, so they are no valid x coordinate; the other two fail on length.
  for (const std::string& bad : {upper, std::string(64, 'f'), std::string("abc"), std::string()}) {
    EXPECT_EQ(text(nostr::WrapPoW(bg, alice, bad, 0, ok_env, 0, t)), "nostrx: wrap: invalid recipient pubkey");
  }

  auto unknown = Env("foo.bar");
  EXPECT_EQ(text(Wrap(unknown)), "nostrx: wrap: no kind for type \"foo.bar\"");

  auto big = Env(proto::kTypeSysPing);
  // The JSON around the filler takes 8 characters, 6 before and 2 after, so the body is 32769
  // bytes, one more than 32 KB.
  big.Body = R"({"x":")" + std::string(32769 - 8, 'a') + R"("})";
  ASSERT_EQ(big.Body.size(), 32769u);
  auto r = Wrap(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "nostrx: wrap: E_BAD_REQUEST: body exceeds 32 KB");
  // The validation error can still be reached as a typed proto::Error beneath the prefix, which
  // gives callers its code.
  ASSERT_NE(r.error().As<proto::Error>(), nullptr);
  EXPECT_EQ(r.error().As<proto::Error>()->Code, proto::kEBadRequest);

  // rid is not length-checked by validation, so the size limit is what stops it.
  auto long_rid = Env(proto::kTypeExecResult, std::string(70000, 'R'));
  r = Wrap(long_rid);
  ASSERT_FALSE(r.ok());
  // The rid alone is 70000 bytes and the remaining fields add little, so the reported size starts
  // with 7. The exact number is not pinned because it depends on the encoded envelope.
  EXPECT_EQ(r.error().Text().rfind("nostrx: wrap: envelope is 7", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find(" bytes, max 65536"), std::string::npos);
}

TEST_F(WrapTest, UnwrapOuterChecks) {
  auto wrap = Wrap(Env(proto::kTypeSysPing));
  ASSERT_TRUE(wrap.ok());

  Event note = *wrap;
  // Changing the kind also invalidates the id and signature, yet the answer is kNotGiftWrap: the
  // kind is checked first, and an ordinary event is not reported as a forged wrap.
  note.kind = 1;
  auto r = nostr::Unwrap(bob, note);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == nostr::kNotGiftWrap);
  EXPECT_EQ(r.error().Text(), "nostrx: event is not a gift wrap");

  EXPECT_EQ(nostr::Unwrap(nullptr, *wrap).error().Text(), "nostrx: unwrap: nil recipient identity");

  Event unsigned_wrap = *wrap;
  unsigned_wrap.sig.clear();
  EXPECT_EQ(nostr::Unwrap(bob, unsigned_wrap).error().Text(), "nostrx: unwrap: gift wrap is unsigned");

  Event forged = *wrap;
  // Picks a digit that differs from the present one, so the signature remains valid hex and really
  // changes.
  forged.sig[5] = forged.sig[5] == '0' ? '1' : '0';
  EXPECT_EQ(nostr::Unwrap(bob, forged).error().Text(), "nostrx: unwrap: gift wrap signature: bad signature");
  Event edited = *wrap;
  // The signature is untouched, but the id is a hash that includes created_at, so it no longer
  // matches the event.
  edited.created_at += 1;
  EXPECT_EQ(nostr::Unwrap(bob, edited).error().Text().rfind("nostrx: unwrap: gift wrap signature: ", 0), 0u);

  // The layering step on its own refuses keys that cannot be a counterparty.
  std::string upper = wrap->pubkey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& bad : {std::string(64, 'f'), upper, std::string("abcd")}) {
    Event e = *wrap;
    // Replacing the pubkey breaks the wrap's signature too, but UnwrapRumor answers with the key
    // error.
    e.pubkey = bad;
    auto r2 = nostr::UnwrapRumor(bob->Secret(), e);
    EXPECT_EQ(r2.ok() ? "<ok>" : r2.error().Text(), "failed to decrypt seal: invalid counterparty pubkey") << bad;
  }
}

TEST_F(WrapTest, UnwrapInnerChecks) {
  const std::int64_t ts = 1'700'000'000;
  // The inner ts parameter is separate from the rumor's created_at, so a case can set the two
  // apart.
  auto env_json = [](std::string_view type, std::int64_t ts) {
    return R"({"v":1,"id":"01HZZZZZZZZZZZZZZZZZZZZZZZ","rid":"01HZZZZZZZZZZZZZZZZZZZZZZY","type":")" +
           std::string(type) + R"(","ts":)" + std::to_string(ts) + R"(,"body":{}})";
  };
  // Each case spoils one thing in a rumor that would otherwise unwrap, so the expected text shows
  // which check caught it. The time cases mark the limit: 300 s of difference passes and 301 s
  // does not. The oversized content is not JSON either, and the size error shows that length is
  // checked before parsing.
  struct Case {
    const char* name;
    Event rumor;
    bool break_seal = false;
    std::string want;  // empty: unwraps
  } cases[] = {
      {"kind/type mismatch", Rumor(20102, ts, env_json("exec.run", ts)), false,
       "nostrx: unwrap: type \"exec.run\" does not belong in kind 20102"},
      {"unknown type passes", Rumor(20103, ts, env_json("future.thing", ts)), false, ""},
      {"ts 301 s ahead", Rumor(20101, ts, env_json("exec.run", ts + 301)), false,
       "nostrx: unwrap: envelope ts does not mirror the rumor created_at"},
      {"ts 301 s behind", Rumor(20101, ts, env_json("exec.run", ts - 301)), false,
       "nostrx: unwrap: envelope ts does not mirror the rumor created_at"},
      {"ts 300 s behind", Rumor(20101, ts, env_json("exec.run", ts - 300)), false, ""},
      {"ts 0 skips the mirror", Rumor(20101, ts, env_json("exec.run", 0)), false, ""},
      {"tampered seal", Rumor(20101, ts, env_json("exec.run", ts)), true,
       "nostrx: unwrap: seal signature is invalid"},
      {"kind below range", Rumor(20099, ts, env_json("exec.run", ts)), false,
       "nostrx: unwrap: unexpected rumor kind 20099"},
      {"kind above range", Rumor(20106, ts, env_json("exec.run", ts)), false,
       "nostrx: unwrap: unexpected rumor kind 20106"},
      {"content too big", Rumor(20101, ts, std::string(65537, ' ')), false,
       "nostrx: unwrap: rumor content is 65537 bytes, max 65536"},
  };
  for (const auto& c : cases) {
    auto wrap = SealByHand(*alice, bob->PublicKey(), c.rumor, c.break_seal);
    auto v = nostr::Unwrap(bob, wrap);
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error().Text();
    } else {
      EXPECT_EQ(v.ok() ? "<ok>" : v.error().Text(), c.want) << c.name;
    }
  }

  // Absurd times neither overflow the mirror check nor come out fresh.
  using limits = std::numeric_limits<std::int64_t>;
  // With the lowest int64 value, subtracting an envelope ts of 1,700,000,000 would leave the int64
  // range, so the mirror check must not depend on a plain difference.
  for (const std::int64_t extreme : {limits::max(), limits::min()}) {
    const auto seal = [&](std::int64_t env_ts) {
      return SealByHand(*alice, bob->PublicKey(), Rumor(20101, extreme, env_json("exec.run", env_ts)));
    };
    auto mirrored = nostr::Unwrap(bob, seal(ts));
    EXPECT_EQ(mirrored.ok() ? "<ok>" : mirrored.error().Text(),
              "nostrx: unwrap: envelope ts does not mirror the rumor created_at");
    // An envelope ts of 0 skips the mirror check, so the extreme created_at gets as far as Fresh,
    // which must still answer false.
    auto unchecked = nostr::Unwrap(bob, seal(0));
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().Text();
    EXPECT_FALSE(unchecked->Fresh(base::FromUnixSeconds(ts)));
  }

  // An array is valid JSON but not an envelope, so this gets past the size check and fails in
  // decoding.
  auto not_env = nostr::Unwrap(bob, SealByHand(*alice, bob->PublicKey(), Rumor(20101, ts, "[1,2]")));
  ASSERT_FALSE(not_env.ok());
  EXPECT_EQ(not_env.error().Text().rfind("nostrx: unwrap: rumor content is not an envelope: ", 0), 0u)
      << not_env.error().Text();
}

TEST_F(WrapTest, AuthorIsTheSealSigner) {
  // The rumor claims to come from bob; the seal is signed by alice.
  Event rumor = Rumor(20101, 1'700'000'000,
                      R"({"v":1,"id":"01HZZZZZZZZZZZZZZZZZZZZZZZ","type":"sys.ping","ts":1700000000,"body":{}})");
  // Set before SealByHand, which would otherwise fill in alice's key.
  rumor.pubkey = bob->PublicKey();
  auto v = nostr::Unwrap(bob, SealByHand(*alice, bob->PublicKey(), rumor));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // A rumor carries no signature, so its pubkey is merely a claim. The seal's signature proves who
  // sent it, and the author has to be taken from there.
  EXPECT_EQ(v->Author, alice->PublicKey());
}

TEST(WrapTime, FreshFilterSinceAndJitter) {
  const auto t0 = base::FromUnixSeconds(1'700'000'000);
  nostr::Verified v;
  v.CreatedAt = t0;
  // The window is symmetric and includes its ends: 300 s either way is fresh, 301 s is not.
  for (auto [offset, fresh] : {std::pair{0s, true}, {300s, true}, {-300s, true}, {301s, false}, {-301s, false}}) {
    EXPECT_EQ(v.Fresh(t0 + offset), fresh) << offset.count();
  }
  // Wraps can be backdated by up to two days (172800 s), so a subscription has to start that much
  // earlier than the window or it would miss new messages. Here it starts at 1,699,826,900.
  EXPECT_EQ(nostr::FilterSince(t0, 300s), 1'700'000'000 - 300 - 172800);
  // A negative window counts as zero and does not move the start forward.
  EXPECT_EQ(nostr::FilterSince(t0, -5s), 1'700'000'000 - 172800);
  for (int i = 0; i < 200; ++i) {
    // The draws are random, so 200 of them sample the range (t0 - 172800, t0]; they do not prove
    // its limits.
    const auto j = nostr::jitterPast(t0);
    EXPECT_LE(j, 1'700'000'000);
    EXPECT_GT(j, 1'700'000'000 - 172800);
  }
}

}  // namespace
