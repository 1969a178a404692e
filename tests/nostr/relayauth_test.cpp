// NIP-42 sign-in against the test relay's AUTH modes: --auth challenges at
// once, --auth-late only after its first refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "nostr/pool.hpp"
#include "nostr/relay.hpp"
#include "nostr/relaystatus.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

// Exercises relay sign-in from the client side, mostly against a real relay process started in one
// of its AUTH modes. The first test calls the signer directly; the others skip if the relay cannot
// run here, start it, connect directly or through a pool, and watch how publishes and
// subscriptions end. Accounts are made fresh for each test, and a wrap and the filter meant to
// find it are tied together by the recipient's public key in the "p" tag. The 20 second contexts
// bound the waits, so a failed receive has to be told apart from an expired context.
nostr::IdentityPtr NewAccount() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

// A gift-wrap-shaped event for `recipient`: the relay checks its signature
// and its "p" tag, nothing inside.
nostr::Event WrapFor(const std::string& recipient, const std::string& content) {
  // One sender key, made on the first call, signs every wrap, so a wrap's author is never the
  // account that signs in; only the "p" tag ties it to an account.
  static const auto sk = *crypto::SecretKey::Generate();
  nostr::Event ev;
  ev.kind = 1059;
  ev.created_at = base::UnixSeconds(base::SystemNow());
  ev.tags = {{"p", recipient}};
  ev.content = content;
  // Signing comes last because the signature covers the fields set above. The check is EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_FALSE(nostr::Sign(ev, sk));
  return ev;
}

nostr::Filter WrapsOf(const std::string& pk) {
  nostr::Filter f;
  f.kinds = {1059};
  f.tags["p"] = {pk};
  return f;
}

struct AuthRelay {
  testsupport::Relay relay;
  // The result is kept in a field for the test to assert on, since a constructor cannot hold a
  // fatal assertion.
  explicit AuthRelay(const std::string& mode) { started = relay.Start(0, {mode}); }
  bool started = false;
};

// Empty means the test can run; anything else is the reason shown for the skip.
std::string Skip() { return testsupport::MissingNodePeers("relay"); }

TEST(RelayAuth, TheAnswerNamesTheRelayAndTheChallengeAndIsSignedByTheAccount) {
  auto account = NewAccount();
  const auto before = base::UnixSeconds(base::SystemNow());
  auto ev = nostr::AccountAuthSigner(account)("wss://relay.example.com/inbox", "c-123");
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  EXPECT_EQ(ev->kind, 22242);
  EXPECT_EQ(ev->content, "");
  EXPECT_EQ(ev->pubkey, account->PublicKey());
  EXPECT_EQ(ev->tags, (nostr::Tags{{"relay", "wss://relay.example.com/inbox"}, {"challenge", "c-123"}}));
  // Bracketed by two clock readings in whole seconds, so equality has to pass at both ends.
  EXPECT_GE(ev->created_at, before);
  EXPECT_LE(ev->created_at, base::UnixSeconds(base::SystemNow()));
  EXPECT_FALSE(nostr::CheckSignature(*ev));
}

// Signed in, the account's own wraps come through both kinds of relay, and
// what was refused before sign-in (the REQ, the EVENT) was sent again.
TEST(RelayAuth, SignsInWhenAskedAndSendsAgainWhatWasRefused) {
  if (auto missing = Skip(); !missing.empty()) GTEST_SKIP() << missing;
  for (const std::string mode : {"--auth", "--auth-late"}) {
    SCOPED_TRACE(mode);
    AuthRelay r(mode);
    ASSERT_TRUE(r.started) << r.relay.Output();
    auto account = NewAccount();
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    auto conn = nostr::DialRelay(ctx, r.relay.url(), nostr::AccountAuthSigner(account));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    // Subscribing comes first, so under --auth-late this REQ can be the refusal that brings the
    // challenge.
    auto sub = (*conn)->Subscribe(ctx, WrapsOf(account->PublicKey()), 16);
    ASSERT_TRUE(sub.ok()) << sub.error().Text();
    const auto wrap = WrapFor(account->PublicKey(), "for the account");
    base::Error e = (*conn)->Publish(ctx, wrap);
    EXPECT_FALSE(e) << e.Text();
    auto got = (*sub)->Events().Recv(ctx);
    ASSERT_TRUE(got.ok()) << "the subscription ended: " << got.error().Text();
    EXPECT_EQ(got->id, wrap.id);
    (*conn)->Close("done");
    cancel();
  }
}

