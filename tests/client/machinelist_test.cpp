// The machine list stored on the relays and the account profile: the pure
// payload, encryption and selection rules as tables, fetch decisions against
// an in-process transport, and the round trips through a real relay.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/machinelist.hpp"
#include "client/profile.hpp"
#include "client/session.hpp"
#include "nostr/pool.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/transport.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;
using state::PeerRecord;
using nostr::Event;

namespace {

using testsupport::FakeTransport;

// Checks that a list of peer records survives being written as JSON, encrypted, signed, sent and
// read back, and that failures on the way keep their own error texts. The pure functions run on
// fixed inputs first; MachineListFetchTest then drives a Session over ScriptedTransport, which
// replays queued events, and MachineListWithRelay repeats the trip over relay processes. Rec and
// Key build the records, and Restored gives the form a record has after the trip. Events must be
// in the transport's `deliver` before a fetch, because Subscribe hands them over at once. Steps
// within one test share one transport, so a flag set for one step stays set for the next.
nostr::IdentityPtr NewId() { return std::make_shared<const nostr::Identity>(*nostr::NewIdentity()); }

// Repeats one character to the 64 digits of a public key or event id, so a test picks the sort
// order with a single character: Key('0') comes before Key('a'). Use lower-case hex digits
// wherever the key must get through ParseMachineList.
std::string Key(char c) { return std::string(64, c); }

// Sets only the basic fields, with a fixed paired_at so that two calls with the same arguments
// compare equal. Capabilities, tags, os, skip_sas and the local state stay at their defaults for
// the test to fill in.
PeerRecord Rec(std::string key, std::string name) {
  PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = std::move(key);
  r.name = std::move(name);
  r.role = "agent";
  r.paired_at = "2026-01-02T03:04:05Z";
  r.proto_version = 1;
  return r;
}

// What a record looks like after a trip through the stored list.
PeerRecord Restored(PeerRecord r) {
  // BuildMachineList leaves these two fields out, so a parsed record has them empty and would not
  // equal an input that had set them. Tags are not normalised here: a test that starts from
  // "Office" has to change its expectation to "office" itself.
  r.last_seen.clear();
  r.availability.clear();
  return r;
}

using testsupport::WaitUntil;

// ---- payload ----------------------------------------------------------------

TEST(MachineListPayload, ExactBytesWithLocalStateLeftOutAndTagsNormalised) {
  PeerRecord full = Rec(Key('b'), "Office \"PC\"");
  full.capabilities = {"exec", "fs"};
  full.skip_sas = true;
  full.os = "windows";
  // The first and third tag both normalise to "web-server", so one of them goes; the two that
  // remain are written sorted, "db" before "web-server".
  full.tags = {"  Web Server ", "db", "web-server"};
  full.last_seen = "2026-02-02T00:00:00Z";
  full.availability = "always";
  PeerRecord bare = Rec(Key('a'), "bare");

  // The records go in as b, a and must come out as a, b: the payload is ordered by key, not by
  // argument.
  auto got = client::BuildMachineList({full, bare});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The bare record shows which fields are optional: skip_sas, os and tags disappear when unset,
  // while capabilities is written as [] even when empty. The comparison is by bytes, so the order
  // of the JSON fields counts too.
  EXPECT_EQ(*got,
            "{\"v\":1,\"peers\":["
            "{\"schema\":1,\"peer_pubkey\":\"" + Key('a') + "\",\"name\":\"bare\",\"role\":\"agent\","
            "\"paired_at\":\"2026-01-02T03:04:05Z\",\"proto_version\":1,\"capabilities\":[]},"
            "{\"schema\":1,\"peer_pubkey\":\"" + Key('b') + "\",\"name\":\"Office \\\"PC\\\"\",\"role\":\"agent\","
            "\"paired_at\":\"2026-01-02T03:04:05Z\",\"proto_version\":1,\"capabilities\":[\"exec\",\"fs\"],"
            "\"skip_sas\":true,\"os\":\"windows\",\"tags\":[\"db\",\"web-server\"]}"
            "]}");

  // An empty list is still a full payload with its version, since ParseMachineList refuses one
  // without "v".
  EXPECT_EQ(*client::BuildMachineList({}), "{\"v\":1,\"peers\":[]}");
}

// Equal bytes for equal lists let a caller tell whether anything changed by comparing two payload
// strings. That works only while records are sorted and local state is left out.
TEST(MachineListPayload, SameMachinesInAnyOrderGiveTheSameBytes) {
  auto a = Rec(Key('1'), "one"), b = Rec(Key('2'), "two"), c = Rec(Key('f'), "three");
  const auto want = *client::BuildMachineList({a, b, c});
  for (const auto& order : std::vector<std::vector<PeerRecord>>{{c, b, a}, {b, c, a}, {a, c, b}}) {
    EXPECT_EQ(*client::BuildMachineList(order), want);
  }
  // Local-only state does not count as a change.
  c.last_seen = "2030-01-01T00:00:00Z";
  EXPECT_EQ(*client::BuildMachineList({a, b, c}), want);
}

TEST(MachineListPayload, ParseRestoresWhatBuildWrote) {
  PeerRecord r = Rec(Key('c'), "Ünïcode name");
  r.capabilities = {"rtc"};
  r.skip_sas = true;
  r.os = "linux";
  r.tags = {"lab", "prod"};
  r.last_seen = "2026-02-02T00:00:00Z";
  const PeerRecord bare = Rec(Key('0'), "bare");
  auto parsed = client::ParseMachineList(*client::BuildMachineList({r, bare}));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->Dropped, 0);
  // `bare` was passed second but comes back first, because its key of zeros sorts before the one
  // made of 'c'.
  EXPECT_EQ(parsed->Peers, (std::vector<PeerRecord>{Restored(bare), Restored(r)}));
}

