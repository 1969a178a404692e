// Replacing the account is all or nothing: a child process replaces it and
// is killed with SIGKILL at each named step; opening the store afterwards
// must show the old account whole or the new one whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/settings.hpp"
#include "state/store.hpp"
#include "nostr/identity.hpp"
#include "platform/dataprotect.hpp"
#include "platform/fs.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace tindrell;
using state::PeerRecord;

namespace {

// The digit fills the whole key and also the day of the pairing time, so Machine('1', ...) is
// paired on 2026-01-01 and Machine('2', ...) a day later. Only '1' to '9' give a real date.
// last_seen is set here too, because the tests compare whole records with the ones read back.
PeerRecord Machine(char digit, std::string name) {
  PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = std::string(64, digit);
  r.name = std::move(name);
  r.role = "agent";
  r.paired_at = "2026-01-0" + std::string(1, digit) + "T00:00:00Z";
  r.proto_version = 1;
  r.last_seen = r.paired_at;
  return r;
}

// A read that fails gives nullopt, so a snapshot tells a missing file from an empty one.
std::optional<std::string> FileText(const std::string& dir, std::string_view name) {
  auto text = platform::ReadFile(state::JoinPath(dir, name));
  if (!text) return std::nullopt;
  return *text;
}

// What a state directory holds of one account, compared whole.
struct Snapshot {
  std::string pubkey;
  std::vector<PeerRecord> peers;
  std::optional<std::string> settings;
  std::optional<std::string> name;
  std::optional<std::string> forwards;
  bool operator==(const Snapshot&) const = default;
};

// The store is opened before the files are read, because opening is what settles an interrupted
// replacement. HasIdentity is asked before Identity, since Identity would create a fresh account
// where none exists. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
Snapshot Take(const std::string& dir) {
  Snapshot s;
  auto store = state::OpenStore(dir);
  EXPECT_TRUE(store) << store.error().Text();
  if (!store) return s;
  EXPECT_TRUE((*store)->HasIdentity()) << "no account key";
  if (auto id = (*store)->Identity(); id) s.pubkey = id->PublicKey();
  if (auto peers = (*store)->Peers(); peers) s.peers = *peers;
  s.settings = FileText(dir, state::kSettingsFile);
  s.name = FileText(dir, state::kClientNameFile);
  s.forwards = FileText(dir, "forwards.json");
  return s;
}

// What a replacement carries besides the key. Without peers the machine list ends up empty, and
// without a clientName the old name stays.
struct Scenario {
  const char* label;
  std::optional<std::vector<PeerRecord>> peers;
  // An empty text means that no settings file may be left afterwards.
  std::optional<std::string> settingsText;
  std::optional<std::string> clientName;
};

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the paths built from it would be relative and land in the working
    // directory.
    ASSERT_FALSE(root_.path().empty());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    auto a = nostr::NewIdentity();
    auto b = nostr::NewIdentity();
    ASSERT_TRUE(a && b);
    old_id_.emplace(*a);
    new_id_.emplace(*b);
  }

  // The old account: key, two machines, settings, a name, and a file that
  // no replacement touches.
  std::string OldAccount(const std::string& sub) {
    // Each caller passes its own sub, so a run starts from an untouched old account.
    const std::string dir = (root_.path() / sub).string();
    auto store = state::OpenStore(dir);
    EXPECT_TRUE(store);
    // The key goes in first, since setting a different key drops the machine list. These calls
    // return an error that tests true on failure, so EXPECT_FALSE means success.
    EXPECT_FALSE((*store)->SetIdentity(*old_id_));
    EXPECT_FALSE((*store)->SetPeers({Machine('1', "old-one"), Machine('2', "old-two")}));
    EXPECT_FALSE(state::saveClientSettings(dir, {{"machineListSync", "false"}, {"turnProvider", "custom"}}));
    EXPECT_FALSE(state::WriteStateFile(dir, state::kClientNameFile, "Old desk"));
    EXPECT_FALSE(state::WriteStateFile(dir, "forwards.json", "{\"forwards\": []}\n"));
    return dir;
  }

  state::AccountReplacement Replacement(const Scenario& sc) const {
    state::AccountReplacement r;
    // Only a pointer into the fixture is stored, so the replacement must not outlive the test.
    // Every run installs the same key, which lets snapshots from different directories be
    // compared.
    r.identity = &*new_id_;
    r.peers = sc.peers;
    r.settingsText = sc.settingsText;
    r.clientName = sc.clientName;
    return r;
  }

  testsupport::TempDir root_{"tindrell-replace"};
  std::optional<nostr::Identity> old_id_;
  std::optional<nostr::Identity> new_id_;
};

