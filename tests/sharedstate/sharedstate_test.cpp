// Two real processes change one state directory at once, as the desktop app
// and tindrell-cli do: state_hammer (built beside this program) is started
// twice, and whatever either wrote must be there afterwards. Under Wine the
// hammers are Windows processes, so the Windows lock is the one tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "base/utf8path.hpp"
#include "state/settings.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "crypto/crypto.hpp"
#include "nostr/identity.hpp"
#include "platform/desktop.hpp"
#include "selfupdate/install.hpp"
#include "tunnel/forwards.hpp"
#include "plan.hpp"

namespace fs = std::filesystem;
using namespace tindrell;

namespace {

class StateDir {
 public:
  StateDir() {
    path_ = fs::temp_directory_path() / ("tindrell-shared-" + std::to_string(crypto::RandomUniform(1ULL << 40)));
    fs::create_directories(path_);
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return base::PathToUtf8(path_); }

 private:
  fs::path path_;
};

std::string Hammer() {
  auto self = selfupdate::ownExecutable();
  if (!self) return "state_hammer";
  fs::path p = base::PathFromUtf8(*self).parent_path() / "state_hammer";
#if defined(_WIN32)
  p += ".exe";
#endif
  return base::PathToUtf8(p);
}

// Runs the two hammers at once and returns their exit codes.
std::vector<int> RunBoth(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<int> codes(2, -1);
  auto run = [](const std::vector<std::string>& args, int* code) {
    auto got = platform::runAttached(Hammer(), args);
    *code = got ? *got : -1;
    if (!got) ADD_FAILURE() << got.error().Text();
  };
  std::thread a(run, first, &codes[0]);
  std::thread b(run, second, &codes[1]);
  a.join();
  b.join();
  return codes;
}

// "lost 4 of 72: a0...07, ..." naming at most a few.
std::string Lost(const std::vector<std::string>& missing, std::size_t of) {
  std::string out = "lost " + std::to_string(missing.size()) + " of " + std::to_string(of);
  for (std::size_t i = 0; i < missing.size() && i < 4; ++i) out += (i == 0 ? ": " : ", ") + missing[i];
  return out;
}

TEST(SharedStateDir, TwoProcessesLoseNoChange) {
  StateDir dir;
  const auto codes = RunBoth({"mixed", dir.str(), "0"}, {"mixed", dir.str(), "1"});
  EXPECT_EQ(codes, (std::vector<int>{0, 0})) << "a hammer reported failed calls (printed above)";

  auto store = state::OpenStore(dir.str());
  ASSERT_TRUE(store) << store.error().Text();
  auto peers = (*store)->Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  const state::Settings settings = state::loadClientSettings(dir.str());
  tunnel::forwardStore forwards(dir.str());
  EXPECT_EQ(forwards.loadProblem(), "");
  tunnel::portPins pins(dir.str());
  EXPECT_EQ(pins.loadProblem(), "");
  const app::dismissedRead refused = app::loadDismissedApprovals(dir.str());
  EXPECT_FALSE(refused.damaged) << refused.why;
  auto activity = activity::Log(dir.str(), nullptr, hammer::kActivityRotateBytes).Read();
  ASSERT_TRUE(activity) << activity.error().Text();

  // Per kind of change: is what this op wrote still there?
  struct Kind {
    const char* what;
    hammer::Op op;
    std::function<bool(int proc, int i)> present;
  };
  const std::vector<Kind> kinds = {
      {"machines (peers.json)", hammer::Op::AddMachine,
       [&](int proc, int i) {
         return std::any_of(peers->begin(), peers->end(),
                            [&](const state::PeerRecord& r) { return r.peer_pubkey == hammer::MachineKey(proc, i); });
       }},
      {"answers recorded (last_seen)", hammer::Op::TouchMachine,
       [&](int proc, int i) {
         // Later touches are of other machines, so this one's time stays.
         const std::string seen = state::FormatTimeSeconds(hammer::TouchTime(proc, i));
         return std::any_of(peers->begin(), peers->end(), [&](const state::PeerRecord& r) {
           return r.peer_pubkey == hammer::MachineKey(proc, i - 1) && r.last_seen == seen;
         });
       }},
      {"settings (settings.json)", hammer::Op::Setting,
       [&](int proc, int i) {
         auto it = settings.find(hammer::SettingKey(proc, i));
         return it != settings.end() && it->second == std::to_string(i);
       }},
      {"own forwards (forwards.json)", hammer::Op::Forward,
       [&](int proc, int i) {
         const auto list = forwards.list(hammer::ForwardMachine(proc, i));
         return std::any_of(list.begin(), list.end(),
                            [&](const tunnel::customForward& f) { return f.Name == hammer::ForwardName(i); });
       }},
      {"port pins (portpins.json)", hammer::Op::PortPin,
       [&](int proc, int i) {
         return pins.get(hammer::PinMachine(proc), hammer::PinName(i)) == hammer::PinPort(proc, i);
       }},
      {"refusals (dismissed-approvals.json)", hammer::Op::Refusal,
       [&](int proc, int i) { return refused.keys.count(hammer::RefusedKey(proc, i)) == 1; }},
      {"activity lines (activity.jsonl)", hammer::Op::Activity,
       [&](int proc, int i) {
         return std::any_of(activity->entries.begin(), activity->entries.end(),
                            [&](const activity::Entry& e) { return e.detail == hammer::ActivityDetail(proc, i); });
       }},
  };
  for (const auto& kind : kinds) {
    std::vector<std::string> missing;
    std::size_t of = 0;
    for (int proc = 0; proc < 2; ++proc) {
      for (int i = 0; i < hammer::kOpsPerProcess; ++i) {
        if (hammer::OpAt(i) != kind.op) continue;
        ++of;
        if (!kind.present(proc, i)) missing.push_back("p" + std::to_string(proc) + " op " + std::to_string(i));
      }
    }
    EXPECT_TRUE(missing.empty()) << kind.what << ": " << Lost(missing, of);
  }
  EXPECT_EQ(activity->unreadable, 0);
  // The run is sized so that the activity log was moved aside, once.
  EXPECT_TRUE(fs::exists(base::PathFromUtf8(state::JoinPath(dir.str(), activity::kOldFileName))));
}

TEST(SharedStateDir, AnImportIsNeverMixedWithAnotherAccountsMachines) {
  StateDir dir;
  const auto codes = RunBoth({"import", dir.str()}, {"touch", dir.str()});
  EXPECT_EQ(codes, (std::vector<int>{0, 0})) << "a hammer reported failed calls or a mixed account (printed above)";

  // And as it was left: the last account whole.
  auto store = state::OpenStore(dir.str());
  ASSERT_TRUE(store) << store.error().Text();
  auto id = (*store)->Identity();
  ASSERT_TRUE(id) << id.error().Text();
  auto peers = (*store)->Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  std::vector<std::string> foreign;
  for (const auto& r : *peers) {
    if (r.name.rfind(hammer::ImportedName(id->PublicKey(), 0).substr(0, 20), 0) != 0) foreign.push_back(r.name);
  }
  EXPECT_EQ(peers->size(), static_cast<std::size_t>(hammer::kMachinesPerImport));
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " machines of other accounts beside the last import, e.g. "
                               << foreign.front();
}

// A locked operation that calls another (a replacement finishing an
// interrupted one, a settings change saving) takes the lock again on the
// same thread; with the operating system's lock alone that waits for ever.
TEST(SharedStateDir, TheLockNestsWithinAThreadUnderAnySpelling) {
  StateDir dir;
  auto outer = state::StateLock::Take(dir.str());
  ASSERT_TRUE(outer) << outer.error().Text();
  auto inner = state::StateLock::Take(dir.str() + "/");
  ASSERT_TRUE(inner) << inner.error().Text();
  auto innermost = state::StateLock::Take(base::PathToUtf8(base::PathFromUtf8(dir.str()) / "."));
  ASSERT_TRUE(innermost) << innermost.error().Text();
  EXPECT_TRUE(fs::exists(base::PathFromUtf8(state::JoinPath(dir.str(), state::kStateLockFile))));
}

TEST(SharedStateDir, ALockThatCannotBeTakenIsAnError) {
  StateDir dir;
  auto lock = state::StateLock::Take(state::JoinPath(dir.str(), "no such folder"));
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().Text().find("client: lock the state directory: "), std::string::npos) << lock.error().Text();
}


