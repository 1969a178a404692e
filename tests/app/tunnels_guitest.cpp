// The tunnel buttons, the tunnels panel and the shell window, driven through
// their widgets against the Node relay and the agent simulator over real
// WebRTC tunnels on loopback (and through coturn for the relayed path). The
// desktop's terminal, Remote Desktop client and browser opener are fakes on
// PATH that record what they were asked to run; a test can have the terminal
// or the opener go on and use what the app gave them.
#include <QPlainTextEdit>
#include <QTableView>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "appmodel/tunnels/tunnels.hpp"
#include "fixture.hpp"
#include "launch/launch.hpp"
#include "rtc/peerconn.hpp"
#include "support/coturn.hpp"
#include "support/sshd.hpp"
#include "support/tcp.hpp"
#include "turn/config.hpp"
#include "tunnel/forwards.hpp"
#include "turn/minter.hpp"

using namespace guitest;

namespace {

// Sets an environment variable for a scope and puts the old value back.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvOverride() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class Tunnels : public AppGui {
 protected:
  static void SetUpTestSuite() {
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    unsetenv("TERMINAL");
    bin_ = new TempDir();
    // Each fake writes its arguments, one per line, next to itself, then
    // runs "<itself>.run" with them when a test put one there.
    for (const char* program : {"x-terminal-emulator", "xfreerdp", "xdg-open"}) {
      const fs::path fake = fs::path(bin_->str()) / program;
      std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
                             "if [ -f \"$0.run\" ]; then exec /bin/sh \"$0.run\" \"$@\"; fi\n";
      ::chmod(fake.c_str(), 0755);
    }
    PrependPath(bin_->str());
    AppGui::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AppGui::TearDownTestSuite();
    delete bin_;
    bin_ = nullptr;
  }

  app::App& StartWithSim(const std::string& pk = agent_->pubkey(),
                         std::vector<std::string> capabilities = {"exec.run", "exec.sh", "proxy"}) {
    auto r = Machine(pk, "sim", "2026-01-01T00:00:00Z");
    r.capabilities = std::move(capabilities);
    Seed({r});
    LocalOnly();
    auto& a = Start();
    EXPECT_TRUE(a.waitConnected(20s));
    Select("sim");
    return a;
  }

  // The machine list stays off the relays (its publication would write the
  // status line the tests read), and relay credentials are asked of a local
  // address where nothing listens instead of the service on the internet.
  void LocalOnly() {
    ASSERT_FALSE(state::setMachineListSync(dir_.str(), false));
    auto settings = state::loadClientSettings(dir_.str());
    settings[std::string(turn::kServiceURLSetting)] = "http://127.0.0.1:9/";
    ASSERT_FALSE(state::saveClientSettings(dir_.str(), settings));
  }

  // A fake program's arguments of its last start, waiting for one.
  std::vector<std::string> ArgsOf(const std::string& program) {
    const fs::path file = fs::path(bin_->str()) / (program + ".args");
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(file); }, 20000));
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(file);
    return out;
  }

  // A simulator of its own for one test, on the suite's relay.
  std::unique_ptr<testsupport::Agent> OwnAgent(const std::vector<std::string>& flags) {
    auto a = std::make_unique<testsupport::Agent>();
    EXPECT_TRUE(a->Start({relay_->url()}, sandbox_->str(), flags)) << a->Output();
    return a;
  }

  // What a fake does after recording its arguments: a shell script run with
  // them, removed again when the test ends.
  void RunAfter(const std::string& program, const std::string& script) {
    const fs::path file = fs::path(bin_->str()) / (program + ".run");
    std::ofstream(file) << script;
    runs_.push_back(file);
  }
  void TearDown() override {
    AppGui::TearDown();
    for (const auto& f : runs_) fs::remove(f);
  }

  // The contents of a file a fake writes once it is done, waiting for it.
  static std::string WaitFile(const fs::path& file, int ms) {
    if (!QTest::qWaitFor([&] { return fs::exists(file); }, ms)) return "(" + file.string() + " never came)";
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static int PortIn(const std::string& text, const std::string& after) {
    const auto at = text.find(after);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + after.size());
  }

  // The listener took the first free port at or after `preferred` (within
  // the eight it tries): each one it passed over is held by someone else.
  static void ExpectFirstFreeFrom(int preferred, int got) {
    EXPECT_GE(got, preferred);
    EXPECT_LT(got, preferred + 8);
    for (int p = preferred; p < got && p < preferred + 8; ++p) {
      EXPECT_TRUE(testsupport::Accepting(static_cast<std::uint16_t>(p)))
          << "port " << p << " was passed over for " << got << " though nothing holds it";
    }
  }

  static std::string Echoed(int port, const std::string& message) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
    if (!conn.ok()) return "dial: " + conn.error().Text();
    (void)(*conn)->Write(ctx, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    std::string got(message.size(), '\0');
    base::Error e = mux::ReadFull(ctx, **conn, reinterpret_cast<std::uint8_t*>(got.data()), got.size());
    (*conn)->Close();
    cancel();
    return e ? "read: " + e.Text() : got;
  }

  static inline TempDir* bin_ = nullptr;
  std::vector<fs::path> runs_;
};