// Between them the two scenarios write and remove both the machine list and the settings, and
// write and keep the name. The labels also become part of directory names, so they must differ.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"machines and name written, settings removed", std::vector<PeerRecord>{Machine('3', "new-three")},
       std::string(), std::string("New desk")},
      {"machines removed, settings written, name kept", std::nullopt,
       state::settingsFileText({{"machineListSync", "true"}}), std::nullopt},
  };
  return all;
}

TEST_F(ReplaceTest, KillAtEveryStepLeavesOneWholeAccount) {
  for (const auto& sc : Scenarios()) {
    SCOPED_TRACE(sc.label);
    // The snapshot holds nothing that depends on its directory, so this one stands for the old
    // account in the killed runs too.
    const Snapshot before = Take(OldAccount(std::string(sc.label) + "-before"));

    // An uninterrupted run gives the new account and names its steps.
    std::vector<std::string> steps;
    const std::string whole = OldAccount(std::string(sc.label) + "-whole");
    {
      auto store = state::OpenStore(whole);
      ASSERT_TRUE(store);
      ASSERT_FALSE((*store)->ReplaceAccount(Replacement(sc), [&](std::string_view s) { steps.emplace_back(s); }));
    }
    const Snapshot after = Take(whole);
    EXPECT_EQ(after.pubkey, new_id_->PublicKey());
    EXPECT_EQ(after.peers, sc.peers.value_or(std::vector<PeerRecord>{}));
    EXPECT_EQ(after.settings, sc.settingsText && !sc.settingsText->empty() ? sc.settingsText : std::nullopt);
    EXPECT_EQ(after.name, sc.clientName ? sc.clientName : before.name);
    EXPECT_EQ(after.forwards, before.forwards);
    EXPECT_FALSE(fs::exists(fs::path(whole) / state::kReplaceJournalFile));
    // Without a "commit" step the loop below would expect the old account after every kill.
    ASSERT_NE(std::find(steps.begin(), steps.end(), "commit"), steps.end());
    ASSERT_EQ(steps.back(), "finish");

    // Turns true at the "commit" step and stays so: a kill before it must show the old account, a
    // kill at it or later the new one.
    bool committed = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string& step = steps[i];
      SCOPED_TRACE("killed after " + step);
      const std::string dir = OldAccount(std::string(sc.label) + "-" + std::to_string(i));
      // The parent holds no open store at this point, and the child opens its own, so the two
      // processes share no store object.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must end inside this block. If it fell through, a second copy of the test
      // program would carry on with the remaining tests.
      if (pid == 0) {
        auto store = state::OpenStore(dir);
        if (store) {
          (void)(*store)->ReplaceAccount(Replacement(sc), [&](std::string_view s) {
            // SIGKILL cannot be caught, so no destructor or cleanup runs and the directory stays
            // exactly as this step left it.
            if (s == step) ::kill(::getpid(), SIGKILL);
          });
        }
        ::_exit(3);  // not killed: the step never came
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that could not open the store or never met the step exits with 3 and fails here,
      // so a passing check proves that the kill happened.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

      committed = committed || step == "commit";
      const Snapshot seen = Take(dir);  // opening the store recovers
      EXPECT_EQ(seen, committed ? after : before);
      EXPECT_FALSE(fs::exists(fs::path(dir) / state::kReplaceJournalFile));

      // Whatever was left behind, the next replacement goes through whole.
      auto store = state::OpenStore(dir);
      ASSERT_TRUE(store);
      ASSERT_FALSE((*store)->ReplaceAccount(Replacement(sc)));
      // The result is the same whether recovery had left the old account or the new one.
      EXPECT_EQ(Take(dir), after);
    }
  }
}

