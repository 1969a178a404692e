#include "appmodel/listsync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace tindrell::app {
namespace {

using state::PeerRecord;
using namespace std::chrono_literals;

PeerRecord Rec(char fill, std::string name) {
  PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = std::string(64, fill);
  r.name = std::move(name);
  r.role = "agent";
  r.paired_at = "2026-01-02T03:04:05Z";
  r.proto_version = 1;
  return r;
}

std::string Payload(const std::vector<PeerRecord>& list) { return client::BuildMachineList(list).value(); }

// A syncer over a local list the test edits, with a publish that records
// what it was given and can be told to fail.
class Harness {
 public:
  Harness() {
    s.enabled = [this] { return on.load(); };
    s.peers = [this]() -> base::Result<std::vector<PeerRecord>> {
      std::lock_guard lk(mu_);
      if (unreadable) return base::Error::New("client: read peers.json: permission denied");
      return local;
    };
    s.publish = [this](const base::Context&, const std::vector<PeerRecord>& list) -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      published.push_back(list);
      if (failPublish) return base::Error::New("client: machine list: publish: no relay accepted the event");
      return client::BuildMachineList(list);
    };
    s.report = [this](const std::string& text) {
      std::lock_guard lk(mu_);
      reports.push_back(text);
      cv_.notify_all();
    };
  }

  void SetLocal(std::vector<PeerRecord> list) {
    std::lock_guard lk(mu_);
    local = std::move(list);
  }
  // Waits (bounded, so a broken syncer fails instead of hanging) until
  // `n` reports have arrived.
  bool WaitReports(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reports.size() >= n; });
  }
  std::vector<std::vector<PeerRecord>> Published() {
    std::lock_guard lk(mu_);
    return published;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    return reports;
  }

  std::atomic<bool> on{true};
  bool unreadable = false;
  bool failPublish = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerRecord> local;
  std::vector<std::vector<PeerRecord>> published;
  std::vector<std::string> reports;

 public:
  // Declared last, so it is destroyed first: its thread may still be running
  // the callbacks above, which use every other member, until it is gone.
  machineListSyncer s;
};

const base::Context kCtx = base::Context::Background();

TEST(Syncer, BurstOfChangesPublishesOnce) {
  Harness h;
  h.s.coalesce = 200ms;
  h.SetLocal({Rec('a', "web1")});
  h.s.changed(kCtx);
  h.SetLocal({Rec('a', "web1"), Rec('b', "db")});
  h.s.changed(kCtx);
  h.SetLocal({Rec('a', "web1"), Rec('b', "db"), Rec('c', "mail")});
  h.s.changed(kCtx);
  ASSERT_TRUE(h.WaitReports(1));
  // Give a wrongly kept second timer the chance to fire.
  std::this_thread::sleep_for(600ms);
  const auto published = h.Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].size(), 3u);  // the list as it was when the wait ended
  EXPECT_EQ(h.Reports(), std::vector<std::string>{std::string(kListStoredText)});
}

TEST(Syncer, PublishesOnlyWhatDiffersFromTheStoredList) {
  Harness h;
  const std::vector<PeerRecord> list = {Rec('b', "db"), Rec('a', "web1")};
  h.SetLocal(list);
  // The relays hold the same machines in another order: same bytes.
  h.s.seed(Payload({Rec('a', "web1"), Rec('b', "db")}));
  h.s.flush(kCtx);
  EXPECT_TRUE(h.Published().empty());
  EXPECT_TRUE(h.Reports().empty());

  // last_seen is not part of the stored list.
  auto touched = list;
  touched[0].last_seen = "2026-05-05T05:05:05Z";
  h.SetLocal(touched);
  h.s.flush(kCtx);
  EXPECT_TRUE(h.Published().empty());

  auto renamed = list;
  renamed[0].name = "database";
  h.SetLocal(renamed);
  h.s.flush(kCtx);
  h.s.flush(kCtx);  // now current: nothing more
  ASSERT_EQ(h.Published().size(), 1u);
  EXPECT_EQ(h.Published()[0], renamed);
  EXPECT_EQ(h.Reports(), std::vector<std::string>{std::string(kListStoredText)});
}

