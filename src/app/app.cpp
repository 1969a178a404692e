#include "app/app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <thread>

#include "app/dialogs.hpp"
#include "app/portability/commands.hpp"
#include "appmodel/logging.hpp"
#include "appmodel/profile.hpp"
#include "appmodel/rows.hpp"
#include "client/relays.hpp"
#include "turn/dial.hpp"
#include "state/settings.hpp"
#include "nostr/accountid.hpp"

namespace tindrell::app {

namespace {

// Pauses between session start attempts while no relay answers.
constexpr std::chrono::seconds kConnectRetryFirst{5};
constexpr std::chrono::seconds kConnectRetryMax{60};
// What shutdown gives a machine-list publication still waiting for its window.
constexpr std::chrono::seconds kShutdownPublishLimit{3};

// The record with this key in a copy of the list, if it is still there.
std::optional<state::PeerRecord> find(const std::vector<state::PeerRecord>& list, const std::string& pk) {
  for (const auto& r : list) {
    if (r.peer_pubkey == pk) return r;
  }
  return std::nullopt;
}

std::string cellText(const base::Result<std::chrono::nanoseconds>& rtt, const state::PeerRecord& r) {
  return rtt.ok() ? statusCellText(*rtt, {}, r) : statusCellText(std::chrono::nanoseconds(0), rtt.error(), r);
}

}  // namespace

App::App(std::string dir_, std::shared_ptr<base::Logger> log_) : log(std::move(log_)), dir(std::move(dir_)) {
  if (!log) log = base::Log();
}

App::~App() {
  shutdown();
  // Every task that could post to the window has ended.
  delete mw;
}

base::Error App::run() {
  auto started = start();
  if (!started.ok()) return started.error();
  if (*started == StartResult::Quit) return {};
  QApplication::exec();
  shutdown();
  return {};
}

base::Result<StartResult> App::start() {
  auto opened = state::OpenStore(dir);
  if (!opened.ok()) return opened.error();
  store = *opened;
  dir = store->Dir();

  // First run: no readable account yet. Only an explicit "create" goes on;
  // anything else ends the run without touching the state directory.
  if (!store->HasIdentity()) {
    const welcomeChoice choice = askWelcomeHook ? askWelcomeHook() : askWelcome();
    if (choice == welcomeChoice::importAccount) {
      if (!importAtFirstRun(*store)) return StartResult::Quit;
    } else if (choice != welcomeChoice::create) {
      return StartResult::Quit;
    }
  }

  auto identity = store->Identity();
  if (!identity.ok()) return identity.error();
  std::string accountID;
  if (auto hex = nostr::accountid::DeriveHex(identity->PublicKey()); hex.ok()) accountID = *hex;
  const std::string friendlyName = loadFriendlyName(*store).first;

  auto again = store->Identity();
  if (!again.ok()) return again.error();

  auto urls = client::RelaysFromEnv();
  if (!urls.ok()) return urls.error();
  auto account = std::make_shared<const nostr::Identity>(std::move(*again));
  auto tr = nostr::NewPoolTransport(*urls, "", !urls->empty(), log, nostr::AccountAuthSigner(account), nostr::FetchRelayInfo);
  if (!tr.ok()) return tr.error();
  trans = *tr;
  auto session = client::Session::NewSession(account, trans, store, log, nullptr, client::Duration::zero());
  if (!session.ok()) {
    trans->Close();
    trans.reset();
    return session.error();
  }
  sess = *session;
  if (timings.connectWait > std::chrono::nanoseconds::zero()) {
    client::SessionTimings t;
    t.connect_wait = std::chrono::duration_cast<client::Duration>(timings.connectWait);
    sess->SetTimings(t);
  }

  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());

  syncList = state::machineListSyncEnabled(state::loadClientSettings(dir));
  listSync = std::make_unique<machineListSyncer>();
  listSync->enabled = [this] { return listSyncEnabled(); };
  // A list that cannot be read is not an empty list: publishing one would
  // wipe the copy on the relays, so the syncer gets the error and skips.
  listSync->peers = [st = store, gen = store->AccountGeneration()]() -> base::Result<std::vector<state::PeerRecord>> {
    auto list = st->Peers();
    // Read before the check: an unchanged generation means the list read
    // is still this run's account's, never the one an import put in place.
    if (st->AccountGeneration() != gen) return state::kAccountChanged;
    return list;
  };
  listSync->publish = [s = sess](const base::Context& c, const std::vector<state::PeerRecord>& list) {
    return client::PublishMachineList(*s, c, list);
  };
  listSync->report = [this](const std::string& text) { actx.statusAsync(text); };
  listSync->coalesce = timings.syncCoalesce;