// Without a key nothing signs in: the refusal is the answer.
TEST(RelayAuth, WithoutAKeyTheRefusalStands) {
  if (auto missing = Skip(); !missing.empty()) GTEST_SKIP() << missing;
  AuthRelay r("--auth");
  ASSERT_TRUE(r.started) << r.relay.Output();
  auto account = NewAccount();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
  auto conn = nostr::DialRelay(ctx, r.relay.url());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  base::Error e = (*conn)->Publish(ctx, WrapFor(account->PublicKey(), "x"));
  EXPECT_NE(e.Text().find("auth-required:"), std::string::npos) << e.Text();
  auto sub = (*conn)->Subscribe(ctx, WrapsOf(account->PublicKey()), 16);
  ASSERT_TRUE(sub.ok());
  // Subscribe succeeded above although the relay refuses the REQ; the refusal shows up here, as
  // the end of the event stream. Recv would fail on a timeout too, hence the check of the context
  // next.
  EXPECT_FALSE((*sub)->Events().Recv(ctx).ok());
  EXPECT_FALSE(ctx.Done()) << "the subscription was not closed by the relay";
  (*conn)->Close("done");
  cancel();
}

// "restricted:" once signed in ends the subscription, and the connection
// asks nothing more of that relay: Publish and Subscribe fail at once.
TEST(RelayAuth, RestrictedOnceSignedInIsNotAskedAgain) {
  if (auto missing = Skip(); !missing.empty()) GTEST_SKIP() << missing;
  AuthRelay r("--auth");
  ASSERT_TRUE(r.started) << r.relay.Output();
  auto account = NewAccount();
  auto other = NewAccount();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
  auto conn = nostr::DialRelay(ctx, r.relay.url(), nostr::AccountAuthSigner(account));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Signed in as one account but asking for another's wraps is what draws "restricted:".
  auto sub = (*conn)->Subscribe(ctx, WrapsOf(other->PublicKey()), 16);
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE((*sub)->Events().Recv(ctx).ok());
  ASSERT_FALSE(ctx.Done()) << "the relay never closed the subscription";
  // Both requests below concern the account's own wraps, which a signed-in connection may normally
  // send and read. Their failure shows that the earlier refusal now covers the whole connection.
  base::Error e = (*conn)->Publish(ctx, WrapFor(account->PublicKey(), "x"));
  EXPECT_NE(e.Text().find("restricted:"), std::string::npos) << e.Text();
  auto again = (*conn)->Subscribe(ctx, WrapsOf(account->PublicKey()), 16);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("restricted:"), std::string::npos) << again.error().Text();
  (*conn)->Close("done");
  cancel();
}

// What the connection was refused shows in the pool's health of that relay.
TEST(RelayAuth, ARefusedSubscriptionShowsInTheRelaysHealth) {
  if (auto missing = Skip(); !missing.empty()) GTEST_SKIP() << missing;
  AuthRelay r("--auth");
  ASSERT_TRUE(r.started) << r.relay.Output();
  auto account = NewAccount();
  nostr::PoolConfig cfg;
  cfg.URLs = {r.relay.url()};
  cfg.AllowPrivateAddrs = true;
  cfg.Auth = nostr::AccountAuthSigner(account);
  auto p = *nostr::Pool::NewPool(cfg);
  ASSERT_FALSE(p->Start(Context::Background()));
  auto sub = p->Subscribe(Context::Background(), WrapsOf(NewAccount()->PublicKey()));
  ASSERT_TRUE(sub.ok());
  // The refusal arrives some time after Subscribe returns, so the health is polled every 20 ms. If
  // nothing shows within 10 seconds, words stays empty and the comparison below fails.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  std::string words;
  while (std::chrono::steady_clock::now() < limit) {
    words = nostr::RelayErrorInWords(p->Health()[0].Error);
    if (!words.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(words, "refuses this account (restricted)");
  // A refused subscription is reported without the connection being dropped.
  EXPECT_TRUE(p->Health()[0].Connected);
  p->Close();
}

}  // namespace