TEST(Syncer, NothingWhenSwitchedOffOrListUnreadable) {
  Harness h;
  h.SetLocal({Rec('a', "web1")});
  h.on = false;
  h.s.flush(kCtx);
  h.on = true;
  h.unreadable = true;
  h.s.flush(kCtx);  // an unreadable list must not replace the stored one
  EXPECT_TRUE(h.Published().empty());
  EXPECT_TRUE(h.Reports().empty());
}

TEST(Syncer, FailedPublicationKeepsLastSoTheNextChangeRetries) {
  Harness h;
  const std::vector<PeerRecord> stored = {Rec('a', "web1")};
  const std::vector<PeerRecord> edited = {Rec('a', "web1"), Rec('b', "db")};
  h.s.seed(Payload(stored));
  h.SetLocal(edited);
  h.failPublish = true;
  h.s.flush(kCtx);
  EXPECT_EQ(h.Reports(), std::vector<std::string>{std::string(kListStoreFailedText)});

  // Back to what the relays hold: still known as stored, nothing to do.
  h.SetLocal(stored);
  h.s.flush(kCtx);
  EXPECT_EQ(h.Published().size(), 1u);

  h.SetLocal(edited);
  h.failPublish = false;
  h.s.flush(kCtx);
  EXPECT_EQ(h.Published().size(), 2u);
  EXPECT_EQ(h.Reports().back(), kListStoredText);
}

TEST(Syncer, OffCancelsPendingAndStoresEmptyList) {
  Harness h;
  h.s.coalesce = 200ms;
  h.SetLocal({Rec('a', "web1")});
  h.s.changed(kCtx);
  h.on = false;  // the application clears its flag before switching off
  h.s.off(kCtx);
  std::this_thread::sleep_for(600ms);  // past the cancelled deadline
  const auto published = h.Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].empty());
  EXPECT_EQ(h.Reports(), std::vector<std::string>{std::string(kListRemovedText)});

  // Off forgot what was stored: switching on again publishes the list even if
  // it equals what was there before.
  h.on = true;
  h.s.flush(kCtx);
  EXPECT_EQ(h.Published().size(), 2u);
}

TEST(Syncer, FailedOffKeepsTheStoredState) {
  Harness h;
  const std::vector<PeerRecord> list = {Rec('a', "web1")};
  h.SetLocal(list);
  h.s.seed(Payload(list));
  h.failPublish = true;
  h.s.off(kCtx);
  EXPECT_EQ(h.Reports(), std::vector<std::string>{std::string(kListRemoveFailedText)});
  h.failPublish = false;
  h.s.flush(kCtx);  // last still names the list as stored
  EXPECT_EQ(h.Published().size(), 1u);
}

// Shutdown does not drop the last edit: what waits for its window goes out
// at once, and only once.
TEST(Syncer, PendingPublicationGoesOutAtShutdown) {
  Harness h;
  h.s.coalesce = 1h;
  h.SetLocal({Rec('a', "web1")});
  h.s.changed(kCtx);
  h.s.flushPending(5s);
  ASSERT_EQ(h.Published().size(), 1u);
  EXPECT_EQ(h.Published()[0].size(), 1u);
  h.s.flushPending(5s);
  EXPECT_EQ(h.Published().size(), 1u);
}