  actx.forwards = tunnel::newForwardStore(dir);
  actx.pins = tunnel::newPortPins(dir);
  tunnel::Registry::Options topts;
  topts.appCtx = ctx;
  actx.turnCache = turn::NewTurnCache(dir);
  topts.dial = tunnel::dialWith(sess, turn::TurnFuncFor(store, actx.turnCache), actx.forwards);
  topts.status = [this](const std::string& text) { actx.statusAsync(text); };
  topts.pins = actx.pins;
  topts.selected = [this] { return currentFocusPK(); };
  topts.showPath = [this](const tunnel::PathBadge& badge) {
    post([this, badge] { mw->setPath(badge); });
  };
  tunnels = std::make_unique<tunnel::Registry>(std::move(topts));

  actx.ctx = ctx;
  actx.tunnels = tunnels.get();
  actx.session = sess;
  actx.store = store;
  actx.dir = dir;
  actx.activity = std::make_shared<activity::Log>(dir);
  actx.log = log;
  actx.timings = timings;
  actx.selfExePath = selfExePath;
  actx.relaunch = relaunchHook;
  actx.post = [this](std::function<void()> fn) { post(std::move(fn)); };
  actx.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  mw = new MainWindow(actx, *this, accountID, friendlyName);
  actx.owner = mw;
  actx.status = [w = mw](const std::string& text) { w->setStatus(text); };
  actx.appendOutput = [w = mw](const std::string& text) { w->appendOutput(text); };
  mw->reloadMachines();
  // A damaged forwards or ports file was set aside; the operator hears of it
  // before anything overwrites it.
  for (const std::string* problem : {&actx.forwards->loadProblem(), &actx.pins->loadProblem()}) {
    if (!problem->empty()) mw->setStatus(*problem);
  }

  go([this] { connectionTask(); });
  go([this] { loop(timings.livenessEvery, &App::pingOnce); });
  go([this] { loop(timings.focusEvery, &App::pingFocused); });
  go([w = mw] { w->watchApprovals(); });

  mw->show();
  return StartResult::Ready;
}

void App::shutdown() {
  if (shutDown) return;
  shutDown = true;
  if (mw) mw->saveLayout();
  // The last edits of the machine list (a removal above all) must not be
  // lost with the run: a publication still waiting goes out now, briefly.
  if (listSync) listSync->flushPending(kShutdownPublishLimit);
  // Every machine hears that its tunnel ends while the session and the
  // relays still run: once the context ends, the notice could not be sent
  // and the machine would only see its data channel drop.
  if (tunnels) tunnels->closeAllTunnels();
  cancel();
  if (trans) trans->Close();
  tasks.Wait();
  // The registry's own tasks (listeners, teardowns) end with it.
  tunnels.reset();
  // A publication still waiting for its coalescing window goes with the run.
  listSync.reset();
  if (sess) sess->WaitStopped();
}

QMainWindow* App::window() const { return mw; }

void App::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void App::go(std::function<void()> fn) { tasks.Go(std::move(fn)); }

void App::connectionTask() {
  // No relay within the first wait is not the end: the pool goes on
  // reconnecting, and the start is tried again after a growing pause, so the
  // machines do not stay unreachable until the program is restarted.
  std::chrono::seconds pause = kConnectRetryFirst;
  for (;;) {
    base::Error err = sess->Start(ctx);
    if (!err) break;
    if (ctx.Done()) {
      connectDone = true;
      return;
    }
    actx.statusAsync("Could not connect: " + shownError(err) + " Trying again in " + std::to_string(pause.count()) +
                     " s.");
    connectDone = true;
    if (base::Sleep(ctx, pause)) return;
    pause = std::min(pause * 2, kConnectRetryMax);
  }
  actx.statusAsync("Connected to the relay network.");
  // After a late start the machines' states are stale: ask them now rather
  // than at the next round.
  if (connectDone.exchange(true)) go([this] { pingOnce(); });
  recoverMachineList();
}