TEST_F(Tunnels, SshTwiceUsesOneListenerAndStartsSshInTheTerminal) {
  StartWithSim();
  const std::string pk = agent_->pubkey();
  Click("sshBtn");
  EXPECT_EQ(StatusLine(), "Opening SSH to sim…");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
  EXPECT_NE(StatusLine().find(" · Direct (same network)"), std::string::npos) << StatusLine();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_GT(port, 0);
  auto args = ArgsOf("x-terminal-emulator");
  ASSERT_GE(args.size(), 7u);
  // -e, then ssh's own arguments, never one shell string.
  EXPECT_EQ(args[0], "-e");
  EXPECT_EQ(args[1], "ssh");
  EXPECT_EQ(args[3], "HostKeyAlias=tindrell-" + pk.substr(0, 12));
  EXPECT_EQ(args[4], "-p");
  EXPECT_EQ(args[5], std::to_string(port));
  EXPECT_TRUE(args.back() == "127.0.0.1" || args.back().ends_with("@127.0.0.1")) << args.back();

  // The second press reuses the tunnel and the listener: the same port at
  // once, and the terminal again.
  W<QLabel>("statusLbl")->setText("");
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 20000)) << StatusLine();
  EXPECT_EQ(PortIn(StatusLine(), "127.0.0.1:"), port);
  EXPECT_EQ(ArgsOf("x-terminal-emulator").size(), args.size());
  // The path label follows the selected machine's tunnel.
  EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText("pathLbl") == "Path: Direct (same network)"; }, 10000))
      << LabelText("pathLbl");
}

// The login name comes from the machine: one that could act as an option or
// as shell syntax never reaches the programs, and the status says why.
TEST_F(Tunnels, HostileLoginNamesAreLeftOutOfRdpAndSsh) {
  struct Case {
    const char* user;
    bool passed;
  } cases[] = {{"maren", true}, {"x & calc", false}, {"$(id)", false}, {"-oProxyCommand=touch /tmp/owned", false}};
  std::vector<std::unique_ptr<testsupport::Agent>> agents;
  std::vector<state::PeerRecord> machines;
  for (const auto& c : cases) {
    agents.push_back(std::make_unique<testsupport::Agent>());
    ASSERT_TRUE(agents.back()->Start({relay_->url()}, sandbox_->str(), {"--agent-user", c.user}))
        << agents.back()->Output();
    auto r = Machine(agents.back()->pubkey(), "m" + std::to_string(machines.size()), "2026-01-01T00:00:00Z", {},
                     "windows");
    machines.push_back(r);
  }
  Seed(machines);
  LocalOnly();
  Start();
  ASSERT_TRUE(app_->waitConnected(20s));
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.user);
    Select(machines[i].name);
    Click("rdpBtn");
    ASSERT_TRUE(WaitStatusLine("RDP ready on 127.0.0.1:", 90000)) << StatusLine();
    const int rdpPort = PortIn(StatusLine(), "127.0.0.1:");
    auto rdp = ArgsOf("xfreerdp");
    ASSERT_FALSE(rdp.empty());
    EXPECT_EQ(rdp[0], "/v:127.0.0.1:" + std::to_string(rdpPort));
    if (c.passed) {
      EXPECT_EQ(rdp, (std::vector<std::string>{rdp[0], std::string("/u:") + c.user}));
    } else {
      EXPECT_EQ(rdp.size(), 1u);
      EXPECT_EQ(StatusLine(), launch::unsafeLoginNameStatus("RDP", rdpPort));
    }
    Click("sshBtn");
    ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
    const int sshPort = PortIn(StatusLine(), "127.0.0.1:");
    auto ssh = ArgsOf("x-terminal-emulator");
    ASSERT_FALSE(ssh.empty());
    EXPECT_EQ(ssh.back(), c.passed ? std::string(c.user) + "@127.0.0.1" : std::string("127.0.0.1"));
    if (!c.passed) { EXPECT_EQ(StatusLine(), launch::unsafeLoginNameStatus("SSH", sshPort)); }
  }
}

