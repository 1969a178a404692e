// The browser exit, the tunnels panel and the shell window under Wine,
// against the agent simulator's WebRTC peer outside Wine. The browser is
// whatever the Windows shell runs for an http URL: argv_recorder.exe, in the
// test's Wine prefix, for as long as the test runs (Wine's own browser is
// put back after); the page it was given comes from a web server the
// simulator maps the machine's port 6001 to.
#include <QPlainTextEdit>

#include "appmodel/tunnels/tunnels.hpp"
#include "support/tcp.hpp"
#include "windows/argv_record.hpp"
#include "windows/classkey.hpp"
#include "wintunnels.hpp"

using namespace guitest;

namespace {

// Bytes of every value, so a tunnel that drops, repeats or translates one
// shows it.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class WindowsTunnelWindows : public WindowsSimGui {};

TEST_F(WindowsTunnelWindows, BrowserExitOpensTheMachinesPageInTheDefaultBrowser) {
  TempDir www;
  fs::create_directories(www.path() / "app");
  const std::string page = "<title>browser exit " + RandomKey().substr(0, 16) + "</title>\n";
  std::ofstream(www.path() / "app" / "index.html", std::ios::binary) << page;
  // Port 0: the server binds what the system gives it and names it.
  testsupport::ChildProcess web;
  ASSERT_TRUE(web.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                         www.str(), "0"}));
  const auto served = web.WaitFor(R"(Serving HTTP on 127\.0\.0\.1 port ([0-9]+))", 20s);
  ASSERT_TRUE(served) << web.Output();

  const fs::path opened = www.path() / "browser.args";
  testsupport::ClassKey http(L"http", L"URL:HyperText Transfer Protocol",
                             L"\"" + (Here() / L"argv_recorder.exe").wstring() + L"\" \"" + opened.wstring() +
                                 L"\" \"%1\"",
                             true);
  StartWithMachine({"--rtc-loopback-only", "--rtc-map", "6001=" + *served}, {"exec.run", "proxy", "wisp"});
  Click("wispBtn");
  // Ready or failed, whichever it says first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return StatusLine().rfind("WISP ", 0) == 0; }, 90000)) << StatusLine();
  ASSERT_EQ(StatusLine().rfind("WISP ready on 127.0.0.1:", 0), 0u) << StatusLine() << "\n" << sim_->Output();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_GT(port, 0) << StatusLine();
  std::optional<std::string> record;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (record = testsupport::ReadRecord(opened)).has_value(); }, 20000))
      << "no browser started";
  EXPECT_EQ(testsupport::ParseArgvRecord(*record),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/app/?choose"});
  // What the browser gets at that address is the machine's page on 6001.
  const std::string answer =
      Exchange(port, "GET /app/?choose HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", true);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer << "\nagent:\n" << sim_->Output();
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + page)) << answer;
  EXPECT_TRUE(web.WaitFor(R"("GET /app/\?choose HTTP/1.0")", 10s)) << web.Output();
}

