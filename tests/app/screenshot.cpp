// Writes a PNG of the main window as an operator would see it: a local
// relay, the agent simulator as one live machine, a few stored machines, one
// selected and pinged. Run under a real X server (scripts/screenshot.sh uses
// Xvfb) so that the platform style and fonts are the ones users get.
#include <QApplication>
#include <QSettings>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QMainWindow>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/app.hpp"
#include "state/settings.hpp"
#include "turn/minter.hpp"
#include "app/mainwindow/peermodel.hpp"
#include "base/hex.hpp"
#include "state/store.hpp"
#include "crypto/crypto.hpp"
#include "proto/proto.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

// Sets up a scratch state with one simulated agent and two stored machines that have no process
// behind them, then drives a real App through its windows and saves each view as a PNG. The relay
// starts first because the agent needs its URL, and the agent comes before the store is filled
// because the first record carries its key. Widgets are found by object name and used as a user
// would, by key presses and clicks. Modal windows are pictured from a timer, since the click that
// opens one does not return until it closes. From the main window on, a failed save sets the exit
// code to 1 and the run goes on.
int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  // The window's remembered layout goes to a scratch directory: the picture
  // (the measurement) must not depend on, nor change, the user's.
  char qtTmpl[] = "/tmp/tindrell-qtsettings-XXXXXX";
  // mkdtemp writes the real name over the XXXXXX in qtTmpl, which is why the same buffer can be
  // passed to remove_all at the end. The path has to be set before the App exists, because
  // QSettings objects already created keep their old location.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(mkdtemp(qtTmpl)));
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: app_screenshot OUT.png [WELCOME.png]\n");
    return 2;
  }
  if (argc == 3) {
    // The first-run dialog, pictured as soon as it shows, then quit.
    char wtmpl[] = "/tmp/tindrell-welcome-XXXXXX";
    // A state directory with nothing in it is what makes the start below a first run.
    const std::string empty = mkdtemp(wtmpl);
    app::App first(empty, nullptr);
    QTimer grab;
    grab.setInterval(20);
    // This runs inside the dialog's own event loop: first.start() does not get past the dialog
    // until it closes, so the timer has to be connected and started before that call. Ticks that
    // find no visible modal window do nothing and leave the work to the next one.
    QObject::connect(&grab, &QTimer::timeout, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || !w->isVisible()) return;
      // One picture is enough. With the timer stopped no later tick can act on this window, even
      // though qWait keeps running the event loop while the dialog finishes painting.
      grab.stop();
      QTest::qWait(200);
      w->grab().save(QString::fromLocal8Bit(argv[2]), "PNG");
      w->close();
    });
    grab.start();
    (void)first.start();
    std::error_code wec;
    std::filesystem::remove_all(empty, wec);
  }
  // Declared before the agent and outside the App's block, so it is destroyed after both of them.
  testsupport::Relay relay;
  if (!relay.Start()) {
    std::fprintf(stderr, "relay did not start\n%s", relay.Output().c_str());
    return 1;
  }
  // Tunnels stay on this computer: no STUN, no other interfaces.
  setenv("TINDRELL_RTC_LOOPBACK_ONLY", "1", 1);
  char tmpl[] = "/tmp/tindrell-shot-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  testsupport::Agent agent;
  // The second argument is the directory the agent works in. The same path gets notes.txt below,
  // which the files window then opens through the agent.
  if (!agent.Start({relay.url()}, dir + "/sandbox", {"--hostname", "build-01"})) {
    std::fprintf(stderr, "agent did not start\n%s", agent.Output().c_str());
    return 1;
  }
  setenv("TINDRELL_RELAYS", relay.url().c_str(), 1);

  auto store = state::OpenStore(dir + "/state");
  // The short circuit matters: the store is dereferenced only once it is known to have opened.
  if (!store.ok() || !(*store)->Identity().ok()) return 1;
  // Fills one record and adds it to the store. Tags and capabilities come in by value so that they
  // can be moved into the record; skipSAS is true for the last machine alone.
  auto add = [&](const std::string& pk, const std::string& name, const std::string& at,
                 std::vector<std::string> tags, const std::string& os, std::vector<std::string> caps,
                 bool skipSAS = false) {
    state::PeerRecord r;
    r.peer_pubkey = pk;
    r.name = name;
    r.role = "agent";
    r.paired_at = at;
    r.tags = std::move(tags);
    r.os = os;
    r.capabilities = std::move(caps);
    r.skip_sas = skipSAS;
    (void)(*store)->AddPeer(r);
  };
  // The agent's own key ties this record to the running simulator. The other two use invented keys
  // of 64 hex digits, the length of a 32-byte key in hex, so they remain stored entries that do
  // not connect.
  add(agent.pubkey(), "build-01", "2026-03-01T09:00:00Z", {"prod", "ci", "eu-west"}, "linux",
      {"exec.run", "exec.sh", "fs.read", "svc.list", "svc.control", "agent.config", "proxy", "wisp", "rtc"});
  add(std::string(64, 'a'), "reception-pc", "2026-03-02T10:00:00Z", {"office"}, "windows",
      {"exec.run", "svc.list", "proxy"});
  add(std::string(64, 'b'), "maren-mbp", "2026-03-04T11:00:00Z", {}, "darwin", {}, true);

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it. ofstream creates no directories: the sandbox must already exist
  // here.
  std::ofstream(dir + "/sandbox/notes.txt") << "# Notes for build-01\n\nBackups run nightly at 02:00.\nDisk /srv is nearly full: rotate logs.\n";

  // Relay credentials from a local address where nothing listens, not from
  // the service on the internet.
  {
    // Loading first and saving the whole map back keeps the other settings as they were. It is
    // done before the App is constructed on this directory.
    auto settings = state::loadClientSettings(dir + "/state");
    settings[std::string(turn::kServiceURLSetting)] = "http://127.0.0.1:9/";
    (void)state::saveClientSettings(dir + "/state", settings);
  }

  int rc = 0;
  {
    // The App has its own block so that it is gone before its state directory is removed and
    // before the agent and relay stop.
    app::App a(dir + "/state", nullptr);
    a.timings.pingTimeout = 3s;
    auto started = a.start();
    if (!started.ok()) {
      std::fprintf(stderr, "could not start: %s\n", started.error().Text().c_str());
      return 1;
    }
    a.waitConnected(20s);
    auto* tv = a.window()->findChild<QTableView*>("machineTable");
    // The view holds the peerModel directly, with no sorting proxy between, so index(0, 0) and
    // rows()[0] mean the same machine. The code relies on that row being build-01, the one with an
    // agent.
    auto* peers = qobject_cast<app::peerModel*>(tv->model());
    tv->setCurrentIndex(peers->index(0, 0));
    (void)QTest::qWaitFor([&] { return peers->rows()[0].status.rfind("connected", 0) == 0; }, 15000);
    // Pinged only after the wait for the connection, and the 300 ms give the answer time to reach
    // the window. A wait that times out is ignored, so a picture is still taken.
    a.pingOnce();
    QTest::qWait(300);
    if (!a.window()->grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) rc = 1;

    // The console after a command and a machine report.
    const QString base = QString::fromLocal8Bit(argv[1]).chopped(4);
    auto* run = a.window()->findChild<QLineEdit*>("runEdit");
    // The doubled backslashes leave \033 and \n for the remote printf to turn into colour codes
    // and a line end. Ending with exit 2 makes the console show a status other than zero.
    run->setText("uname -sr; printf '\\033[1;32mcoloured\\033[0m and plain\\n'; ls -l /etc/hostname; exit 2");
    QTest::keyClick(run, Qt::Key_Return);
    auto* out = a.window()->findChild<QPlainTextEdit*>("output");
    (void)QTest::qWaitFor([&] { return out->toPlainText().contains("[exit"); }, 15000);
    a.window()->findChild<QPushButton*>("infoBtn")->click();
    (void)QTest::qWaitFor([&] { return out->toPlainText().contains("Elevated:"); }, 15000);
    QTest::qWait(200);
    // base is the first argument less its last four characters: shot.png gives shot, and this
    // picture becomes shot-console.png.
    if (!a.window()->grab().save(base + "-console.png", "PNG")) rc = 1;

    // A modal window, pictured once `ready` says its request has come back.
    auto shoot = [&](const char* button, const QString& file, std::function<void(QWidget*)> prepare,
                     std::function<bool(QWidget*)> ready) {
      // The timer and the flag may live on this stack frame, though the lambda holds them by
      // reference, because click() below blocks until the modal window has closed.
      QTimer grab;
      grab.setInterval(20);
      bool prepared = false;
      QObject::connect(&grab, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        // prepare runs once, on the first tick that sees the window. ready is asked on that same
        // tick and again every 20 ms until it says yes.
        if (!prepared) {
          prepared = true;
          prepare(w);
        }
        // The close further down is reached only through this test, so each ready function must
        // name something that the window is sure to show in the end.
        if (!ready(w)) return;
        grab.stop();
        QTest::qWait(200);
        if (!w->grab().save(file, "PNG")) rc = 1;
        w->close();
      });
      grab.start();
      // Returns once the picture is taken and the window closed, so successive calls to shoot
      // never overlap.
      a.window()->findChild<QPushButton*>(button)->click();
    };
    shoot(
        "filesBtn", base + "-files.png",
        [](QWidget* w) {
          w->findChild<QLineEdit*>("pathEdit")->setText("notes.txt");
          w->findChild<QPushButton*>("openBtn")->click();
        },
        [](QWidget* w) { return w->findChild<QLabel*>("filesStatus")->text().contains("bytes"); });
    shoot(
        "svcBtn", base + "-services.png", [](QWidget*) {},
        [](QWidget* w) { return w->findChild<QTableView*>("servicesTable")->model()->rowCount() > 0; });
    // The checkbox being enabled is taken as the sign that the machine's answer has arrived.
    shoot(
        "updBtn", base + "-updates.png", [](QWidget*) {},
        [](QWidget* w) { return w->findChild<QCheckBox*>("autoUpdateChk")->isEnabled(); });

    // The tunnels panel with one forward open and the others not, then the
    // shell window after a command.
    shoot(
        "tunnelsBtn", base + "-tunnels.png",
        [](QWidget* w) {
          auto* t = w->findChild<QTableView*>("forwardTable");
          t->setCurrentIndex(t->model()->index(0, 0));
          w->findChild<QPushButton*>("fwdOpenBtn")->click();
        },
        [](QWidget* w) {
          auto* t = w->findChild<QTableView*>("forwardTable");
          // The state must equal Open exactly, so a longer text that merely begins with it keeps
          // the wait going. The label is checked too, because the picture is meant to show the
          // direct path.
          return t->model()->index(0, 3).data().toString() == "Open" &&
                 w->findChild<QLabel*>("panelPathLbl")->text().startsWith("Path: Direct");
        });
    shoot(
        "shellBtn", base + "-shell.png",
        [](QWidget* w) {
          auto* in = w->findChild<QLineEdit*>("shellInput");
          in->setText("uname -sr; ls /");
          QTest::keyClick(in, Qt::Key_Return);
          // Typed but not sent: no Return follows, so it stays in the input line for the picture.
          // The wait looks for usr, which the first command's own text does not contain, so only
          // the listing of / can satisfy it.
          in->setText("echo done");
        },
        [](QWidget* w) { return w->findChild<QPlainTextEdit*>("shellOutput")->toPlainText().contains("usr"); });

    // The add-machine dialog once its countdown runs.
    shoot(
        "addMachineBtn", base + "-addmachine.png", [](QWidget*) {},
        [](QWidget* w) { return w->findChild<QLabel*>("addStatus")->text().contains("valid for"); });

    // Two machines asking to join, handed to the session as if from the relay.
    const std::pair<const char*, const char*> asking[] = {{"build-07", "amd64"}, {"kiosk-lobby", ""}};
    for (const auto& [host, arch] : asking) {
      proto::PairHello h;
      // A fresh key each time makes the two requests count as two machines. The 32 random bytes
      // become 64 hex digits, like the stored keys above.
      h.device_pk = base::HexEncode(crypto::RandomBytes(32));
      h.hostname = host;
      h.os = "linux";
      h.arch = arch;
      h.agent_version = "1.4.2";
      h.caps = {"exec.run", "fs.read", "svc.list", "proxy"};
      h.proto_v = 1;
      // Built once, outside the wait, so that each retry of deliver() hands over the same
      // envelope.
      auto env = *proto::NewEnvelope(proto::kTypePairHello, h);
      (void)QTest::qWaitFor([&] { return a.session()->deliver(env, h.device_pk, base::SystemNow()); }, 5000);
    }
    // The button text starts with the number of requests. The space after the 2 keeps a count such
    // as 20 from matching.
    auto* inboxBtn = a.window()->findChild<QPushButton*>("approvalsBtn");
    (void)QTest::qWaitFor([&] { return inboxBtn->text().startsWith("2 "); }, 5000);
    QTest::qWait(200);
    if (!a.window()->grab().save(base + "-asking.png", "PNG")) rc = 1;
    shoot(
        "approvalsBtn", base + "-approvals.png",
        [](QWidget* w) {
          auto* t = w->findChild<QTableView*>("approvalsTable");
          // Selecting a row is what fills in the capabilities text that the ready function waits
          // for.
          t->setCurrentIndex(t->model()->index(0, 0));
        },
        [](QWidget* w) { return w->findChild<QLabel*>("approvalCaps")->text().startsWith("Can do"); });
    // Shut down while the relay and agent are still running; they outlive this block.
    a.shutdown();
  }
  // With an error code passed in, remove_all reports failure there instead of throwing, so a
  // failed cleanup leaves rc as it is.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(qtTmpl, ec);
  return rc;
}