TEST_F(Tunnels, SocksTwiceShowsTheSameProxyAddress) {
  StartWithSim();
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    ModalAnswer box(Press(QMessageBox::Ok));
    Click("socksBtn");
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.answered(); }, 90000)) << StatusLine();
    EXPECT_EQ(box.title(), "Proxy ready");
    texts.push_back(box.text());
  }
  EXPECT_EQ(texts[0], texts[1]);
  const int port = PortIn(texts[0], "Proxy ready at 127.0.0.1:");
  ASSERT_GT(port, 0) << texts[0];
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(texts[0].find("Traffic then leaves from sim."), std::string::npos) << texts[0];
}

TEST_F(Tunnels, PanelAddsOpensCopiesAndRemovesAnOwnForward) {
  testsupport::EchoServer echo;
  StartWithSim();
  bool ran = false;
  ModalAnswer panel([&](QWidget* w) {
    auto* table = w->findChild<QTableView*>("forwardTable");
    auto* note = w->findChild<QLabel*>("panelNote");
    ASSERT_TRUE(table && note);
    auto cell = [&](int row, int col) { return table->model()->index(row, col).data().toString().toStdString(); };
    auto press = [&](const char* name) { w->findChild<QPushButton*>(name)->click(); };
    auto noteText = [&] { return note->text().toStdString(); };
    EXPECT_EQ(w->windowTitle().toStdString(), "Tunnels — sim");
    // A Linux machine offering the proxy but not the browser exit.
    ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(cell(0, 0), "SSH");
    EXPECT_EQ(cell(1, 0), "SOCKS5");
    EXPECT_EQ(cell(1, 2), "Anywhere the machine can reach");

    table->setCurrentIndex(table->model()->index(0, 0));
    press("fwdEditBtn");
    EXPECT_EQ(noteText(), "SSH is built in, so it cannot be changed. Add your own forward instead.");

    // The sheet refuses a port typed with a space before it, then saves.
    std::string firstError;
    const int localPort = testsupport::FreeLoopbackPort();
    ModalAnswer sheet(
        [&](QWidget* s) {
          s->findChild<QLineEdit*>("fwdName")->setText("echo");
          s->findChild<QLineEdit*>("fwdRemotePort")->setText(QString(" %1").arg(echo.Port()));
          ButtonNamed(s, "Save")->click();
          firstError = s->findChild<QLabel*>("fwdError")->text().toStdString();
          s->findChild<QLineEdit*>("fwdRemotePort")->setText(QString::number(echo.Port()));
          s->findChild<QLineEdit*>("fwdLocalPort")->setText(QString::number(localPort));
          ButtonNamed(s, "Save")->click();
          if (s->isVisible()) {
            ADD_FAILURE() << "the sheet stayed open: " << s->findChild<QLabel*>("fwdError")->text().toStdString();
            ButtonNamed(s, "Cancel")->click();
          }
        },
        w);
    press("fwdAddBtn");
    EXPECT_TRUE(sheet.answered());
    EXPECT_EQ(firstError, std::string(app::kPortsNumbers));
    EXPECT_EQ(noteText(), std::string(app::kSavedNote));
    ASSERT_EQ(table->model()->rowCount(), 3);
    EXPECT_EQ(cell(2, 0), "echo");
    EXPECT_EQ(cell(2, 1), "—");
    EXPECT_EQ(cell(2, 2), "127.0.0.1:" + std::to_string(echo.Port()));
    EXPECT_EQ(cell(2, 3), "Not open");

    table->setCurrentIndex(table->model()->index(2, 0));
    press("fwdCopyBtn");
    EXPECT_EQ(noteText(), std::string(app::kOpenFirst));
    press("fwdOpenBtn");
    EXPECT_EQ(noteText(), "Opening echo…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return noteText().rfind("echo ready on 127.0.0.1:", 0) == 0; }, 90000))
        << noteText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(2, 3) == "Open"; }, 3000)) << cell(2, 3);
    const int port = PortIn(cell(2, 1), "127.0.0.1:");
    // The forward's own local port: reserved for this test, so no test
    // running beside it can hold it.
    EXPECT_EQ(port, localPort);
    EXPECT_EQ(Echoed(port, "through the tunnel"), "through the tunnel");
    EXPECT_TRUE(QTest::qWaitFor([&] {
      return w->findChild<QLabel*>("panelPathLbl")->text() == "Path: Direct (same network)";
    }, 3000));
    press("fwdCopyBtn");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "127.0.0.1:" + std::to_string(port));

    ModalAnswer prompt(Type("70000"), w);
    press("fwdPortBtn");
    EXPECT_TRUE(prompt.answered());
    EXPECT_EQ(noteText(), std::string(app::kPortsNumbers));

    ModalAnswer yes(Press(QMessageBox::Yes), w);
    press("fwdRemoveBtn");
    EXPECT_EQ(yes.text(), "Remove echo? It stops and leaves the list. You can add it again.");
    EXPECT_EQ(noteText(), std::string(app::kSavedNote));
    EXPECT_EQ(table->model()->rowCount(), 2);
    // The machine's link was dropped with the change.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      return w->findChild<QLabel*>("panelPathLbl")->text().toStdString() == app::kNothingOpenPath;
    }, 3000));
    ran = true;
    press("closeBtn");
  });
  Click("tunnelsBtn");
  EXPECT_TRUE(panel.answered());
  EXPECT_TRUE(ran);
  EXPECT_EQ(panel.title(), "Tunnels — sim");
}