bool App::waitConnected(std::chrono::nanoseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!connectDone) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  return true;
}

void App::loop(std::chrono::nanoseconds every, void (App::*tick)()) {
  while (!base::Sleep(ctx, every)) (this->*tick)();
}

// ---- the machine list and the selected machine ----

void App::machinesLoaded(std::vector<state::PeerRecord> sorted) {
  std::lock_guard lk(mu);
  machines = std::move(sorted);
}

std::optional<state::PeerRecord> App::machineAtFull(int full) {
  std::lock_guard lk(mu);
  if (full < 0 || full >= static_cast<int>(machines.size())) return std::nullopt;
  return machines[static_cast<std::size_t>(full)];
}

void App::focusChanged(const std::string& pk) {
  bool changed = false;
  {
    std::lock_guard lk(mu);
    changed = pk != focusPK;
    focusPK = pk;
  }
  // A newly selected machine shows its liveness now, not at the next tick.
  if (changed && !pk.empty()) go([this] { pingFocused(); });
}

std::string App::currentFocusPK() {
  std::lock_guard lk(mu);
  return focusPK;
}

void App::setRowStatus(const std::string& pk, const std::string& text) {
  post([this, pk, text] { mw->setRowStatus(pk, text); });
}

void App::pingOnce() {
  std::vector<state::PeerRecord> list;
  {
    std::lock_guard lk(mu);
    list = machines;
  }
  for (const auto& r : list) {
    if (ctx.Done()) return;
    auto [pctx, pcancel] = base::WithTimeout(ctx, timings.pingTimeout);
    auto rtt = sess->Ping(pctx, r.peer_pubkey);
    pcancel();
    if (ctx.Done()) return;
    setRowStatus(r.peer_pubkey, cellText(rtt, r));
  }
}

void App::pingFocused() {
  std::string pk;
  {
    std::lock_guard lk(mu);
    pk = focusPK;
  }
  if (pk.empty()) return;
  auto [pctx, pcancel] = base::WithTimeout(ctx, timings.pingTimeout);
  auto rtt = sess->Ping(pctx, pk);
  pcancel();
  if (ctx.Done()) return;
  std::optional<state::PeerRecord> r;
  {
    std::lock_guard lk(mu);
    r = find(machines, pk);
  }
  if (!r) return;
  setRowStatus(pk, cellText(rtt, *r));
}

void App::refreshAll() {
  go([this] {
    pingOnce();
    if (!ctx.Done()) actx.statusAsync("Machines re-checked.");
  });
}

// ---- the machine list kept on the relays ----

void App::machinesEdited() {
  if (listSync) listSync->changed(ctx);
}

void App::accountReplaced() {
  // The session still speaks for the old key: nothing more may go out under
  // it, least of all the new account's machine list.
  accountGone = true;
  cancel();
  // Tunnels of the old account go too; the registry dials nothing more once
  // the application context has ended.
  if (tunnels) tunnels->closeAllTunnels();
}

bool App::listSyncEnabled() {
  std::lock_guard lk(mu);
  return syncList && !accountGone;
}

void App::listSyncSwitched(bool on) {
  {
    std::lock_guard lk(mu);
    syncList = on;
  }
  if (on) {
    listSync->changed(ctx);
  } else {
    go([this] { listSync->off(ctx); });
  }
}

void App::recoverMachineList() {
  RecoveryHooks hooks;
  hooks.enabled = [this] { return listSyncEnabled(); };
  hooks.store = store.get();
  hooks.fetch = [s = sess](const base::Context& c) { return client::FetchMachineList(*s, c); };
  hooks.reload = [this] { post([this] { mw->reloadMachines(); }); };
  // After an import replaced the account, news of the old one's list would
  // only confuse.
  hooks.status = [this, gen = store->AccountGeneration()](const std::string& text) {
    if (store->AccountGeneration() == gen) actx.statusAsync(text);
  };
  runMachineListRecovery(ctx, hooks, *listSync);
}

}  // namespace tindrell::app