TEST(MachineListPayload, UnreadableEntriesAreSkippedAndCountedOthersKeptInOrder) {
  // The right length and all hex, but with one capital letter. Parsing drops such a key instead of
  // folding it to lower case, while the event check and the merge below do accept capitals.
  const std::string upper = std::string(63, 'a') + "A";
  const std::string payload =
      "{\"v\":1,\"peers\":["
      "{\"peer_pubkey\":\"" + Key('e') + "\",\"name\":\"kept first\",\"capabilities\":null,"
      "\"tags\":[\" Web  Server \",\"WEB-server\",\"\"]},"
      "{\"peer_pubkey\":\"" + upper + "\",\"name\":\"upper\"},"
      "{\"peer_pubkey\":\"" + std::string(63, 'a') + "\",\"name\":\"short\"},"
      "{\"peer_pubkey\":\"" + std::string(63, 'a') + "g\",\"name\":\"not hex\"},"
      "{\"name\":\"no key\"},"
      "{\"peer_pubkey\":\"" + Key('1') + "\",\"name\":\"kept second\",\"last_seen\":\"2026-02-02T00:00:00Z\"}"
      "]}";
  auto parsed = client::ParseMachineList(payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // The four are the key with a capital, the one of 63 digits, the one ending in 'g' and the entry
  // without a key. One bad entry costs only itself, never the whole list.
  EXPECT_EQ(parsed->Dropped, 4);
  ASSERT_EQ(parsed->Peers.size(), 2u);
  // Key('e') stays ahead of Key('1'): parsing keeps the order of the payload and leaves sorting to
  // BuildMachineList.
  EXPECT_EQ(parsed->Peers[0].name, "kept first");
  EXPECT_TRUE(parsed->Peers[0].capabilities.empty());
  // " Web  Server " and "WEB-server" both become "web-server" and count once, and the empty tag is
  // dropped. Tags are thus normalised on reading as well as on writing.
  EXPECT_EQ(parsed->Peers[0].tags, std::vector<std::string>{"web-server"});
  EXPECT_EQ(parsed->Peers[1].name, "kept second");
  // A last_seen found in the payload is ignored, so a stored list cannot bring in another
  // machine's local state.
  EXPECT_TRUE(parsed->Peers[1].last_seen.empty());
}

TEST(MachineListPayload, ParseErrors) {
  struct Case {
    std::string payload;
    std::string want;  // exact text, or a prefix when it ends in "*"
  };
  // An absent, zero or negative version, and a bare null, all count as missing; a higher whole
  // number is unsupported. Anything that does not decode, such as 1.5 as the version or a string
  // for "peers", reports the cause after the prefix.
  const Case cases[] = {
      {"{\"v\":2,\"peers\":[]}", "machine list: unsupported payload version: 2"},
      {"{\"peers\":[]}", "machine list: missing payload version"},
      {"{\"v\":0,\"peers\":[]}", "machine list: missing payload version"},
      {"{\"v\":-3}", "machine list: missing payload version"},
      {"null", "machine list: missing payload version"},
      {"not json", "machine list: *"},
      {"[1,2]", "machine list: *"},
      {"{\"v\":1,\"peers\":\"many\"}", "machine list: *"},
      {"{\"v\":1.5,\"peers\":[]}", "machine list: *"},
  };
  for (const auto& c : cases) {
    auto got = client::ParseMachineList(c.payload);
    ASSERT_FALSE(got.ok()) << c.payload;
    if (c.want.back() == '*') {
      // rfind with position 0 can match only at the very start, which makes this a prefix test;
      // the last character of `want` is the "*" and is cut off.
      EXPECT_EQ(got.error().Text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.payload << " -> " << got.error().Text();
      // The pattern "machine list: *" has 15 characters and its prefix 14, so a text longer than
      // 15 must say something after the prefix.
      EXPECT_GT(got.error().Text().size(), c.want.size()) << "no cause in " << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.payload;
    }
    // Only the payload with version 2 may carry this error code, by which a caller tells a list in
    // an unsupported format from a damaged one.
    EXPECT_EQ(got.error().Is(client::kUnsupportedMachineListVersion), c.payload.find("\"v\":2") != std::string::npos)
        << c.payload;
  }
}

// ---- encryption, the event, selection ----------------------------------------

TEST(MachineListCrypto, OnlyTheAccountReadsItsListAndEveryEncryptionDiffers) {
  auto me = NewId();
  const std::string payload = *client::BuildMachineList({Rec(Key('a'), "x")});
  auto c1 = client::EncryptMachineList(me, payload);
  auto c2 = client::EncryptMachineList(me, payload);
  ASSERT_TRUE(c1.ok() && c2.ok());
  // The same identity and payload give different ciphertexts, so whether a list changed can be
  // told only from the decrypted payload, not from the event's content.
  EXPECT_NE(*c1, *c2);
  EXPECT_EQ(*client::DecryptMachineList(me, *c1), payload);
  EXPECT_EQ(*client::DecryptMachineList(me, *c2), payload);

  // A foreign key gives an error, not wrong plaintext, and under the same prefix as content that
  // is no ciphertext at all.
  auto other = client::DecryptMachineList(NewId(), *c1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text().rfind("client: machine list: decrypt: ", 0), 0u) << other.error().Text();
  auto garbage = client::DecryptMachineList(me, "definitely not nip44");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Text().rfind("client: machine list: decrypt: ", 0), 0u) << garbage.error().Text();

  // A null identity comes back as an error from all three functions instead of being dereferenced.
  EXPECT_EQ(client::EncryptMachineList(nullptr, payload).error().Text(), "client: machine list: nil identity");
  EXPECT_EQ(client::DecryptMachineList(nullptr, *c1).error().Text(), "client: machine list: nil identity");
  EXPECT_EQ(client::SignedMachineListEvent(nullptr, payload, base::SystemNow()).error().Text(),
            "client: machine list: nil identity");
}

TEST(MachineListEvent, SignedEventCarriesTheEncryptedPayload) {
  auto me = NewId();
  const std::string payload = *client::BuildMachineList({Rec(Key('a'), "x")});
  auto ev = client::SignedMachineListEvent(me, payload, base::FromUnixSeconds(1'800'000'123));
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  EXPECT_EQ(ev->kind, 30078);
  EXPECT_EQ(ev->pubkey, me->PublicKey());
  EXPECT_EQ(ev->created_at, 1'800'000'123);
  // Kind 30078 is in the addressable range of Nostr, where a relay keeps the newest event for each
  // author, kind and "d" value. Changing this value would start a separate list and leave the
  // stored one unseen.
  EXPECT_EQ(ev->tags, (nostr::Tags{{"d", "tindrell/machines/v1"}}));
  EXPECT_TRUE(nostr::VerifyEvent(*ev));
  EXPECT_TRUE(client::IsMachineListEvent(me->PublicKey(), *ev));
  EXPECT_EQ(*client::DecryptMachineList(me, ev->content), payload);
}

TEST(MachineListEvent, Recognition) {
  const std::string own = Key('a');
  // These events have no id, signature or content, so the cases show that recognition rests on
  // author, kind and tags alone. Verifying the signature is a separate step.
  auto make = [&](std::string author, int kind, nostr::Tags tags) {
    Event e;
    e.pubkey = std::move(author);
    e.kind = kind;
    e.tags = std::move(tags);
    return e;
  };
  const nostr::Tags d = {{"d", "tindrell/machines/v1"}};
  struct Case {
    const char* what;
    Event ev;
    bool want;
  };
  // The author is compared without regard to case, and the "d" tag may stand anywhere among the
  // tags and have extra elements after its value. A "d" tag with no value must be turned down
  // without reading past its end.
  const Case cases[] = {
      {"own list", make(own, 30078, d), true},
      {"author in upper case", make(std::string(64, 'A'), 30078, d), true},
      {"d tag among others, with extra elements",
       make(own, 30078, {{"t", "x"}, {"d", "tindrell/machines/v1", "extra"}}), true},
      {"someone else's", make(Key('b'), 30078, d), false},
      {"other kind", make(own, 30079, d), false},
      {"no tags", make(own, 30078, {}), false},
      {"other d value", make(own, 30078, {{"d", "tindrell/machines/v2"}}), false},
      {"d without value", make(own, 30078, {{"d"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(client::IsMachineListEvent(own, c.ev), c.want) << c.what;

  const auto f = client::MachineListFilter(own);
  EXPECT_EQ(f.kinds, std::vector<int>{30078});
  EXPECT_EQ(f.authors, std::vector<std::string>{own});
  EXPECT_EQ(f.tags.at("d"), std::vector<std::string>{"tindrell/machines/v1"});
  // The filter lets through up to eight events, so a reader has to choose among them and cannot
  // take the first one as the newest.
  EXPECT_EQ(f.limit, 8);
}

TEST(MachineListEvent, NewestIsLatestCreatedAtThenGreatestId) {
  auto ev = [](std::int64_t at, char id) {
    Event e;
    e.created_at = at;
    e.id = Key(id);
    return e;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string want_id;  // empty: none
  };
  // In the second case 101 beats 100 although its id is the smallest. In the third all times are
  // 100, so 'c' wins over '7' and '3'; the tie-break makes the result independent of the order of
  // arrival.
  const Case cases[] = {
      {"none", {}, ""},
      {"later wins whatever its id", {ev(100, 'f'), ev(101, '0'), ev(99, 'e')}, Key('0')},
      {"same time: greater id", {ev(100, '3'), ev(100, 'c'), ev(100, '7')}, Key('c')},
  };
  for (const auto& c : cases) {
    const Event* got = client::NewestMachineList(c.events);
    if (c.want_id.empty()) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->id, c.want_id) << c.what;
    }
  }
}

TEST(MachineListMerge, LocalRecordsWinAndEachNewKeyIsAddedOnce) {
  PeerRecord local = Rec(Key('a'), "my name");
  local.tags = {"mine"};
  PeerRecord stored_same = Rec(Key('a'), "stored name");
  stored_same.tags = {"theirs"};
  const PeerRecord stored_new = Rec(Key('b'), "new one");
  PeerRecord stored_new_again = Rec(Key('b'), "new one again");
  PeerRecord upper_same = Rec(std::string(64, 'A'), "upper");

  // The first stored record shares the local key, so the local one stays whole, with its own name
  // and tags and nothing mixed in. Of the two records for Key('b') the first is taken and the
  // second ignored, hence Added is 1.
  auto m = client::MergeMachineList({local}, {stored_same, stored_new, stored_new_again});
  EXPECT_EQ(m.Added, 1);
  EXPECT_EQ(m.Peers, (std::vector<PeerRecord>{local, stored_new}));

  // The key in capitals counts as the local one; otherwise the same machine would be listed twice.
  auto none = client::MergeMachineList({local}, {stored_same, upper_same});
  EXPECT_EQ(none.Added, 0);
  EXPECT_EQ(none.Peers, std::vector<PeerRecord>{local});

  auto fresh = client::MergeMachineList({}, {stored_new});
  EXPECT_EQ(fresh.Added, 1);
  EXPECT_EQ(fresh.Peers, std::vector<PeerRecord>{stored_new});
}

// ---- profile ------------------------------------------------------------------

TEST(Profile, ContentAndSignedEvent) {
  EXPECT_EQ(client::ProfileContent("Ann"), "{\"name\":\"Ann\",\"display_name\":\"Ann\"}");
  // Quotes and line breaks in a name must be escaped in both fields, or the content would not be
  // valid JSON.
  EXPECT_EQ(client::ProfileContent("A \"B\"\n"), "{\"name\":\"A \\\"B\\\"\\n\",\"display_name\":\"A \\\"B\\\"\\n\"}");

  auto me = NewId();
  auto ev = client::SignedProfileEvent("Ann", me, base::FromUnixSeconds(1'800'000'000));
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  EXPECT_EQ(ev->kind, 0);
  EXPECT_EQ(ev->pubkey, me->PublicKey());
  EXPECT_EQ(ev->created_at, 1'800'000'000);
  EXPECT_TRUE(ev->tags.empty());
  EXPECT_EQ(ev->content, "{\"name\":\"Ann\",\"display_name\":\"Ann\"}");
  EXPECT_TRUE(nostr::VerifyEvent(*ev));
  // A Nostr event needs its tags array even when empty, so it must be written as [] and not left
  // out or null.
  EXPECT_NE(ev->ToJSON().find("\"tags\":[]"), std::string::npos) << ev->ToJSON();
}

// ---- fetch decisions against an in-process transport -------------------------

class MachineListFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = NewId();
    tr_ = std::make_shared<FakeTransport>();
    tr_->scripted = true;
    session_ = *client::Session::NewSession(me_, tr_, nullptr, nullptr, clock_.Func(), 0s);
  }
  Event ListEvent(const nostr::IdentityPtr& by, const std::vector<PeerRecord>& peers, std::int64_t at) {
    return *client::SignedMachineListEvent(by, *client::BuildMachineList(peers), base::FromUnixSeconds(at));
  }

  base::ManualClock clock_{base::FromUnixSeconds(1'800'000'000)};
  nostr::IdentityPtr me_;
  std::shared_ptr<FakeTransport> tr_;
  std::shared_ptr<client::Session> session_;
};

TEST_F(MachineListFetchTest, PublishUsesTheSessionClockAndReturnsThePayload) {
  const std::vector<PeerRecord> list = {Rec(Key('b'), "b"), Rec(Key('a'), "a")};
  auto got = client::PublishMachineList(*session_, Context::Background(), list);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, *client::BuildMachineList(list));
  const std::vector<Event> published = tr_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].created_at, 1'800'000'000);
  EXPECT_EQ(*client::DecryptMachineList(me_, published[0].content), *got);

  tr_->publish_err = base::Error::New("no relay took it");
  EXPECT_EQ(client::PublishMachineList(*session_, Context::Background(), list).error().Text(),
            "client: machine list: publish: no relay took it");
}

// Relays keep either of two list events with the same created_at, so the
// empty list of switching off, published within the second of the list
// before it, must still be the newer one; so must a list published after
// the clock stepped back.
TEST_F(MachineListFetchTest, EachPublicationIsDatedAfterThePreviousOne) {
  const std::vector<PeerRecord> list = {Rec(Key('a'), "a")};
  struct Step {
    const char* what;
    std::chrono::seconds clockMoves;
    std::vector<PeerRecord> peers;
    std::int64_t createdAt;
  };
  const std::vector<Step> steps = {
      {"first", 0s, list, 1'800'000'000},
      {"switched off in the same second", 0s, {}, 1'800'000'001},
      {"and once more", 0s, list, 1'800'000'002},
      {"the clock catches up", 1s, {}, 1'800'000'003},
      {"the clock moves past", 10s, list, 1'800'000'011},
      {"the clock steps back", -5s, {}, 1'800'000'012},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    clock_.Advance(st.clockMoves);
    ASSERT_TRUE(client::PublishMachineList(*session_, Context::Background(), st.peers).ok());
    EXPECT_EQ(tr_->Published().back().created_at, st.createdAt);
  }
  // The fetch then finds the last one, whatever order the relay kept them in.
  const std::vector<Event> published = tr_->Published();
  tr_->deliver = {published.rbegin(), published.rend()};
  auto got = client::FetchMachineListWithin(*session_, Context::Background(), 5s);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_TRUE(got->Peers.empty());
}

TEST_F(MachineListFetchTest, NewestOwnListWinsAndOthersAreIgnored) {
  auto stranger = NewId();
  const std::vector<PeerRecord> older = {Rec(Key('1'), "older")};
  const std::vector<PeerRecord> newer = {Rec(Key('2'), "newer")};
  Event wrong_kind = ListEvent(me_, {Rec(Key('4'), "wrong kind")}, 1'800'000'900);
  wrong_kind.kind = 30079;
  tr_->deliver = {ListEvent(me_, older, 1'800'000'100), ListEvent(stranger, {Rec(Key('3'), "stranger")}, 1'800'000'999),
                  wrong_kind, ListEvent(me_, newer, 1'800'000'200)};
  auto got = client::FetchMachineListWithin(*session_, Context::Background(), 5s);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Peers, newer);
  EXPECT_EQ(tr_->filter.authors, std::vector<std::string>{me_->PublicKey()});
  EXPECT_EQ(tr_->stopped, 1);
}

TEST_F(MachineListFetchTest, NothingStoredIsNotFoundButAnUnaskedNetworkIsAnError) {
  tr_->deliver = {ListEvent(NewId(), {Rec(Key('3'), "stranger")}, 1'800'000'000)};
  auto none = client::FetchMachineListWithin(*session_, Context::Background(), 5s);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(none->Found);
  EXPECT_TRUE(none->Peers.empty());

  // The wait ran out with no relay connected: nobody was asked.
  tr_->connected = 0;
  tr_->close_stream = false;
  auto unasked = client::FetchMachineListWithin(*session_, Context::Background(), 50ms);
  ASSERT_FALSE(unasked.ok());
  EXPECT_EQ(unasked.error().Text(), "client: machine list: fetch: no relay connected");

  // The caller gave up: not the same as an empty answer.
  tr_->connected = 1;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto canceled = client::FetchMachineListWithin(*session_, ctx, 5s);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(base::kCanceled)) << canceled.error().Text();

  tr_->subscribe_err = base::Error::New("closed");
  EXPECT_EQ(client::FetchMachineListWithin(*session_, Context::Background(), 5s).error().Text(),
            "client: machine list: subscribe: closed");
}

TEST_F(MachineListFetchTest, UnreadableNewestListIsAnErrorNotAbsence) {
  const Event good = ListEvent(me_, {Rec(Key('1'), "good")}, 1'800'000'100);
  Event garbage;
  garbage.kind = 30078;
  garbage.created_at = 1'800'000'200;
  garbage.tags = {{"d", "tindrell/machines/v1"}};
  garbage.content = "this was never encrypted";
  ASSERT_FALSE(nostr::Sign(garbage, me_->Secret()));
  Event future;
  future.kind = 30078;
  future.created_at = 1'800'000'300;
  future.tags = {{"d", "tindrell/machines/v1"}};
  future.content = *client::EncryptMachineList(me_, "{\"v\":2,\"peers\":[]}");
  ASSERT_FALSE(nostr::Sign(future, me_->Secret()));

  tr_->deliver = {good, garbage};
  auto got = client::FetchMachineListWithin(*session_, Context::Background(), 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("client: machine list: decrypt: ", 0), 0u) << got.error().Text();

  tr_->deliver = {good, garbage, future};
  got = client::FetchMachineListWithin(*session_, Context::Background(), 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(client::kUnsupportedMachineListVersion)) << got.error().Text();
}

// ---- through real relays --------------------------------------------------------

class MachineListWithRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing Node packages fail the test with the explanation instead of skipping it, so an
    // incomplete setup cannot pass for a good run.
    if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) FAIL() << missing;
    for (auto& r : relays_) ASSERT_TRUE(r.Start()) << r.Output();
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    me_ = NewId();
  }
  void TearDown() override {
    cancel_();
    for (auto& t : transports_) t->Close();
  }

  // A fresh pool (and session) over the given relays, connected: each has its
  // own de-duplication, as a new run of the client would.
  std::shared_ptr<client::Session> Connect(std::vector<std::string> urls) {
    auto tr = nostr::NewPoolTransport(urls, "", true, nullptr, nostr::AccountAuthSigner(me_));
    EXPECT_TRUE(tr.ok()) << tr.error().Text();
    if (!tr.ok()) return nullptr;
    transports_.push_back(*tr);
    EXPECT_FALSE((*tr)->Start(ctx_));
    const int want = static_cast<int>(urls.size());
    EXPECT_TRUE(WaitUntil([&] { return (*tr)->Connected() == want; }));
    return *client::Session::NewSession(me_, *tr, nullptr, nullptr, nullptr, 0s);
  }
  void PublishDirect(const std::string& url, const Event& ev) {
    auto conn = nostr::DialRelay(ctx_, url);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
    EXPECT_FALSE((*conn)->Publish(ctx, ev));
    cancel();
    (*conn)->Close("done");
  }

  testsupport::Relay relays_[2];
  Context ctx_;
  base::CancelFunc cancel_;
  nostr::IdentityPtr me_;
  std::vector<std::shared_ptr<nostr::Transport>> transports_;
};

TEST_F(MachineListWithRelay, PublishedListComesBackWithTheKeyAlone) {
  PeerRecord a = Rec(Key('d'), "Office PC");
  a.capabilities = {"exec", "rtc"};
  a.tags = {"Office"};
  a.os = "windows";
  a.last_seen = "2026-03-03T00:00:00Z";
  const PeerRecord b = Rec(Key('0'), "NAS");
  auto publisher = Connect({relays_[0].url()});
  ASSERT_TRUE(publisher);
  auto payload = client::PublishMachineList(*publisher, ctx_, {a, b});
  ASSERT_TRUE(payload.ok()) << payload.error().Text();

  // Another PC: same key, nothing else.
  auto reader = Connect({relays_[0].url()});
  ASSERT_TRUE(reader);
  auto got = client::FetchMachineListWithin(*reader, ctx_, 1500ms);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Dropped, 0);
  a.tags = {"office"};
  EXPECT_EQ(got->Peers, (std::vector<PeerRecord>{Restored(b), Restored(a)}));
  EXPECT_EQ(*client::BuildMachineList(got->Peers), *payload);
}

// A relay that takes events only from signed-in clients, alone.
TEST_F(MachineListWithRelay, TheListGoesThroughARelayThatDemandsSignIn) {
  testsupport::Relay gated;
  ASSERT_TRUE(gated.Start(0, {"--auth-late"})) << gated.Output();
  const PeerRecord a = Rec(Key('e'), "Build box");
  auto publisher = Connect({gated.url()});
  ASSERT_TRUE(publisher);
  auto payload = client::PublishMachineList(*publisher, ctx_, {a});
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  auto reader = Connect({gated.url()});
  ASSERT_TRUE(reader);
  auto got = client::FetchMachineListWithin(*reader, ctx_, 1500ms);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Peers, (std::vector<PeerRecord>{Restored(a)}));
  gated.Stop();
}

TEST_F(MachineListWithRelay, NewestListWinsAcrossRelays) {
  const auto now = base::UnixSeconds(base::SystemNow());
  const std::vector<PeerRecord> older = {Rec(Key('1'), "before the rename")};
  const std::vector<PeerRecord> newer = {Rec(Key('1'), "after the rename"), Rec(Key('2'), "added later")};
  // Each relay holds a different version, as after a publication only some
  // relays accepted.
  PublishDirect(relays_[0].url(),
                *client::SignedMachineListEvent(me_, *client::BuildMachineList(older), base::FromUnixSeconds(now)));
  PublishDirect(relays_[1].url(), *client::SignedMachineListEvent(me_, *client::BuildMachineList(newer),
                                                                  base::FromUnixSeconds(now + 5)));
  auto reader = Connect({relays_[0].url(), relays_[1].url()});
  ASSERT_TRUE(reader);
  auto got = client::FetchMachineListWithin(*reader, ctx_, 1500ms);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Peers, newer);

  // The relay replaces the older event when the newer one reaches it.
  auto pub = Connect({relays_[0].url()});
  ASSERT_TRUE(pub);
  ASSERT_TRUE(client::PublishMachineList(*pub, ctx_, newer).ok());
  auto again = client::FetchMachineListWithin(*Connect({relays_[0].url()}), ctx_, 1500ms);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Peers, newer);
}

TEST_F(MachineListWithRelay, CorruptedStoredListIsReportedUnreadable) {
  auto pub = Connect({relays_[0].url()});
  ASSERT_TRUE(pub);
  ASSERT_TRUE(client::PublishMachineList(*pub, ctx_, {Rec(Key('1'), "one")}).ok());
  Event garbage;
  garbage.kind = 30078;
  garbage.created_at = base::UnixSeconds(base::SystemNow()) + 2;
  garbage.tags = {{"d", "tindrell/machines/v1"}};
  garbage.content = "AAAA this is not a machine list";
  ASSERT_FALSE(nostr::Sign(garbage, me_->Secret()));
  ASSERT_FALSE(transports_.back()->Publish(ctx_, garbage));

  auto got = client::FetchMachineListWithin(*Connect({relays_[0].url()}), ctx_, 1500ms);
  ASSERT_FALSE(got.ok()) << "found=" << got->Found << " peers=" << got->Peers.size();
  EXPECT_EQ(got.error().Text().rfind("client: machine list: decrypt: ", 0), 0u) << got.error().Text();

  // Nothing stored under another account is simply "not found".
  me_ = NewId();
  auto empty = client::FetchMachineListWithin(*Connect({relays_[0].url()}), ctx_, 1500ms);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_FALSE(empty->Found);
}

TEST_F(MachineListWithRelay, PublishedProfileShowsTheName) {
  auto s = Connect({relays_[0].url()});
  ASSERT_TRUE(s);
  ASSERT_FALSE(client::PublishProfile(*s, ctx_, "Ann's desk"));

  auto tr = transports_.back();
  nostr::Filter f;
  f.kinds = {0};
  f.authors = {me_->PublicKey()};
  auto sub = tr->Subscribe(ctx_, f);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto ev = sub->events->RecvFor(ctx_, 10s);
  sub->stop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->pubkey, me_->PublicKey());
  EXPECT_EQ(ev->content, "{\"name\":\"Ann's desk\",\"display_name\":\"Ann's desk\"}");
  EXPECT_TRUE(ev->tags.empty());
}

}  // namespace