TEST_F(Tunnels, ShellWindowRunsCommandsWithoutEscapesAndEndsWithTheShell) {
  StartWithSim();
  bool ran = false;
  ModalAnswer shell([&](QWidget* w) {
    auto* out = w->findChild<QPlainTextEdit*>("shellOutput");
    auto* in = w->findChild<QLineEdit*>("shellInput");
    ASSERT_TRUE(out && in);
    EXPECT_EQ(w->windowTitle().toStdString(), "Shell — sim");
    auto text = [&] { return out->toPlainText().toStdString(); };
    // The title-setting sequence a prompt might print, and arithmetic so the
    // echo of the typed line cannot pass for the answer.
    in->setText("printf '\\033]0;title\\007'; echo shell-$((40+2))");
    QTest::keyClick(in, Qt::Key_Return);
    EXPECT_TRUE(in->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return text().find("shell-42") != std::string::npos; }, 90000)) << text();
    EXPECT_EQ(text().find('\x1b'), std::string::npos);
    // The shell echoes the typed line; what printf printed after it is gone.
    EXPECT_EQ(text().find("title", text().find('\n')), std::string::npos) << text();
    in->setText("exit");
    w->findChild<QPushButton*>("shellSendBtn")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text().find("[shell closed]") != std::string::npos; }, 30000))
        << text();
    EXPECT_FALSE(in->isEnabled());
    ran = true;
    w->findChild<QPushButton*>("closeBtn")->click();
  });
  Click("shellBtn");
  EXPECT_TRUE(shell.answered());
  EXPECT_TRUE(ran);
}

TEST_F(Tunnels, ButtonsWithoutAMachineAskForOne) {
  Seed({});
  Start();
  for (const char* button : {"sshBtn", "tunnelsBtn", "shellBtn"}) {
    ModalAnswer box(Press(QMessageBox::Ok));
    Click(button);
    EXPECT_TRUE(box.answered()) << button;
    EXPECT_EQ(box.text(), "Pick a machine first.") << button;
  }
}

