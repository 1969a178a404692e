/*
 * Runs the state store and the settings functions against real files in a temporary directory,
 * covering the account key, the machine list and the settings map. The fixture opens a store on a
 * fresh directory and gives it a clock that moves only when told to, so times in the files can be
 * compared exactly. Tests change state through the store and then check it by reading back or by
 * looking at raw text, mode bits, inode or write time; others plant a file first to see how it is
 * read. Errors test true on failure, so ASSERT_FALSE around a store call means that it must
 * succeed. Environment variables belong to the whole process, so they are saved before each test
 * and put back after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "state/settings.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "nostr/identity.hpp"
#include "platform/dataprotect.hpp"
#include "support/filelimit.hpp"

namespace fs = std::filesystem;
using namespace tindrell;
using state::PeerRecord;

namespace {

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are,
// since several tests compare the whole text.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Overwrites the file in place, unlike the store, which renames a new file in. The temporary
// stream closes at the end of the statement, so the text is written out before the next line runs.
void Spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The word struct is needed because the function stat hides the type of the same name. The result
// starts zeroed, so a failed call yields zeros and not leftover memory.
struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Gives a hex key another spelling of the same value. The cast to unsigned char is needed because
// toupper is undefined for negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

nostr::Identity NewId() {
  auto id = nostr::NewIdentity();
  EXPECT_TRUE(id) << id.error().Text();
  return *id;
}

// A fresh state directory and a fresh data directory (for the wrapping key
// file) per test; the real home is never touched.
class StoreTest : public ::testing::Test {
 protected:
  // The order matters: variables are saved before they are changed, and the data directory is set
  // before the store is opened, so nothing is looked up in the real home.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tindrell-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Save("XDG_DATA_HOME");
    Save("DBUS_SESSION_BUS_ADDRESS");
    Save("TINDRELL_CLIENT_STATE_DIR");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("TINDRELL_CLIENT_STATE_DIR");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    auto s = state::OpenStore((root_ / "state").string());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
    // From here on the times the store fills in come from clock_ and read 2027-01-15T08:00:00Z
    // unless a test moves it.
    store_->SetClock(clock_.Func());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is unset again and not set to an empty string, which a program
      // can tell apart.
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  // Copies the value at once, because the pointer from getenv may not survive a later setenv. An
  // unset variable is kept as nullopt.
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path File(const std::string& name) const { return root_ / "state" / name; }

  // Leaves last_seen, schema and proto_version at their defaults, and paired_at empty unless
  // given, so that tests can see what the store fills in itself.
  PeerRecord Rec(const std::string& pk, const std::string& name, const std::string& paired_at = "") {
    PeerRecord r;
    r.peer_pubkey = pk;
    r.name = name;
    r.role = "agent";
    r.paired_at = paired_at;
    return r;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  base::ManualClock clock_{base::FromUnixSeconds(1'800'000'000)};  // 2027-01-15T08:00:00Z
  std::shared_ptr<state::Store> store_;
};

TEST_F(StoreTest, RelativeStateDirFromEnvironmentIsMadeAbsolute) {
  const fs::path old_cwd = fs::current_path();
  // The relative path is resolved against the working directory when the store opens, so the
  // directory has to be changed before that call.
  fs::current_path(root_);
  ::setenv("TINDRELL_CLIENT_STATE_DIR", "rel/state", 1);
  // DefaultDir hands back the variable as it stands; it is OpenStore, given an empty name, that
  // makes the path absolute.
  EXPECT_EQ(state::DefaultDir(), "rel/state");
  auto s = state::OpenStore("");
  // Restored before the first ASSERT, since a failed one returns at once and would leave later
  // tests in a directory that TearDown removes.
  fs::current_path(old_cwd);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Dir(), (root_ / "rel" / "state").string());
  // The mask drops the file type bits. Both levels were created by the open, and both must be
  // closed to other users.
  EXPECT_EQ(Stat(root_ / "rel" / "state").st_mode & 0777, 0700u);
  EXPECT_EQ(Stat(root_ / "rel").st_mode & 0777, 0700u);
  EXPECT_EQ((*s)->Path("peers.json"), (root_ / "rel" / "state" / "peers.json").string());
}

TEST_F(StoreTest, FirstIdentityCallCreatesTheAccountProtectedAtRest) {
  EXPECT_FALSE(store_->HasIdentity());
  auto id = store_->Identity();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(store_->HasIdentity());
  // The second call must load the stored key. Creating another one would show as a different
  // public key.
  auto again = store_->Identity();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->PublicKey(), id->PublicKey());
  EXPECT_EQ(again->SecretKeyHex(), id->SecretKeyHex());

  const std::string text = Slurp(File("identity.json"));
  // The key is searched for in all three of its spellings: lower-case hex, upper-case hex and the
  // nsec form.
  EXPECT_EQ(text.find(id->SecretKeyHex()), std::string::npos);
  EXPECT_EQ(text.find(Upper(id->SecretKeyHex())), std::string::npos);
  EXPECT_EQ(text.find(*id->Nsec()), std::string::npos);
  // The secret is the only part left open, as base64 text after the fixed prefix; field order,
  // indentation, creation time and final newline are all pinned.
  const std::regex shape(
      "\\{\n  \"schema\": 1,\n  \"public_key\": \"" + id->PublicKey() + "\",\n  \"secret\": \"" +
      std::string(platform::kProtectedTextPrefix) +
      "[A-Za-z0-9+/=]+\",\n  \"created_at\": \"2027-01-15T08:00:00Z\"\n\\}\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(Stat(File("identity.json")).st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(root_ / "state").st_mode & 0777, 0700u);
  // The atomic write left nothing behind but the file (and the directory's
  // lock file, which stays for good).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "state")) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.json", std::string(state::kStateLockFile)}));
}

TEST_F(StoreTest, CreatedAtKeepsNanosecondsWithoutTrailingZeros) {
  // 123,400,000 ns is 0.1234 s, so the fraction is written as .1234 and its zeros are dropped.
  clock_.Set(base::FromUnixSeconds(1'800'000'000) + std::chrono::nanoseconds(123'400'000));
  ASSERT_TRUE(store_->Identity());
  EXPECT_NE(Slurp(File("identity.json")).find("\"created_at\": \"2027-01-15T08:00:00.1234Z\""), std::string::npos);
  // 2000 is divisible by 400 and so has a 29 February, which a plain century rule would miss.
  // Below, 5 ns needs all nine digits, because only trailing zeros may go.
  EXPECT_EQ(state::FormatTimeSeconds(base::FromUnixSeconds(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(state::FormatTimeNano(base::FromUnixSeconds(0) + std::chrono::nanoseconds(5)),
            "1970-01-01T00:00:00.000000005Z");
}

TEST_F(StoreTest, PlainHexSecretFromOlderFileLoadsAndIsProtectedAfterwards) {
  const nostr::Identity id = NewId();
  // Upper-case public_key is accepted as the same key.
  Spit(File("identity.json"), "{\"schema\":1,\"public_key\":\"" + Upper(id.PublicKey()) + "\",\"secret\":\"" +
                                  id.SecretKeyHex() + "\",\"created_at\":\"2024-01-01T00:00:00Z\"}");
  auto got = store_->Identity();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PublicKey(), id.PublicKey());
  // Loading alone was enough to rewrite the file with the secret sealed; no separate save is made.
  const std::string text = Slurp(File("identity.json"));
  EXPECT_EQ(text.find(id.SecretKeyHex()), std::string::npos) << "plain key left in the clear";
  EXPECT_NE(text.find(platform::kProtectedTextPrefix), std::string::npos);
  // The first read took the plain key, and this one has to go through the sealed form.
  auto reread = store_->Identity();
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(reread->PublicKey(), id.PublicKey());
}

TEST_F(StoreTest, BadIdentityFilesFailClearlyAndAreLeftAlone) {
  const nostr::Identity id = NewId();
  const nostr::Identity other = NewId();
  const std::string pk = id.PublicKey();
  struct Case {
    std::string text;
    std::string error;  // full text, or prefix when it ends in ": "
  };
  // The first three are broken JSON, JSON that is not an object, and a wrongly typed field. The
  // others are well formed but have a key pair that does not match, a secret one digit short, and
  // a sealed text that does not open.
  const std::vector<Case> cases = {
      {"{not json", "client: parse identity.json: "},
      {"[1,2]", "client: parse identity.json: "},
      {"{\"schema\":\"one\"}", "client: parse identity.json: "},
      {"{\"schema\":1,\"public_key\":\"" + other.PublicKey() + "\",\"secret\":\"" + id.SecretKeyHex() + "\"}",
       "client: identity.json public_key does not match its secret"},
      {"{\"schema\":1,\"public_key\":\"" + pk + "\",\"secret\":\"" + id.SecretKeyHex().substr(0, 63) + "\"}",
       "client: identity.json secret is neither protected nor a 64-hex-digit key"},
      {"{\"schema\":1,\"public_key\":\"" + pk + "\",\"secret\":\"" + std::string(platform::kProtectedTextPrefix) +
           "AAAA\"}",
       "client: unprotect identity.json secret: "},
  };
  for (const auto& c : cases) {
    Spit(File("identity.json"), c.text);
    auto got = store_->Identity();
    ASSERT_FALSE(got) << c.text;
    const std::string& msg = got.error().Text();
    // Messages ending in ": " go on with detail from a lower layer, so only their start is
    // compared; rfind with position 0 is a starts-with test.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    // Sixteen digits are enough to notice even a partial copy of the key in the message.
    EXPECT_EQ(msg.find(id.SecretKeyHex().substr(0, 16)), std::string::npos) << "secret in error: " << msg;
    EXPECT_EQ(Slurp(File("identity.json")), c.text) << "a failed read must not rewrite the file";
  }
  EXPECT_TRUE(store_->HasIdentity());  // the last file parses; HasIdentity asks no more than that
  Spit(File("identity.json"), "{not json");
  EXPECT_FALSE(store_->HasIdentity());
}

TEST_F(StoreTest, SecretProtectedForAnotherUserDoesNotOpen) {
  ASSERT_TRUE(store_->Identity());
  const std::string before = Slurp(File("identity.json"));
  ::setenv("XDG_DATA_HOME", (root_ / "other-user").c_str(), 1);
  // The store is still the one opened earlier; only the data directory has changed, and with it
  // the wrapping key. The sealed secret must then fail to open and must not be replaced by a new
  // account.
  auto got = store_->Identity();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("client: unprotect identity.json secret: dataprotect: ", 0), 0u)
      << got.error().Text();
  EXPECT_EQ(Slurp(File("identity.json")), before);
}

TEST_F(StoreTest, SetIdentityForgetsMachinesOnlyForAnotherKey) {
  const nostr::Identity a = NewId();
  ASSERT_FALSE(store_->SetIdentity(a));
  ASSERT_FALSE(store_->AddPeer(Rec(NewId().PublicKey(), "box")));

  // Same key, written in upper case by some other tool: the list stays.
  std::string text = Slurp(File("identity.json"));
  // A hex key is 64 characters in either case, so the swap leaves the rest of the file where it
  // was.
  text.replace(text.find(a.PublicKey()), 64, Upper(a.PublicKey()));
  Spit(File("identity.json"), text);
  ASSERT_FALSE(store_->SetIdentity(a));
  // A plain text comparison would take the two spellings for different accounts and drop the list.
  EXPECT_TRUE(fs::exists(File("peers.json")));

  const nostr::Identity b = NewId();
  // A really different key removes the machine list, since those machines were paired with the old
  // account.
  ASSERT_FALSE(store_->SetIdentity(b));
  EXPECT_FALSE(fs::exists(File("peers.json")));
  auto got = store_->Identity();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PublicKey(), b.PublicKey());
  ASSERT_FALSE(store_->SetIdentity(a));  // no peers.json to remove is fine
}

TEST_F(StoreTest, PeersFileFormat) {
  PeerRecord r = Rec("  " + Upper(std::string(64, 'a')) + " ", "web 1", "2026-01-02T03:04:05Z");
  // Tags are trimmed, lower-cased, joined with a hyphen at inner spaces, stripped of empties and
  // duplicates, and sorted. These four therefore become "prod" and "web-server".
  r.tags = {"  Web   Server ", "prod", "PROD", ""};
  r.skip_sas = true;
  ASSERT_FALSE(store_->AddPeer(r));
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'b'), "db", "2026-01-02T03:04:06Z")));
  // The key is stored trimmed and in lower case, and last_seen comes from the clock. The second
  // record shows that skip_sas and tags are left out when unset, while an empty capabilities list
  // is still written.
  EXPECT_EQ(Slurp(File("peers.json")),
            "{\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"schema\": 1,\n"
            "      \"peer_pubkey\": \"" + std::string(64, 'a') + "\",\n"
            "      \"name\": \"web 1\",\n"
            "      \"role\": \"agent\",\n"
            "      \"paired_at\": \"2026-01-02T03:04:05Z\",\n"
            "      \"proto_version\": 1,\n"
            "      \"capabilities\": [],\n"
            "      \"last_seen\": \"2027-01-15T08:00:00Z\",\n"
            "      \"skip_sas\": true,\n"
            "      \"tags\": [\n"
            "        \"prod\",\n"
            "        \"web-server\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"schema\": 1,\n"
            "      \"peer_pubkey\": \"" + std::string(64, 'b') + "\",\n"
            "      \"name\": \"db\",\n"
            "      \"role\": \"agent\",\n"
            "      \"paired_at\": \"2026-01-02T03:04:06Z\",\n"
            "      \"proto_version\": 1,\n"
            "      \"capabilities\": [],\n"
            "      \"last_seen\": \"2027-01-15T08:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(Stat(File("peers.json")).st_mode & 0777, 0600u);
  // An empty list is still written as a file; only a change of key removes it.
  ASSERT_FALSE(store_->SetPeers({}));
  EXPECT_EQ(Slurp(File("peers.json")), "{\n  \"peers\": []\n}\n");
}

TEST_F(StoreTest, PeersReadingIsTolerantButNotCareless) {
  // No file yet means no machines, not an error.
  auto none = store_->Peers();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // Case-insensitive keys, unknown keys ignored, nulls as empty; sorted by
  // paired_at, then by key.
  Spit(File("peers.json"),
       R"({"PEERS":[{"Peer_Pubkey":"cc","paired_at":"2026-01-01T00:00:00Z","extra":5,"capabilities":null},
                    {"peer_pubkey":"bb","paired_at":"2026-01-01T00:00:00Z"},
                    {"peer_pubkey":"aa","paired_at":"2026-03-01T00:00:00Z","tags":["x"]}]})");
  // A temporary file left by an interrupted write is not read.
  Spit(File(".peers.json.tmp12345"), "{\"peers\":[{\"peer_pubkey\":\"dd\"}]}");
  auto list = store_->Peers();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  // "bb" and "cc" share a pairing time, so the key decides between them. "aa" comes last because
  // it was paired in March, although its key sorts first.
  EXPECT_EQ((*list)[0].peer_pubkey, "bb");
  EXPECT_EQ((*list)[1].peer_pubkey, "cc");
  EXPECT_EQ((*list)[2].peer_pubkey, "aa");
  EXPECT_EQ((*list)[2].tags, std::vector<std::string>{"x"});

  // Not JSON at all, an object where the list belongs, and a fraction where a whole number
  // belongs. One bad record fails the whole read, so no shortened list is returned.
  for (const std::string bad : {"garbage", "{\"peers\":{}}", "{\"peers\":[{\"proto_version\":1.5}]}"}) {
    Spit(File("peers.json"), bad);
    auto got = store_->Peers();
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text().rfind("client: parse peers.json: ", 0), 0u) << got.error().Text();
    // Writers refuse to build on a file they cannot read, and keep it.
    EXPECT_TRUE(store_->AddPeer(Rec(std::string(64, 'e'), "e")));
    EXPECT_TRUE(store_->TouchPeer("bb"));
    EXPECT_EQ(Slurp(File("peers.json")), bad);
  }
}

TEST_F(StoreTest, AddPeerKeepsPairingTimeAndAvailability) {
  const std::string pk(64, 'a');
  PeerRecord first = Rec(pk, "old", "2026-01-01T00:00:00Z");
  first.availability = "signed-in";
  first.os = "windows";
  ASSERT_FALSE(store_->AddPeer(first));

  // The upper-case key must find the stored record and not add a second one. Its later paired_at
  // is ignored, and its empty availability does not wipe the stored value.
  PeerRecord rename = Rec(Upper(pk), "new", "2030-01-01T00:00:00Z");
  ASSERT_FALSE(store_->AddPeer(rename));
  auto got = store_->Peer(pk);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "new");
  EXPECT_EQ((*got)->paired_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*got)->availability, "signed-in");
  EXPECT_EQ((*got)->os, "");  // replaced, not merged
  // The record came without last_seen, so the store put in the current time.
  EXPECT_EQ((*got)->last_seen, "2027-01-15T08:00:00Z");

  // Values the caller does supply win over both the clock and the stored availability.
  rename.last_seen = "2027-02-02T02:02:02Z";
  rename.availability = "always";
  ASSERT_FALSE(store_->AddPeer(rename));
  got = store_->Peer(pk);
  EXPECT_EQ((*got)->last_seen, "2027-02-02T02:02:02Z");
  EXPECT_EQ((*got)->availability, "always");
  EXPECT_EQ(store_->Peers()->size(), 1u);
}

TEST_F(StoreTest, UpdatePeersWritesOnlyWhatTheEditAccepts) {
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'a'), "one")));
  const auto peersFile = root_ / "state" / "peers.json";
  // Together with the list size, the write time shows whether the file was touched at all.
  const auto before = std::filesystem::last_write_time(peersFile);
  std::size_t seen = 0;
  // The edit works on a copy of the list, and its return value decides whether that copy is saved.
  ASSERT_FALSE(store_->UpdatePeers([&](std::vector<PeerRecord>& list) {
    seen = list.size();
    list.clear();
    return false;  // declined: the cleared copy must not reach the file
  }));
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(store_->Peers()->size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(peersFile), before);

  ASSERT_FALSE(store_->UpdatePeers([&](std::vector<PeerRecord>& list) {
    list.push_back(Rec(std::string(64, 'b'), "two"));
    return true;
  }));
  EXPECT_EQ(store_->Peers()->size(), 2u);
  auto two = store_->Peer(std::string(64, 'b'));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->name, "two");

  // An unreadable list is an error, and the edit never runs on a guess.
  std::ofstream(peersFile) << "[{not json";
  bool ran = false;
  // The assignment is also the return value, so this edit would be accepted if it ever ran.
  EXPECT_TRUE(store_->UpdatePeers([&](std::vector<PeerRecord>&) { return ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, UpsertPeerKeepsStoredLastSeen) {
  // The key is blank once trimmed, and is refused before a record is made.
  auto bad = store_->UpsertPeer(Rec("   ", "x"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "client: upsert peer: no pubkey");

  const std::string pk(64, 'c');
  PeerRecord r = Rec(pk, "joiner");
  // Stored exactly as given, whereas AddPeer would have turned this into "not-normalised".
  r.tags = {"Not Normalised"};
  ASSERT_FALSE(store_->UpsertPeer(r));
  auto got = store_->Peer(pk);
  ASSERT_TRUE(got && *got);
  // A missing pairing time is filled from the clock, but last_seen stays empty; AddPeer would have
  // set it to now.
  EXPECT_EQ((*got)->paired_at, "2027-01-15T08:00:00Z");
  EXPECT_EQ((*got)->last_seen, "");
  EXPECT_EQ((*got)->tags, std::vector<std::string>{"Not Normalised"});
  EXPECT_EQ((*got)->capabilities, std::vector<std::string>{});

  // This is 100 seconds after the fixture's start time, hence 08:01:40 below.
  ASSERT_FALSE(store_->TouchPeer(pk, base::FromUnixSeconds(1'800'000'100)));
  // Moving the clock to 09:00 makes a wrongly refreshed time visible, since it would differ from
  // both stored ones.
  clock_.Advance(std::chrono::hours(1));
  PeerRecord again = Rec(pk, "joiner 2", "2031-01-01T00:00:00Z");
  ASSERT_FALSE(store_->UpsertPeer(again));
  got = store_->Peer(pk);
  EXPECT_EQ((*got)->name, "joiner 2");
  EXPECT_EQ((*got)->paired_at, "2027-01-15T08:00:00Z");
  EXPECT_EQ((*got)->last_seen, "2027-01-15T08:01:40Z");
}

TEST_F(StoreTest, PeerLookup) {
  const nostr::Identity m = NewId();
  const std::string npub = *m.Npub();
  ASSERT_FALSE(store_->AddPeer(Rec(m.PublicKey(), "Web")));
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'd'), "db")));

  struct Case {
    std::string query;
    bool found;
  };
  // Keys match in either case, names only in their exact case, and outer blanks are ignored for
  // both. An npub also matches without its first letter, but one cut to 21 characters does not.
  const std::vector<Case> cases = {
      {m.PublicKey(), true},         {" " + Upper(m.PublicKey()) + "\t", true},
      {"Web", true},                 {" Web ", true},
      {"web", false},                {npub, true},
      {npub.substr(1), true},        {"n" + npub.substr(1, 20), false},
      {"nobody", false},
  };
  for (const auto& c : cases) {
    auto got = store_->Peer(c.query);
    // Finding nothing is a successful call with an empty result, so an error here would mean that
    // the list could not be read.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->has_value(), c.found) << c.query;
    if (c.found && *got) { EXPECT_EQ((*got)->peer_pubkey, m.PublicKey()) << c.query; }
  }
}

TEST_F(StoreTest, TouchPeerWritesOnlyWhenTheSecondChanges) {
  const std::string pk(64, 'a');
  ASSERT_FALSE(store_->AddPeer(Rec(pk, "a")));
  // 500 seconds after 08:00:00 is 08:08:20, the time expected below.
  const auto at = base::FromUnixSeconds(1'800'000'500);
  ASSERT_FALSE(store_->TouchPeer(" " + Upper(pk), at));
  const ino_t inode = Stat(File("peers.json")).st_ino;  // each write renames a new file in
  // 900 ms later is still the same second, and times are kept in whole seconds, so the unchanged
  // inode shows that the write was skipped.
  ASSERT_FALSE(store_->TouchPeer(pk, at + std::chrono::milliseconds(900)));
  EXPECT_EQ(Stat(File("peers.json")).st_ino, inode);
  EXPECT_EQ((*store_->Peer(pk))->last_seen, "2027-01-15T08:08:20Z");

  ASSERT_FALSE(store_->TouchPeer(pk));  // zero time: now
  // This is earlier than the stored 08:08:20, so a touch sets the time it is given and does not
  // keep the later one.
  EXPECT_EQ((*store_->Peer(pk))->last_seen, "2027-01-15T08:00:00Z");

  auto missing = store_->TouchPeer(std::string(64, 'f'));
  ASSERT_TRUE(missing);
  // Callers can test for the kind of error, while the text repeats the query they passed.
  EXPECT_TRUE(missing.Is(state::kNotFound));
  EXPECT_EQ(missing.Text(), "peer \"" + std::string(64, 'f') + "\": client: not found");
}

TEST_F(StoreTest, RememberAvailabilityTakesOnlyKnownValues) {
  const std::string pk(64, 'a');
  ASSERT_FALSE(store_->AddPeer(Rec(pk, "a")));
  const ino_t inode = Stat(File("peers.json")).st_ino;
  // An empty value, a wrong capital, a space for the hyphen and an unknown word. Each is ignored
  // without an error and without a write, as the inode check shows.
  for (const char* v : {"", "Always", "signed in", "sometimes"}) {
    ASSERT_FALSE(store_->RememberAvailability(pk, v));
  }
  ASSERT_FALSE(store_->RememberAvailability(std::string(64, 'f'), "always"));  // no match: no error
  EXPECT_EQ(Stat(File("peers.json")).st_ino, inode);
  ASSERT_FALSE(store_->RememberAvailability(Upper(pk), "signed-in"));
  EXPECT_EQ((*store_->Peer(pk))->availability, "signed-in");
}

TEST_F(StoreTest, RevokePeerRemovesOnlyThatMachine) {
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'a'), "a", "2026-01-01T00:00:00Z")));
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'b'), "b", "2026-01-02T00:00:00Z")));
  ASSERT_FALSE(store_->AddPeer(Rec(std::string(64, 'c'), "c", "2026-01-03T00:00:00Z")));
  // Machines can be removed by name as well as by key; the neighbours on both sides keep their
  // order.
  ASSERT_FALSE(store_->RevokePeer("b"));
  auto list = store_->Peers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, "c");

  auto missing = store_->RevokePeer(" b ");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Is(state::kNotFound));
  // The query is quoted with its blanks, just as the caller wrote it.
  EXPECT_EQ(missing.Text(), "peer \" b \": client: not found");
}

// Each AddPeer reads the list, changes it and writes it back. If two calls overlapped, the later
// write would drop the other's machine and the count would fall below 40.
TEST_F(StoreTest, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // Room for 64 hex digits and the closing zero byte.
        char hex[65];
        // i stays below 10, so no two threads produce the same key: thread 2 with i = 7 gives 207,
        // which is cf after 62 zeros.
        std::snprintf(hex, sizeof hex, "%064x", t * 100 + i);
        EXPECT_FALSE(store_->AddPeer(Rec(hex, "m")));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = store_->Peers();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 40u);
}

// A save that fails part-way (the disk filled up) keeps the settings that
// were there, and leaves no temporary file behind.
TEST_F(StoreTest, FailedSettingsSaveKeepsThePreviousFile) {
  const std::string dir = (root_ / "state").string();
  const state::Settings before = {{"machineListSync", "false"}, {"turnProvider", "cloudflare"}};
  ASSERT_FALSE(state::saveClientSettings(dir, before));
  state::Settings bigger = before;
  // Long enough to run into the limit set below, while the earlier save was made before any limit
  // applied.
  bigger["turnStaticURLs"] = std::string(4096, 'x');
  {
    // The limit lives only in this block, so the checks that follow run after it has ended.
    testsupport::FileSizeLimit full(16);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(state::saveClientSettings(dir, bigger));
  }
  EXPECT_EQ(state::loadClientSettings(dir), before);
  // Temporary files carry ".tmp" inside their names, with more characters after it, so the whole
  // name is searched and not just its ending.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(StoreTest, Settings) {
  const std::string dir = (root_ / "state").string();
  EXPECT_TRUE(state::loadClientSettings(dir).empty());
  // Loading reports no error: wrong shapes, values that are not strings and broken text all read
  // as an empty map.
  for (const std::string bad : {"{}", "not json", "{\"a\":1}", "[\"a\"]"}) {
    Spit(File("settings.json"), bad);
    EXPECT_TRUE(state::loadClientSettings(dir).empty()) << bad;
  }

  // Since the damaged file reads as empty, the new file holds this one setting and nothing else.
  ASSERT_FALSE(state::setMachineListSync(dir, false));  // replaces the damaged file
  state::Settings s = state::loadClientSettings(dir);
  EXPECT_EQ(s, (state::Settings{{"machineListSync", "false"}}));
  s["turnProvider"] = "cloudflare";
  ASSERT_FALSE(state::saveClientSettings(dir, s));
  // Keys come out in sorted order, indented by two spaces, with a newline at the end.
  EXPECT_EQ(Slurp(File("settings.json")),
            "{\n  \"machineListSync\": \"false\",\n  \"turnProvider\": \"cloudflare\"\n}\n");
  EXPECT_EQ(Stat(File("settings.json")).st_mode & 0777, 0600u);
  EXPECT_EQ(state::loadClientSettings(dir), s);

  // Saving an empty map removes the file, and doing so again is no error.
  ASSERT_FALSE(state::saveClientSettings(dir, {}));
  EXPECT_FALSE(fs::exists(File("settings.json")));
  EXPECT_FALSE(state::saveClientSettings(dir, {}));  // already absent

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only the exact text "false" switches the sync off. An absent value, "False", "0" and "no" all
  // leave it on.
  for (const Case& c : std::vector<Case>{{std::nullopt, true}, {"false", false}, {"False", true}, {"0", true},
                                          {"no", true}, {"true", true}}) {
    state::Settings m;
    if (c.value) m["machineListSync"] = *c.value;
    EXPECT_EQ(state::machineListSyncEnabled(m), c.on) << c.value.value_or("<absent>");
  }
}

}  // namespace
