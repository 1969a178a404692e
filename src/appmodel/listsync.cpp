#include "appmodel/listsync.hpp"

#include <algorithm>

#include "platform/ostexts.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

namespace {

constexpr std::chrono::seconds kDefaultCoalesce{3};

}  // namespace

machineListSyncer::~machineListSyncer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    due_.reset();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void machineListSyncer::say(std::string_view text) const {
  if (report) report(std::string(text));
}

void machineListSyncer::seed(const std::string& payload) {
  std::lock_guard lk(mu_);
  last_ = payload;
  havePrev_ = true;
}

void machineListSyncer::changed(const base::Context& ctx) {
  const auto wait = coalesce > std::chrono::nanoseconds::zero()
                        ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(coalesce)
                        : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultCoalesce);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + wait;
    dueCtx_ = ctx;
    if (!thread_.joinable()) thread_ = std::thread([this] { worker(); });
  }
  cv_.notify_all();
}

void machineListSyncer::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due_) {
      // A later change moves the deadline; waking early just loops.
      cv_.wait_until(lk, *due_);
      continue;
    }
    due_.reset();
    base::Context ctx = dueCtx_;
    dueCtx_ = base::Context::Background();
    lk.unlock();
    flush(ctx);
    lk.lock();
  }
}

void machineListSyncer::flush(const base::Context& ctx) {
  std::lock_guard send(sendMu_);
  if (!enabled || !enabled()) return;
  if (!peers || !publish) return;
  auto list = peers();
  // An unreadable local list is not an empty one: publishing it would wipe
  // the stored copy, so nothing goes out and the next change tries again.
  if (!list) return;
  auto payload = client::BuildMachineList(*list);
  if (!payload) {
    say(kListStoreFailedText);
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (havePrev_ && *payload == last_) return;
  }
  auto stored = publish(ctx, *list);
  if (!stored) {
    say(kListStoreFailedText);
    return;
  }
  {
    std::lock_guard lk(mu_);
    last_ = std::move(*stored);
    havePrev_ = true;
  }
  say(kListStoredText);
}

void machineListSyncer::flushPending(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lk(mu_);
    if (!due_) return;
    due_.reset();
  }
  cv_.notify_all();
  // The run's own context is about to end: the publication gets one of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  flush(ctx);
  cancel();
}

void machineListSyncer::off(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    due_.reset();
  }
  cv_.notify_all();
  std::lock_guard send(sendMu_);
  if (!publish) return;
  auto stored = publish(ctx, {});
  if (!stored) {
    say(kListRemoveFailedText);
    return;
  }
  {
    std::lock_guard lk(mu_);
    last_.clear();
    havePrev_ = false;
  }
  say(kListRemovedText);
}

RecoverOutcome recoverMachineList(const base::Context& ctx,
                                  const std::function<base::Result<client::MachineListFetch>(const base::Context&)>& fetch,
                                  const std::vector<state::PeerRecord>& local) {
  RecoverOutcome out;
  auto got = fetch(ctx);
  if (!got) {
    out.merged = local;
    out.fetchFailed = true;
    out.text = machineListOutcome(false, 0, 0, 0, got.error());
    return out;
  }
  client::MergedMachineList merged = client::MergeMachineList(local, got->Peers);
  out.merged = std::move(merged.Peers);
  out.added = merged.Added > 0;
  if (auto payload = client::BuildMachineList(got->Peers)) out.stored = std::move(*payload);
  out.text = machineListOutcome(got->Found, static_cast<int>(got->Peers.size()), merged.Added, got->Dropped, {});
  return out;
}

namespace {

// Writes the fetched machines that are still missing. The local list is read
// again right before the write: the fetch takes seconds, and a machine paired
// or approved meanwhile must not be overwritten by the older copy.
base::Error saveRecovered(state::Store& store, const std::vector<state::PeerRecord>& fetched,
                          std::uint64_t generation) {
  return store.UpdatePeers(
      [&](std::vector<state::PeerRecord>& now) {
        client::MergedMachineList merged = client::MergeMachineList(now, fetched);
        if (merged.Added == 0) return false;
        now = std::move(merged.Peers);
        return true;
      },
      generation);
}

}  // namespace

void runMachineListRecovery(const base::Context& ctx, const RecoveryHooks& hooks, machineListSyncer& syncer) {
  auto status = [&](std::string_view text) {
    if (hooks.status) hooks.status(std::string(text));
  };
  if (hooks.enabled && !hooks.enabled()) return;
  if (!hooks.store || !hooks.fetch) return;
  // The list fetched belongs to the account this run speaks for; an import
  // that replaces it meanwhile must not receive its machines.
  const std::uint64_t generation = hooks.store->AccountGeneration();
  auto local = hooks.store->Peers();
  if (!local) {
    status(listReadFailedText());
    return;
  }
  std::vector<state::PeerRecord> fetched;
  // What the operator removed on this PC stays removed, even while the copy
  // on the relays (published before, or by another PC) still names it.
  const std::vector<std::string> removed = hooks.store->RemovedPeers();
  std::optional<std::string> relaysHold;
  auto fetchKeeping = [&](const base::Context& c) -> base::Result<client::MachineListFetch> {
    auto got = hooks.fetch(c);
    if (got) {
      // What the relays really hold, removed machines included: the syncer
      // compares with it, so a list without them goes out.
      if (auto payload = client::BuildMachineList(got->Peers)) relaysHold = std::move(*payload);
      std::erase_if(got->Peers, [&](const state::PeerRecord& r) {
        return std::find(removed.begin(), removed.end(), proto::ToLower(r.peer_pubkey)) != removed.end();
      });
      fetched = got->Peers;
    }
    return got;
  };
  RecoverOutcome out = recoverMachineList(ctx, fetchKeeping, *local);
  if (out.added) {
    if (base::Error err = saveRecovered(*hooks.store, fetched, generation)) {
      if (err.Is(state::kAccountChanged)) return;
      status(listReadFailedText());
      return;
    }
    if (hooks.reload) hooks.reload();
  }
  status(out.text);
  if (out.fetchFailed) return;
  if (relaysHold) syncer.seed(*relaysHold);
  syncer.changed(ctx);
}

std::string machineListOutcome(bool found, int fetched, int added, int dropped, const base::Error& err) {
  if (err) return listReadFailedText();
  if (found && (fetched > 0 || dropped > 0)) return machineListRecovered(added, dropped);
  return std::string(kListNoneText);
}

std::string machineListRecovered(int added, int dropped) {
  std::string text = added > 0 ? "Brought back " + std::to_string(added) + " machine(s) with your key."
                               : std::string(kListMatchesText);
  if (dropped > 0) text += " " + std::to_string(dropped) + " stored record(s) were unreadable and skipped.";
  return text;
}

std::string listReadFailedText() {
  return "Your stored machine list could not be read, so nothing was brought back. That is not the same as having "
         "none — the machines on " +
         std::string(platform::ThisComputer()) +
         " are untouched. Import your backup file if you have one, or pair each machine again.";
}

}  // namespace tindrell::app