// A remembered port wins over the preset's own: "Set port…" drops the
// machine's link, and opening the forward again, from the panel or from the
// main window, listens on the new port.
TEST_F(Tunnels, SetPortForAPresetThenReopeningListensOnTheNewPort) {
  StartWithSim();
  const std::string pk = agent_->pubkey();
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
  const int before = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_GT(before, 0);
  ArgsOf("x-terminal-emulator");
  int wanted = testsupport::FreeLoopbackPort();
  if (wanted == before) wanted = testsupport::FreeLoopbackPort();
  ASSERT_NE(wanted, before);

  bool ran = false;
  ModalAnswer panel([&](QWidget* w) {
    auto* table = w->findChild<QTableView*>("forwardTable");
    auto* note = w->findChild<QLabel*>("panelNote");
    ASSERT_TRUE(table && note);
    auto cell = [&](int row, int col) { return table->model()->index(row, col).data().toString().toStdString(); };
    auto press = [&](const char* name) { w->findChild<QPushButton*>(name)->click(); };
    auto noteText = [&] { return note->text().toStdString(); };
    ASSERT_EQ(cell(0, 0), "SSH");
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(0, 1) == "127.0.0.1:" + std::to_string(before); }, 3000))
        << cell(0, 1);
    table->setCurrentIndex(table->model()->index(0, 0));
    std::string offered;
    ModalAnswer prompt(
        [&](QWidget* p) {
          offered = p->findChild<QLineEdit*>()->text().toStdString();
          Type(std::to_string(wanted))(p);
        },
        w);
    press("fwdPortBtn");
    EXPECT_TRUE(prompt.answered());
    // With nothing remembered yet the prompt offers the preset's own port.
    EXPECT_EQ(offered, std::to_string(launch::presetNamed(launch::kSSH)->defaultPort));
    EXPECT_EQ(noteText(), std::string(app::kSavedNote));
    // The listener on the old port went with the machine's link.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(0, 1) == "—" && cell(0, 3) == "Not open"; }, 3000))
        << cell(0, 1) << " " << cell(0, 3);
    press("fwdOpenBtn");
    ASSERT_TRUE(QTest::qWaitFor([&] { return noteText().rfind("SSH ready on 127.0.0.1:", 0) == 0; }, 90000))
        << noteText();
    EXPECT_EQ(PortIn(noteText(), "127.0.0.1:"), wanted) << noteText();
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(0, 1) == "127.0.0.1:" + std::to_string(wanted); }, 3000))
        << cell(0, 1);
    ran = true;
    press("closeBtn");
  });
  Click("tunnelsBtn");
  EXPECT_TRUE(panel.answered());
  ASSERT_TRUE(ran);

  // Something listens there now (the old port is not checked from outside:
  // another program may take it as soon as it is free).
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto c = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(wanted));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) (*c)->Close();
    cancel();
  }
  // The button reuses the listener on the remembered port, and the port is
  // in the state directory for the next start.
  W<QLabel>("statusLbl")->setText("");
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 20000)) << StatusLine();
  EXPECT_EQ(PortIn(StatusLine(), "127.0.0.1:"), wanted);
  auto args = ArgsOf("x-terminal-emulator");
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[5], std::to_string(wanted));
  EXPECT_EQ(tunnel::portPins(dir_.str()).get(pk, std::string(launch::kSSH)), wanted);
}

// Relay-only on the machine's side and a relay in the app's settings: the
// tunnel opens through coturn and the path says so.
TEST_F(Tunnels, ThroughCoturnThePathReadsRelayed) {
  if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) FAIL() << missing;
  testsupport::Coturn coturn;
  const std::string password = "static-pass-8Hw";
  ASSERT_TRUE(coturn.Start("op", password)) << coturn.Output();
  auto sim = OwnAgent({"--rtc-turn", coturn.URL() + ",op," + password, "--rtc-relay-only"});
  ASSERT_FALSE(sim->pubkey().empty());
  // The password is sealed with a key in the user's data folder: a private
  // one here, not the real home's.
  TempDir data;
  EnvOverride xdg("XDG_DATA_HOME", data.str());
  // What the Relay dialog saves for "Username and password (any relay)".
  const turn::TurnConfig relay{"static", "", "", "", coturn.URL(), "op", "", password};
  ASSERT_FALSE(turn::saveTurnConfig(dir_.str(), relay));
  StartWithSim(sim->pubkey());
  Click("sshBtn");
  const bool ready = WaitStatusLine("SSH ready on 127.0.0.1:", 90000);
  EXPECT_TRUE(ready) << StatusLine() << "\nagent:\n" << sim->Output() << "\nturnserver:\n" << coturn.Output();
  if (ready) {
    EXPECT_NE(StatusLine().find(" · Relayed"), std::string::npos) << StatusLine();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LabelText("pathLbl") == "Path: Relayed"; }, 10000))
        << LabelText("pathLbl");
    ArgsOf("x-terminal-emulator");
  }
  // The app goes before the folder its key is in.
  app_->shutdown();
  app_.reset();
}