TEST(Syncer, DestructionWaitsForARunningPublication) {
  std::atomic<bool> started{false}, finished{false};
  {
    machineListSyncer s;
    s.coalesce = 1ms;
    s.enabled = [] { return true; };
    s.peers = []() -> base::Result<std::vector<PeerRecord>> { return std::vector<PeerRecord>{Rec('a', "x")}; };
    s.publish = [&](const base::Context&, const std::vector<PeerRecord>& list) -> base::Result<std::string> {
      started = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
      return client::BuildMachineList(list);
    };
    s.changed(kCtx);
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(finished);
}

base::Result<client::MachineListFetch> Fetched(bool found, std::vector<PeerRecord> peers, int dropped = 0) {
  client::MachineListFetch f;
  f.Found = found;
  f.Peers = std::move(peers);
  f.Dropped = dropped;
  return f;
}

TEST(RecoverMachineList, MergeKeepsLocalRecordsAndReportsWhatCameBack) {
  auto local = Rec('a', "web1");
  local.tags = {"prod"};
  auto sameKeyElsewhere = Rec('a', "renamed on the other PC");
  sameKeyElsewhere.tags = {"old"};
  const auto fresh = Rec('b', "db");
  const std::vector<PeerRecord> fetched = {sameKeyElsewhere, fresh, fresh};
  auto out = recoverMachineList(
      kCtx, [&](const base::Context&) { return Fetched(true, fetched, 1); }, {local});
  ASSERT_EQ(out.merged.size(), 2u);
  EXPECT_EQ(out.merged[0], local);
  EXPECT_EQ(out.merged[1], fresh);
  EXPECT_TRUE(out.added);
  EXPECT_FALSE(out.fetchFailed);
  ASSERT_TRUE(out.stored.has_value());
  EXPECT_EQ(*out.stored, Payload(fetched));  // what the relays hold, not the merge
  EXPECT_EQ(out.text, "Brought back 1 machine(s) with your key. 1 stored record(s) were unreadable and skipped.");
}

TEST(RecoverMachineList, OutcomesForEqualEmptyAbsentAndUnreadable) {
  const std::vector<PeerRecord> local = {Rec('a', "web1")};

  auto equal = recoverMachineList(kCtx, [&](const base::Context&) { return Fetched(true, local); }, local);
  EXPECT_FALSE(equal.added);
  EXPECT_EQ(equal.merged, local);
  EXPECT_EQ(equal.text, kListMatchesText);

  // A list emptied by switching off reads as nothing stored.
  auto empty = recoverMachineList(kCtx, [&](const base::Context&) { return Fetched(true, {}); }, local);
  EXPECT_EQ(empty.text, kListNoneText);
  EXPECT_EQ(empty.stored, Payload({}));

  auto absent = recoverMachineList(kCtx, [&](const base::Context&) { return Fetched(false, {}); }, local);
  EXPECT_EQ(absent.text, kListNoneText);
  EXPECT_EQ(absent.stored, Payload({}));
  EXPECT_FALSE(absent.fetchFailed);

  auto failed = recoverMachineList(
      kCtx,
      [&](const base::Context&) -> base::Result<client::MachineListFetch> {
        return base::Error::Wrap("client: machine list: decrypt", base::Error::New("invalid MAC"));
      },
      local);
  EXPECT_TRUE(failed.fetchFailed);
  EXPECT_FALSE(failed.added);
  EXPECT_FALSE(failed.stored.has_value());
  EXPECT_EQ(failed.merged, local);
  EXPECT_EQ(failed.text, listReadFailedText());
  EXPECT_NE(failed.text.find(" the machines on this computer are untouched. "), std::string::npos) << failed.text;
}

TEST(MachineListOutcome, Table) {
  const base::Error err = base::Error::New("boom");
  struct Case {
    bool found;
    int fetched, added, dropped;
    base::Error err;
    std::string want;
  } cases[] = {
      {true, 3, 3, 0, err, listReadFailedText()},
      {true, 3, 2, 0, {}, "Brought back 2 machine(s) with your key."},
      {true, 3, 0, 0, {}, std::string(kListMatchesText)},
      {true, 0, 0, 2, {}, std::string(kListMatchesText) + " 2 stored record(s) were unreadable and skipped."},
      {true, 0, 0, 0, {}, std::string(kListNoneText)},
      {false, 0, 0, 0, {}, std::string(kListNoneText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineListOutcome(c.found, c.fetched, c.added, c.dropped, c.err), c.want);
  }
}

}  // namespace
}  // namespace tindrell::app

namespace tindrell::app {
namespace {

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    store_ = std::make_unique<state::Store>(dir_.str());
    h_.s.coalesce = 1ms;
    hooks_.enabled = [] { return true; };
    hooks_.store = store_.get();
    hooks_.reload = [this] { ++reloads_; };
    hooks_.status = [this](const std::string& t) { statuses_.push_back(t); };
  }
  // The syncer's harness publishes what the store holds.
  void SyncFromStore() {
    h_.s.peers = [this]() { return store_->Peers(); };
  }

  // Members go in reverse order: the syncer (inside h_), whose thread may
  // still be reading the store, before the store, and the store before its
  // folder. Removing the folder first would let a late publication read
  // peers.json as missing and publish an empty list.
  testsupport::TempDir dir_{"recovery"};
  std::unique_ptr<state::Store> store_;
  Harness h_;
  RecoveryHooks hooks_;
  int reloads_ = 0;
  std::vector<std::string> statuses_;
};

