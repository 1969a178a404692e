// Writes a PNG of the main window as an operator would see it: a local
// relay, the agent simulator as one live machine, a few stored machines, one
// selected and pinged. Run under a real X server (scripts/screenshot.sh uses
// Xvfb) so that the platform style and fonts are the ones users get.
#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "app/peermodel.hpp"
#include "client/store.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: app_screenshot OUT.png [WELCOME.png]\n");
    return 2;
  }
  if (argc == 3) {
    // The first-run dialog, pictured as soon as it shows, then quit.
    char wtmpl[] = "/tmp/tindrell-welcome-XXXXXX";
    const std::string empty = mkdtemp(wtmpl);
    app::App first(empty, nullptr);
    QTimer grab;
    grab.setInterval(20);
    QObject::connect(&grab, &QTimer::timeout, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || !w->isVisible()) return;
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
  testsupport::Relay relay;
  if (!relay.Start()) {
    std::fprintf(stderr, "relay did not start\n%s", relay.Output().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tindrell-shot-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  testsupport::Agent agent;
  if (!agent.Start({relay.url()}, dir + "/sandbox", {"--hostname", "build-01"})) {
    std::fprintf(stderr, "agent did not start\n%s", agent.Output().c_str());
    return 1;
  }
  setenv("TINDRELL_RELAYS", relay.url().c_str(), 1);

  auto store = client::OpenStore(dir + "/state");
  if (!store.ok() || !(*store)->Identity().ok()) return 1;
  auto add = [&](const std::string& pk, const std::string& name, const std::string& at,
                 std::vector<std::string> tags, const std::string& os, std::vector<std::string> caps,
                 bool skipSAS = false) {
    client::PeerRecord r;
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
  add(agent.pubkey(), "build-01", "2026-03-01T09:00:00Z", {"prod", "ci", "eu-west"}, "linux",
      {"exec.run", "fs.read", "svc.list", "svc.control", "proxy", "wisp", "rtc"});
  add(std::string(64, 'a'), "reception-pc", "2026-03-02T10:00:00Z", {"office"}, "windows",
      {"exec.run", "svc.list", "proxy"});
  add(std::string(64, 'b'), "maren-mbp", "2026-03-04T11:00:00Z", {}, "darwin", {}, true);

  int rc = 0;
  {
    app::App a(dir + "/state", nullptr);
    a.timings.pingTimeout = 3s;
    auto started = a.start();
    if (!started.ok()) {
      std::fprintf(stderr, "could not start: %s\n", started.error().Text().c_str());
      return 1;
    }
    a.waitConnected(20s);
    a.tv->setCurrentIndex(a.peers->index(0, 0));
    (void)QTest::qWaitFor([&] { return a.peers->rows()[0].status.rfind("connected", 0) == 0; }, 15000);
    a.pingOnce();
    QTest::qWait(300);
    if (!a.window()->grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) rc = 1;
    a.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