// The SSH button's command line, run as the desktop's terminal would run it,
// logs into a real OpenSSH server behind the machine's port 22. The fake
// terminal adds only what the operator would bring: their ssh settings (key,
// known-hosts file) and a command typed at the prompt.
TEST_F(Tunnels, SshInTheTerminalLogsIntoARealSshdThroughTheForward) {
  testsupport::Sshd sshd;
  const auto started = sshd.Start();
  if (started.skip) GTEST_SKIP() << started.why;
  ASSERT_TRUE(started.ok) << started.why;
  auto sim = OwnAgent({"--agent-user", sshd.user(), "--rtc-map", "22=" + std::to_string(sshd.port())});
  ASSERT_FALSE(sim->pubkey().empty());
  const fs::path dir = sshd.dir();
  const fs::path known = dir / "known_hosts", out = dir / "ssh.out", err = dir / "ssh.err";
  std::ofstream(dir / "ssh_config") << "Host *\n  IdentityFile " << sshd.userKey().string()
                                    << "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                                       "  UserKnownHostsFile "
                                    << known.string() << "\n  ConnectTimeout 20\n";
  RunAfter("x-terminal-emulator", "[ \"$1\" = -e ] && shift\nprogram=$1; shift\n\"$program\" -F '" +
                                      (dir / "ssh_config").string() +
                                      "' \"$@\" 'echo via-ssh-$((40+2)) $SSH_CONNECTION' > '" + out.string() +
                                      ".tmp' 2> '" + err.string() + "'\nmv '" + out.string() + ".tmp' '" +
                                      out.string() + "'\n");
  StartWithSim(sim->pubkey());
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  auto args = ArgsOf("x-terminal-emulator");
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(args.back(), sshd.user() + "@127.0.0.1");
  EXPECT_EQ(args[5], std::to_string(port));

  const std::string got = WaitFile(out, 60000);
  const std::string why = "\nssh: " + WaitFile(err, 0) + "\nsshd:\n" + sshd.Output() + "\nagent:\n" + sim->Output();
  // The remote shell did the arithmetic, and sshd saw the connection arrive
  // on its own port from the machine's end of the forward.
  EXPECT_EQ(got.rfind("via-ssh-42 127.0.0.1 ", 0), 0u) << got << why;
  EXPECT_TRUE(got.ends_with(" 127.0.0.1 " + std::to_string(sshd.port()) + "\n")) << got << why;
  // ssh kept the machine's host key under the app's alias, not the port.
  const std::string hosts = WaitFile(known, 0);
  EXPECT_EQ(hosts.rfind(launch::hostKeyAlias(sim->pubkey()) + " ssh-ed25519 ", 0), 0u) << hosts;
}

// The machine goes away while its SSH forward is open (its agent killed, so
// nothing says goodbye): the status line says the link was lost and the
// forward reads Failed; once the machine is back, the next connection to
// the same port dials again by itself and goes through.
TEST_F(Tunnels, ALostLinkFailsTheForwardAndTheNextConnectionDialsAgain) {
  testsupport::EchoServer echo;
  TempDir keys;
  const std::vector<std::string> flags = {"--key-file", (fs::path(keys.str()) / "agent.key").string(), "--rtc-map",
                                          "22=" + std::to_string(echo.Port())};
  auto sim = OwnAgent(flags);
  ASSERT_FALSE(sim->pubkey().empty());
  const std::string pk = sim->pubkey();
  auto& a = StartWithSim(pk);
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_EQ(Echoed(port, "before"), "before");

  sim->Kill();
  ASSERT_TRUE(WaitStatusLine("The link to the machine was lost (", 60000)) << StatusLine();
  EXPECT_TRUE(StatusLine().ends_with(". SSH stopped; the next connection to it connects again.")) << StatusLine();
  EXPECT_EQ(a.tunnelRegistry()->states().get(pk, "SSH"), tunnel::forwardFailed);
  EXPECT_EQ(a.tunnelRegistry()->find(pk), nullptr);

  sim = OwnAgent(flags);
  ASSERT_EQ(sim->pubkey(), pk);
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.tunnelRegistry()->standingBy(pk); }, 10000));
  EXPECT_EQ(Echoed(port, "after"), "after");
  EXPECT_EQ(a.tunnelRegistry()->states().get(pk, "SSH"), tunnel::forwardOpen);
}