TEST_F(Recovery, AddsMissingMachinesKeepsOnesPairedDuringTheFetchAndRepublishes) {
  auto local = Rec('a', "web1");
  local.tags = {"prod"};
  ASSERT_FALSE(store_->SetPeers({local}));
  auto elsewhere = Rec('a', "other name");
  const auto recovered = Rec('b', "db");
  hooks_.fetch = [&](const base::Context&) {
    // Approved while the relays were being asked.
    EXPECT_FALSE(store_->AddPeer(Rec('c', "joined")));
    return Fetched(true, {elsewhere, recovered});
  };
  SyncFromStore();
  runMachineListRecovery(kCtx, hooks_, h_.s);

  auto stored = store_->Peers().value();
  ASSERT_EQ(stored.size(), 3u);
  std::map<std::string, std::string> names;
  for (const auto& r : stored) names[r.peer_pubkey.substr(0, 1)] = r.name;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "web1"}, {"b", "db"}, {"c", "joined"}}));
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(statuses_, std::vector<std::string>{"Brought back 1 machine(s) with your key."});

  // The merged list differs from what the relays hold, so it goes out.
  ASSERT_TRUE(h_.WaitReports(1));
  ASSERT_EQ(h_.Published().size(), 1u);
  EXPECT_EQ(client::BuildMachineList(h_.Published()[0]).value(), client::BuildMachineList(stored).value());
}

// A machine removed here is not brought back by the copy on the relays, and
// the copy is corrected; pairing it again lifts the note.
TEST_F(Recovery, MachinesRemovedHereStayRemovedUntilPairedAgain) {
  const auto keep = Rec('a', "web1");
  const auto gone = Rec('b', "db");
  ASSERT_FALSE(store_->SetPeers({keep, gone}));
  ASSERT_FALSE(store_->RevokePeer(gone.peer_pubkey));
  EXPECT_EQ(store_->RemovedPeers(), std::vector<std::string>{gone.peer_pubkey});
  hooks_.fetch = [&](const base::Context&) { return Fetched(true, {keep, gone}); };
  SyncFromStore();
  runMachineListRecovery(kCtx, hooks_, h_.s);

  const auto stored = store_->Peers().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].peer_pubkey, keep.peer_pubkey);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(statuses_, std::vector<std::string>{std::string(kListMatchesText)});
  ASSERT_TRUE(h_.WaitReports(1));
  ASSERT_EQ(h_.Published().size(), 1u);
  EXPECT_EQ(h_.Published()[0], stored);

  ASSERT_FALSE(store_->AddPeer(gone));
  EXPECT_TRUE(store_->RemovedPeers().empty());
}

TEST_F(Recovery, MatchingListWritesNothingAndPublishesNothing) {
  const std::vector<PeerRecord> local = {Rec('a', "web1")};
  ASSERT_FALSE(store_->SetPeers(local));
  hooks_.fetch = [&](const base::Context&) { return Fetched(true, local); };
  SyncFromStore();
  runMachineListRecovery(kCtx, hooks_, h_.s);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(statuses_, std::vector<std::string>{std::string(kListMatchesText)});
  h_.s.flush(kCtx);  // what a pending publication would do: nothing to send
  EXPECT_TRUE(h_.Published().empty());
}

TEST_F(Recovery, FailedFetchLeavesEverythingAndSwitchedOffDoesNothing) {
  const std::vector<PeerRecord> local = {Rec('a', "web1")};
  ASSERT_FALSE(store_->SetPeers(local));
  int fetches = 0;
  hooks_.fetch = [&](const base::Context&) -> base::Result<client::MachineListFetch> {
    ++fetches;
    return base::Error::New("client: machine list: subscribe: not connected");
  };
  SyncFromStore();
  runMachineListRecovery(kCtx, hooks_, h_.s);
  EXPECT_EQ(statuses_, std::vector<std::string>{listReadFailedText()});
  EXPECT_EQ(store_->Peers().value().size(), 1u);
  EXPECT_EQ(reloads_, 0);

  hooks_.enabled = [] { return false; };
  runMachineListRecovery(kCtx, hooks_, h_.s);
  EXPECT_EQ(fetches, 1);
  std::this_thread::sleep_for(100ms);  // a wrongly scheduled publication would have run by now
  EXPECT_TRUE(h_.Published().empty());
}

}  // namespace
}  // namespace tindrell::app