// One journal is cut off in the middle of a string, the other names a path outside the state
// directory. Opening must fail on both and leave the account alone.
TEST_F(ReplaceTest, JournalNotWrittenByAReplacementIsRefused) {
  const struct {
    const char* label;
    const char* journal;
  } cases[] = {
      {"damaged", "{\"schema\": 1, \"replace\": [\"identity.js"},
      {"foreign file", "{\"schema\": 1, \"replace\": [], \"remove\": [\"../elsewhere\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = OldAccount(c.label);
    const Snapshot before = Take(dir);
    ASSERT_FALSE(state::WriteStateFile(dir, state::kReplaceJournalFile, c.journal));
    auto store = state::OpenStore(dir);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().Text().find(state::kReplaceJournalFile), std::string::npos) << store.error().Text();
    // With the journal gone the store opens again, and the equal snapshot shows that the refusal
    // changed nothing.
    fs::remove(fs::path(dir) / state::kReplaceJournalFile);
    EXPECT_EQ(Take(dir), before);
  }
}

}  // namespace

namespace {

TEST_F(ReplaceTest, WorkBegunForTheOldAccountCannotWriteIntoTheNewOne) {
  const std::string dir = OldAccount("generation");
  auto store = state::OpenStore(dir);
  ASSERT_TRUE(store);
  // Read before the replacement, this number stands for work that started under the old account.
  const std::uint64_t before = (*store)->AccountGeneration();
  state::AccountReplacement r;
  r.identity = &*new_id_;
  r.peers = std::vector<PeerRecord>{Machine('3', "new-three")};
  ASSERT_FALSE((*store)->ReplaceAccount(r));

  const auto addOld = [](std::vector<PeerRecord>& list) {
    list.push_back(Machine('1', "old-one"));
    return true;
  };
  // The edit itself would be accepted, so only the outdated number can stop it.
  base::Error stale = (*store)->UpdatePeers(addOld, before);
  EXPECT_TRUE(stale.Is(state::kAccountChanged)) << stale.Text();
  EXPECT_EQ(*(*store)->Peers(), std::vector<PeerRecord>{Machine('3', "new-three")});
  // The same edit with the current number goes through, giving one new machine plus one added, two
  // in all.
  EXPECT_FALSE((*store)->UpdatePeers(addOld, (*store)->AccountGeneration()));
  EXPECT_EQ((*store)->Peers()->size(), 2u);
}

TEST_F(ReplaceTest, ProviderSecretsTravelOpenAndArriveProtected) {
  const std::string dir = OldAccount("secrets");
  auto sealed = platform::ProtectText("hunter2");
  ASSERT_TRUE(sealed);
  // One secret is stored sealed and one in plain text, to cover both forms a settings file may
  // hold. The clientName here is contradicted by the name file written next.
  ASSERT_FALSE(state::saveClientSettings(
      dir, {{"turnSecret.coturn", *sealed}, {"turnSecret.static", "plain-old"}, {"machineListSync", "false"},
            {"clientName", "stale"}}));
  ASSERT_FALSE(state::WriteStateFile(dir, state::kClientNameFile, "  Desk PC \n"));

  auto carried = state::backupSettings(dir);
  ASSERT_TRUE(carried) << carried.error().Text();
  // The sealed secret comes out opened and the plain one unchanged. The name is taken from its own
  // file, trimmed, and replaces "stale".
  EXPECT_EQ(*carried, (state::Settings{{"clientName", "Desk PC"},
                                        {"machineListSync", "false"},
                                        {"turnSecret.coturn", "hunter2"},
                                        {"turnSecret.static", "plain-old"}}));

  auto stored = state::protectImportedSettings(*carried);
  ASSERT_TRUE(stored);
  // Both secrets are sealed on the way in, including the one that was plain in the source
  // directory, and each opens to the carried value.
  for (const char* key : {"turnSecret.coturn", "turnSecret.static"}) {
    ASSERT_TRUE(platform::IsProtectedText(stored->at(key))) << key;
    auto open = platform::UnprotectText(stored->at(key));
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, carried->at(key));
  }
  EXPECT_EQ(stored->at("clientName"), "Desk PC");
}

}  // namespace