// The browser exit: the page the app opens in the browser is the one the
// machine serves on its port 6001.
TEST_F(Tunnels, BrowserExitOpensTheMachinesPageInTheBrowser) {
  if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs Debian's python3 and curl";
  }
  TempDir www;
  fs::create_directories(www.path() / "app");
  const std::string page = "<title>browser exit " + RandomKey().substr(0, 16) + "</title>\n";
  std::ofstream(www.path() / "app" / "index.html") << page;
  // Port 0: the server binds what the system gives it and names it.
  testsupport::ChildProcess web;
  ASSERT_TRUE(web.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                         www.str(), "0"}));
  const auto served = web.WaitFor(R"(Serving HTTP on 127\.0\.0\.1 port ([0-9]+))", 10s);
  ASSERT_TRUE(served) << web.Output();
  const int webPort = std::stoi(*served);
  auto sim = OwnAgent({"--rtc-map", "6001=" + std::to_string(webPort)});
  ASSERT_FALSE(sim->pubkey().empty());
  const fs::path fetched = fs::path(bin_->str()) / "page.html", err = fs::path(bin_->str()) / "curl.err";
  RunAfter("xdg-open", "curl -sS --max-time 30 \"$1\" > '" + fetched.string() + ".tmp' 2> '" + err.string() +
                           "'\nmv '" + fetched.string() + ".tmp' '" + fetched.string() + "'\n");
  StartWithSim(sim->pubkey(), {"exec.run", "proxy", "wisp"});
  Click("wispBtn");
  ASSERT_TRUE(WaitStatusLine("WISP ready on 127.0.0.1:", 90000)) << StatusLine();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  // The machine's own port, or the next free one when a test beside this
  // one holds it (two machines' ports meet now and then).
  ExpectFirstFreeFrom(launch::wispPortFor(sim->pubkey()), port);
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/app/?choose"});
  const std::string got = WaitFile(fetched, 30000);
  fs::remove(fetched);
  EXPECT_EQ(got, page) << WaitFile(err, 0) << "\nagent:\n" << sim->Output();
  EXPECT_TRUE(web.WaitFor(R"("GET /app/\?choose HTTP)", 5s)) << web.Output();
}

// The machine hears that its tunnel ended both when the operator removes
// it from the list and when the app closes; its listener goes either way.
TEST_F(Tunnels, RemovingTheMachineOrClosingTheAppEndsItsTunnel) {
  auto closes = [] {
    const std::string out = agent_->Output();
    std::size_t n = 0;
    for (auto at = out.find("closed by the client"); at != std::string::npos;
         at = out.find("closed by the client", at + 1)) {
      ++n;
    }
    return n;
  };
  auto accepts = [](int port) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
    cancel();
    if (conn.ok()) (*conn)->Close();
    return conn.ok();
  };
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove the machine" : "close the app");
    auto& a = StartWithSim();
    const std::string pk = agent_->pubkey();
    Click("sshBtn");
    ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine();
    const int port = PortIn(StatusLine(), "127.0.0.1:");
    ASSERT_TRUE(accepts(port));
    const std::size_t before = closes();
    if (remove) {
      ModalAnswer yes(Press(QMessageBox::Yes));
      Click("removeBtn");
      EXPECT_TRUE(yes.answered());
      EXPECT_EQ(a.tunnelRegistry()->find(pk), nullptr);
    } else {
      a.shutdown();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return closes() > before; }, 20000)) << agent_->Output();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !accepts(port); }, 10000));
    app_->shutdown();
    app_.reset();  // the next round seeds the machine again and starts anew
  }
}

}  // namespace
