#include "app/app.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>

#include "app/dialogs.hpp"
#include "appmodel/logging.hpp"
#include "appmodel/profile.hpp"
#include "client/relays.hpp"
#include "client/settings.hpp"
#include "nostr/accountid.hpp"
#include "platform/desktop.hpp"

namespace tindrell::app {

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
  auto opened = client::OpenStore(dir);
  if (!opened.ok()) return opened.error();
  store = *opened;
  dir = store->Dir();

  // First run: no readable account yet. Only an explicit "create" goes on;
  // anything else ends the run without touching the state directory.
  if (!store->HasIdentity()) {
    const welcomeChoice choice = askWelcomeHook ? askWelcomeHook() : askWelcome();
    if (choice != welcomeChoice::create) return StartResult::Quit;
  }

  auto identity = store->Identity();
  if (!identity.ok()) return identity.error();
  if (auto hex = nostr::accountid::DeriveHex(identity->PublicKey()); hex.ok()) accountID = *hex;
  friendlyName = loadFriendlyName(*store).first;

  auto again = store->Identity();
  if (!again.ok()) return again.error();

  auto urls = client::RelaysFromEnv();
  if (!urls.ok()) return urls.error();
  auto tr = nostr::NewPoolTransport(*urls, "", !urls->empty(), log);
  if (!tr.ok()) return tr.error();
  trans = *tr;
  auto session = client::Session::NewSession(std::make_shared<const nostr::Identity>(std::move(*again)), trans, store,
                                             log, nullptr, client::Duration::zero());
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

  syncList = client::machineListSyncEnabled(client::loadClientSettings(dir));
  listSync = std::make_unique<machineListSyncer>();
  listSync->enabled = [this] { return machineListSyncEnabled(); };
  // A list that cannot be read is not an empty list: publishing one would
  // wipe the copy on the relays, so the syncer gets the error and skips.
  listSync->peers = [st = store] { return st->Peers(); };
  listSync->publish = [s = sess](const base::Context& c, const std::vector<client::PeerRecord>& list) {
    return s->PublishMachineList(c, list);
  };
  listSync->report = [this](const std::string& text) { setStatusAsync(text); };
  listSync->coalesce = timings.syncCoalesce;

  if (base::Error e = buildUI()) return e;
  reloadMachines();

  go([this] { connectionTask(); });
  go([this] { loop(timings.livenessEvery, &App::pingOnce); });
  go([this] { loop(timings.focusEvery, &App::pingFocused); });

  debugAct->setChecked(debugEnabled(dir));
  mw->show();
  return StartResult::Ready;
}

void App::shutdown() {
  if (shutDown) return;
  shutDown = true;
  cancel();
  if (trans) trans->Close();
  {
    std::unique_lock lk(tasksMu);
    tasksCv.wait(lk, [this] { return tasks == 0; });
  }
  // A publication still waiting for its coalescing window goes with the run.
  listSync.reset();
  if (sess) sess->WaitStopped();
}

void App::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void App::go(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu);
    ++tasks;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(tasksMu);
    --tasks;
    tasksCv.notify_all();
  }).detach();
}

void App::connectionTask() {
  base::Error err = sess->Start(ctx);
  if (err) {
    setStatusAsync("Could not connect: " + err.Text());
    connectDone = true;
    return;
  }
  setStatusAsync("Connected to the relay network.");
  connectDone = true;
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

void App::setStatus(const std::string& text) {
  if (statusLbl) statusLbl->setText(QString::fromStdString(text));
}

void App::setStatusAsync(const std::string& text) {
  post([this, text] { setStatus(text); });
}

std::string App::statusText() const { return statusLbl ? statusLbl->text().toStdString() : std::string(); }

void App::errorBox(const std::string& title, const base::Error& err) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(err.Text()),
                  QMessageBox::Ok, mw);
  box.exec();
}

void App::setClipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void App::openPage(const std::string& url) {
  if (platform::openExternal(url)) {
    setClipboard(url);
    setStatus("Could not open " + url + " — the address is on the clipboard.");
  }
}

}  // namespace tindrell::app
