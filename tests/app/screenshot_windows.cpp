// Pictures the Windows build's main window, the console after a command and
// the add-machine dialog with Qt's windows platform under Wine
// (scripts/screenshot-windows.sh runs it under Xvfb, its relay and agent
// simulator started outside Wine by tests/app/peerhost.mjs). Not a test.
//
//   screenshot_windows OUTBASE   writes OUTBASE-main.png, -console.png,
//                                -addmachine.png; OUTBASE-screen.png is
//                                the whole screen with the window's frame
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "app/mainwindow/peermodel.hpp"
#include "state/store.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

// Starts a relay and an agent, stores three machines in a temporary state directory, and runs the
// App long enough to save four pictures. Each step waits for text that shows the step before it
// has finished, but a wait that times out is ignored and the picture is taken anyway. The dialog
// comes last and is pictured from a timer, because the click that opens it blocks. The exit code
// is 2 for wrong arguments and 1 for a failed setup, a failed save or a dialog that was never
// pictured.
int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot_windows OUTBASE\n");
    return 2;
  }
  const QString base = QString::fromLocal8Bit(argv[1]);
  testsupport::Relay relay;
  if (!relay.Start()) {
    std::fprintf(stderr, "relay did not start\n%s", relay.Output().c_str());
    return 1;
  }
  // Both directories are declared before the agent and outside the App's block, so they are
  // destroyed after both have ended.
  const testsupport::TempDir dir;
  const testsupport::TempDir sandbox;
  testsupport::Agent agent;
  if (!agent.Start({relay.url()}, sandbox.str(), {"--hostname", "build-01"})) {
    std::fprintf(stderr, "agent did not start\n%s", agent.Output().c_str());
    return 1;
  }
  // The Windows runtime has no setenv; _putenv_s does the same for this process. It has to come
  // after relay.Start(), which settles the URL, and before the App is made.
  _putenv_s("TINDRELL_RELAYS", relay.url().c_str());

  const std::string state = (dir.path() / "state").string();
  auto store = state::OpenStore(state);
  if (!store.ok() || !(*store)->Identity().ok()) return 1;
  auto add = [&](const std::string& pk, const std::string& name, const std::string& at,
                 std::vector<std::string> tags, const std::string& os, std::vector<std::string> caps) {
    state::PeerRecord r;
    r.peer_pubkey = pk;
    r.name = name;
    r.role = "agent";
    r.paired_at = at;
    r.tags = std::move(tags);
    r.os = os;
    r.capabilities = std::move(caps);
    (void)(*store)->AddPeer(r);
  };
  // Only this record carries the key of a running agent. The two below have made-up keys and stay
  // unconnected.
  add(agent.pubkey(), "build-01", "2026-03-01T09:00:00Z", {"prod", "ci", "eu-west"}, "linux",
      {"exec.run", "exec.sh", "fs.read", "svc.list", "svc.control", "agent.config", "proxy", "wisp"});
  add(std::string(64, 'a'), "reception-pc", "2026-03-02T10:00:00Z", {"office"}, "windows",
      {"exec.run", "svc.list", "proxy"});
  add(std::string(64, 'b'), "maren-mbp", "2026-03-04T11:00:00Z", {}, "darwin", {});

  int rc = 0;
  {
    // The inner block ends the App before the agent, the relay and the directories, which were all
    // declared outside it.
    app::App a(state, nullptr);
    a.timings.pingTimeout = 3s;
    auto started = a.start();
    if (!started.ok()) {
      std::fprintf(stderr, "could not start: %s\n", started.error().Text().c_str());
      return 1;
    }
    QWidget* win = a.window();
    // move() places the frame, not just the content, so the title bar and borders lie within the
    // screen for the whole-screen picture.
    win->move(40, 30);
    a.waitConnected(20s);
    auto* tv = win->findChild<QTableView*>("machineTable");
    auto* peers = qobject_cast<app::peerModel*>(tv->model());
    // Row 0 is expected to be build-01; the wait that follows reads the same row from the model.
    tv->setCurrentIndex(peers->index(0, 0));
    (void)QTest::qWaitFor([&] { return peers->rows()[0].status.rfind("connected", 0) == 0; }, 15000);
    // The status row's relay count refreshes every 3 s.
    auto* relays = win->findChild<QPushButton*>("relaysBtn");
    (void)QTest::qWaitFor([&] { return relays->text().startsWith("Relays: 1 of 1"); }, 10000);
    QTest::qWait(300);
    // grab() renders the widget by itself, without the window manager's frame, which is why a
    // second picture is taken of the screen. Window id 0 there means the entire screen.
    if (!win->grab().save(base + "-main.png", "PNG")) rc = 1;
    // The screen as the operator sees it, the frame Wine draws included.
    if (!win->screen()->grabWindow(0).save(base + "-screen.png", "PNG")) rc = 1;

    auto* run = win->findChild<QLineEdit*>("runEdit");
    // Runs on the agent's side, so the commands are Unix ones although this program is a Windows
    // build. The final exit 2 produces the exit line that the wait looks for.
    run->setText("uname -sr; printf '\\033[1;32mcoloured\\033[0m and plain\\n'; ls -l /etc/hostname; exit 2");
    QTest::keyClick(run, Qt::Key_Return);
    auto* out = win->findChild<QPlainTextEdit*>("output");
    (void)QTest::qWaitFor([&] { return out->toPlainText().contains("[exit"); }, 15000);
    QTest::qWait(200);
    if (!win->grab().save(base + "-console.png", "PNG")) rc = 1;

    // The add-machine dialog once its countdown runs.
    QTimer grab;
    grab.setInterval(20);
    // Starts false and takes the result of the save, so it stays false if the dialog closes before
    // its picture is taken.
    bool shot = false;
    QObject::connect(&grab, &QTimer::timeout, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || !w->isVisible()) return;
      auto* status = w->findChild<QLabel*>("addStatus");
      // A modal window without this label, or one whose countdown has not begun, is left alone
      // until the next tick.
      if (!status || !status->text().contains("valid for")) return;
      grab.stop();
      QTest::qWait(200);
      shot = w->grab().save(base + "-addmachine.png", "PNG");
      w->close();
    });
    grab.start();
    win->findChild<QPushButton*>("addMachineBtn")->click();
    // click() has returned, so the dialog is closed and shot holds its final value.
    if (!shot) rc = 1;
    a.shutdown();
  }
  return rc;
}