// An import by another process is not counted by this one's Store, but its
// key is seen: work begun for the old account (bringing the machine list
// back from the relays) must not add that account's machines to the new
// one. Two Stores on one directory stand for the two processes.
TEST(SharedStateDir, WorkForTheOldAccountIsRefusedAfterAnotherProcessImports) {
  StateDir dir;
  auto app = state::OpenStore(dir.str());
  ASSERT_TRUE(app) << app.error().Text();
  auto old_key = (*app)->Identity();
  ASSERT_TRUE(old_key) << old_key.error().Text();
  const std::uint64_t generation = (*app)->AccountGeneration();

  auto cli = state::OpenStore(dir.str());
  ASSERT_TRUE(cli) << cli.error().Text();
  auto new_key = nostr::NewIdentity();
  ASSERT_TRUE(new_key) << new_key.error().Text();
  state::PeerRecord imported;
  imported.schema = 1;
  imported.peer_pubkey = hammer::ImportedKey(0, 0);
  imported.name = hammer::ImportedName(new_key->PublicKey(), 0);
  imported.role = "agent";
  imported.paired_at = imported.last_seen = "2026-01-01T00:00:00Z";
  imported.proto_version = 1;
  state::AccountReplacement r;
  r.identity = &*new_key;
  r.peers = std::vector<state::PeerRecord>{imported};
  ASSERT_FALSE((*cli)->ReplaceAccount(r));

  state::PeerRecord recovered = imported;
  recovered.peer_pubkey = hammer::MachineKey(0, 0);
  recovered.name = "a machine of the old account";
  const base::Error e = (*app)->UpdatePeers(
      [&](std::vector<state::PeerRecord>& list) {
        list.push_back(recovered);
        return true;
      },
      generation);
  EXPECT_TRUE(e.Is(state::kAccountChanged)) << (e ? e.Text() : "written");
  auto peers = (*cli)->Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  std::vector<std::string> names;
  for (const auto& p : *peers) names.push_back(p.name);
  EXPECT_EQ(names, std::vector<std::string>{imported.name});

  // A change that is not work for an account (no generation) still lands.
  EXPECT_FALSE((*app)->UpdatePeers([&](std::vector<state::PeerRecord>& list) {
    list.push_back(recovered);
    return true;
  }));
  peers = (*cli)->Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_EQ(peers->size(), 2u);
}

}  // namespace