TEST_F(WindowsTunnelWindows, PanelShowsThePresetsAndAddsOpensCopiesAndRemovesAnOwnForward) {
  testsupport::EchoServer echo;
  StartWithMachine({"--rtc-loopback-only"}, {"exec.run", "proxy", "wisp"});
  const int localPort = testsupport::FreeLoopbackPort();
  ASSERT_GT(localPort, 0);
  const std::string payload = Pattern(1 << 20);
  bool ran = false;
  ModalAnswer panel([&](QWidget* w) {
    ClosesAtEnd closer(w);
    auto* table = w->findChild<QTableView*>("forwardTable");
    auto* note = w->findChild<QLabel*>("panelNote");
    ASSERT_TRUE(table && note);
    auto cell = [&](int row, int col) { return table->model()->index(row, col).data().toString().toStdString(); };
    auto press = [&](const char* name) { w->findChild<QPushButton*>(name)->click(); };
    auto noteText = [&] { return note->text().toStdString(); };
    EXPECT_EQ(w->windowTitle().toStdString(), "Tunnels — sim");
    // A Windows machine with the proxy and the browser exit granted.
    const std::vector<std::vector<std::string>> presets = {
        {"RDP", "—", "127.0.0.1:3389", "Not open"},
        {"SSH", "—", "127.0.0.1:22", "Not open"},
        {"SOCKS5", "—", "Anywhere the machine can reach", "Not open"},
        {"WISP", "—", "127.0.0.1:6001", "Not open"},
    };
    ASSERT_EQ(table->model()->rowCount(), static_cast<int>(presets.size()));
    for (std::size_t row = 0; row < presets.size(); ++row) {
      for (std::size_t col = 0; col < presets[row].size(); ++col) {
        EXPECT_EQ(cell(static_cast<int>(row), static_cast<int>(col)), presets[row][col])
            << "row " << row << " column " << col;
      }
    }

    ModalAnswer sheet(
        [&](QWidget* s) {
          s->findChild<QLineEdit*>("fwdName")->setText("echo");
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
    EXPECT_EQ(noteText(), std::string(app::kSavedNote));
    ASSERT_EQ(table->model()->rowCount(), 5);
    const int own = 4;
    EXPECT_EQ(cell(own, 0), "echo");
    EXPECT_EQ(cell(own, 2), "127.0.0.1:" + std::to_string(echo.Port()));
    EXPECT_EQ(cell(own, 3), "Not open");

    table->setCurrentIndex(table->model()->index(own, 0));
    press("fwdOpenBtn");
    ASSERT_TRUE(QTest::qWaitFor([&] { return noteText().rfind("echo ", 0) == 0; }, 90000)) << noteText();
    ASSERT_EQ(noteText().rfind("echo ready on 127.0.0.1:", 0), 0u) << noteText() << "\nagent:\n" << sim_->Output();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(own, 3) == "Open"; }, 3000)) << cell(own, 3);
    EXPECT_EQ(cell(own, 1), "127.0.0.1:" + std::to_string(localPort));
    EXPECT_TRUE(Exchange(localPort, payload) == payload) << "1 MiB through the forward came back altered";
    // A second connection to the same listener.
    EXPECT_EQ(Exchange(localPort, "and once more"), "and once more");

    press("fwdCopyBtn");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "127.0.0.1:" + std::to_string(localPort));

    ModalAnswer yes(Press(QMessageBox::Yes), w);
    press("fwdRemoveBtn");
    EXPECT_TRUE(yes.answered());
    EXPECT_EQ(yes.text(), "Remove echo? It stops and leaves the list. You can add it again.");
    EXPECT_EQ(table->model()->rowCount(), static_cast<int>(presets.size()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !testsupport::Accepting(static_cast<std::uint16_t>(localPort)); }, 10000))
        << "the removed forward still listens on " << localPort;
    ran = true;
    press("closeBtn");
  });
  Click("tunnelsBtn");
  EXPECT_TRUE(panel.answered());
  EXPECT_TRUE(ran);
}

// The shell ends either way: typed "exit" ends it on the machine and the
// window says so; closing the window ends the stream, and the machine's
// shell with it.
TEST_F(WindowsTunnelWindows, ShellWindowGetsACommandsOutputAndClosingEndsTheStream) {
  StartWithMachine({"--rtc-loopback-only"});
  auto ended = [&] {
    const std::string out = sim_->Output();
    std::size_t n = 0;
    for (auto at = out.find("tunnel shell ended"); at != std::string::npos; at = out.find("tunnel shell ended", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const bool typeExit : {true, false}) {
    SCOPED_TRACE(typeExit ? "exit typed" : "window closed");
    const std::size_t before = ended();
    bool ran = false;
    const std::string tag = std::to_string(typeExit ? 1 : 2);
    ModalAnswer shell([&](QWidget* w) {
      ClosesAtEnd closer(w);
      auto* out = w->findChild<QPlainTextEdit*>("shellOutput");
      auto* in = w->findChild<QLineEdit*>("shellInput");
      ASSERT_TRUE(out && in);
      EXPECT_EQ(w->windowTitle().toStdString(), "Shell — sim");
      auto text = [&] { return out->toPlainText().toStdString(); };
      // Arithmetic, so the echo of the typed line cannot pass for the answer.
      QTest::keyClicks(in, QString::fromStdString("echo wine-shell-$((40+" + tag + "))"));
      QTest::keyClick(in, Qt::Key_Return);
      EXPECT_TRUE(in->text().isEmpty());
      const std::string want = "wine-shell-4" + tag;
      ASSERT_TRUE(QTest::qWaitFor([&] { return text().find(want) != std::string::npos; }, 90000))
          << text() << "\nagent:\n" << sim_->Output();
      if (typeExit) {
        in->setText("exit");
        w->findChild<QPushButton*>("shellSendBtn")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return text().find("[shell closed]") != std::string::npos; }, 30000))
            << text();
        EXPECT_FALSE(in->isEnabled());
      }
      ran = true;
      w->findChild<QPushButton*>("closeBtn")->click();
    });
    Click("shellBtn");
    EXPECT_TRUE(shell.answered());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended() > before; }, 20000)) << sim_->Output();
  }
}

}  // namespace
