// The application's side of the machine list kept on the relays: the syncer
// that republishes the list a few seconds after the last change (and only
// when it differs from what the relays are known to hold), the merge run
// after connecting, and every text these show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/machinelist.hpp"
#include "state/store.hpp"

namespace tindrell::app {

inline constexpr std::string_view kListSyncLabel = "Recover my machine list with my key";
inline constexpr std::string_view kListSyncToolTip =
    "On by default. Your list of machines is encrypted with your account key and stored so that signing in with "
    "your key alone brings it back — no backup file needed. Only your key can read it. What the servers holding it "
    "can tell is that the list exists and roughly how many machines are in it.";
inline constexpr std::string_view kListSyncSettingTitle = "Machine list";
// Followed by the error's text.
inline constexpr std::string_view kListSyncSavePrefix = "this setting could not be saved: ";
inline constexpr std::string_view kListStoringText = "Storing your machine list…";
inline constexpr std::string_view kListRemovingText = "Removing your stored machine list…";
inline constexpr std::string_view kListStoredText = "Your machine list is stored, so your key alone can bring it back.";
inline constexpr std::string_view kListStoreFailedText =
    "Your machine list could not be stored. Signing in with your key alone will not bring it back until this works.";
inline constexpr std::string_view kListRemovedText = "Your stored machine list has been removed.";
inline constexpr std::string_view kListRemoveFailedText =
    "Switching this off could not remove the list that is already stored. It is still there — try again once you "
    "are connected.";
// "... the machines on this PC are untouched ..." ("this computer" on Linux).
std::string listReadFailedText();
inline constexpr std::string_view kListNoneText =
    "No stored machine list came back with your key. A key on its own does not carry your machine list. Import the "
    "backup file instead if you have one, or pair each machine again.";
inline constexpr std::string_view kListMatchesText = "Your machine list already matches what is stored.";

// Republishes the machine list after changes. Fill the function fields, then
// call changed() after every edit of the list; a burst of changes is
// published once, `coalesce` after the last one, and nothing is published
// when the list equals what the relays are known to hold.
class machineListSyncer {
 public:
  std::function<bool()> enabled;
  std::function<base::Result<std::vector<state::PeerRecord>>()> peers;
  // Publishes the list and returns the payload that was stored.
  std::function<base::Result<std::string>(const base::Context&, const std::vector<state::PeerRecord>&)> publish;
  // Shows a status text; called from any thread.
  std::function<void(const std::string&)> report;
  std::chrono::nanoseconds coalesce{0};  // <= 0 means 3 s

  machineListSyncer() = default;
  machineListSyncer(const machineListSyncer&) = delete;
  machineListSyncer& operator=(const machineListSyncer&) = delete;
  // Stops a pending publication and waits for a running one. The function
  // fields may be running on the syncer's thread until this returns, so the
  // owner destroys the syncer before anything they reach (declare it after
  // those members, or reset it first in shutdown).
  ~machineListSyncer();

  // The relays are known to hold this payload.
  void seed(const std::string& payload);
  // (Re)starts the wait; flush(ctx) runs on the syncer's own thread when it
  // ends.
  void changed(const base::Context& ctx);
  // Publishes the current list now when it differs from the stored one.
  void flush(const base::Context& ctx);
  // At shutdown: a publication still waiting for its window goes out now,
  // given at most `limit`, so the last edits (a removal above all) are not
  // lost with the run. Nothing pending: returns at once.
  void flushPending(std::chrono::nanoseconds limit);
  // Forgets a pending publication and replaces the stored list with an empty
  // one. Blocks while publishing.
  void off(const base::Context& ctx);

 private:
  void worker();
  void say(std::string_view text) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;
  bool havePrev_ = false;
  // The pending publication: when it is due and the context it runs under.
  std::optional<std::chrono::steady_clock::time_point> due_;
  base::Context dueCtx_;
  bool stopping_ = false;
  std::thread thread_;
  // Serialises publications (never held with mu_), so switching off cannot
  // be overtaken by a publication that started before it.
  std::mutex sendMu_;
};

struct RecoverOutcome {
  std::vector<state::PeerRecord> merged;  // the local list plus what came back
  bool added = false;                      // merged differs from the local list
  std::optional<std::string> stored;       // payload of the fetched list alone
  std::string text;                        // status line
  bool fetchFailed = false;
};

// The merge step after connecting: fetch, append every fetched machine that
// is not already local (local records always win), and say what happened.
RecoverOutcome recoverMachineList(const base::Context& ctx,
                                  const std::function<base::Result<client::MachineListFetch>(const base::Context&)>& fetch,
                                  const std::vector<state::PeerRecord>& local);

// What the run after connecting needs from the application.
struct RecoveryHooks {
  std::function<bool()> enabled;  // the machine-list setting
  state::Store* store = nullptr;
  // The session's FetchMachineList.
  std::function<base::Result<client::MachineListFetch>(const base::Context&)> fetch;
  std::function<void()> reload;                     // rebuild the machine table (posts to the UI thread)
  std::function<void(const std::string&)> status;  // the status line, from any thread
};

// The recovery run after each successful connection: merge what the relays
// hold into peers.json, show the outcome, then tell the syncer what is stored
// and let it publish the merged list if that differs. Blocks while fetching;
// run it on a background thread.
void runMachineListRecovery(const base::Context& ctx, const RecoveryHooks& hooks, machineListSyncer& syncer);

std::string machineListOutcome(bool found, int fetched, int added, int dropped, const base::Error& err);
std::string machineListRecovered(int added, int dropped);

}  // namespace tindrell::app
