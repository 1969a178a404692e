// The console, machine information and the files, services and updates
// windows, driven through their widgets against the Node relay and the agent
// simulator (whose commands run in a real shell inside its sandbox).
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTextBlock>

#include <sys/stat.h>

#include "app/activity/activitywindow.hpp"
#include "app/files/filetext.hpp"
#include "app/services/serviceswindow.hpp"
#include "client/session.hpp"
#include "nostr/identity.hpp"
#include "platform/ostexts.hpp"
#include "fixture.hpp"

using namespace guitest;

namespace {

class Windows : public AppGui {
 protected:
  static void SetUpTestSuite() {
    // The agent's own update command, found on the simulator's PATH.
    bin_ = new TempDir();
    const fs::path tool = fs::path(bin_->str()) / "tindrell";
    std::ofstream(tool) << "#!/bin/sh\necho \"checking $1\"\necho 'Updated to 9.9.9'\n";
    ::chmod(tool.string().c_str(), 0755);
    PrependPath(bin_->str());
    AppGui::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AppGui::TearDownTestSuite();
    delete bin_;
    bin_ = nullptr;
  }

  state::PeerRecord Sim(std::vector<std::string> caps = {"exec.run", "exec.sh", "fs.read", "svc.list",
                                                          "svc.control", "agent.config"}) {
    auto r = Machine(agent_->pubkey(), "sim", "2026-01-01T00:00:00Z");
    r.capabilities = std::move(caps);
    return r;
  }

  app::App& StartWithSim() {
    Seed({Sim()});
    auto& a = Start();
    // EXPECT rather than ASSERT, since gtest's fatal checks return void and this function has to
    // return the app.
    EXPECT_TRUE(a.waitConnected(20s));
    Select("sim");
    return a;
  }

  std::string Output() { return W<QPlainTextEdit>("output")->toPlainText().toStdString(); }
  // Searches the whole console text, not just what is new. A second wait for a string that an
  // earlier command already printed would succeed at once, so callers wait for something the
  // output does not hold yet. Returns false on timeout.
  bool WaitOutput(const std::string& part, int ms = 30000) {
    return QTest::qWaitFor([&] { return Output().find(part) != std::string::npos; }, ms);
  }
  // Sends the key and returns without waiting for the command. A question box raised by Return
  // opens inside keyClick, so its ModalAnswer has to exist before this call.
  void RunCommand(const std::string& command) {
    auto* edit = W<QLineEdit>("runEdit");
    edit->setText(QString::fromStdString(command));
    QTest::keyClick(edit, Qt::Key_Return);
  }

  // Static because the suite functions are static; created in SetUpTestSuite and owned until
  // TearDownTestSuite.
  static inline TempDir* bin_ = nullptr;
};

TEST_F(Windows, ConsoleRunsShowsExitStopsAndKeepsHistory) {
  StartWithSim();
  RunCommand("echo hello; echo oops >&2");
  ASSERT_TRUE(WaitOutput("[exit 0]")) << Output();
  EXPECT_NE(Output().find("$ echo hello; echo oops >&2\nhello\n"), std::string::npos) << Output();
  EXPECT_NE(Output().find("oops"), std::string::npos);
  EXPECT_TRUE(W<QLineEdit>("runEdit")->text().isEmpty());

  RunCommand("exit 3");
  ASSERT_TRUE(WaitOutput("  [exit 3]")) << Output();

  auto* run = W<QPushButton>("runBtn");
  RunCommand("sleep 30");
  // The button's text is the sign that the run has begun. Without this wait the next Return could
  // come before the console counts as busy.
  ASSERT_TRUE(QTest::qWaitFor([&] { return run->text() == "Stop"; }, 5000));
  RunCommand("echo ignored while running");  // Enter does nothing during a run
  // An accepted command empties the box, as checked after the first run, so text left in place
  // means that Return was not taken.
  EXPECT_EQ(W<QLineEdit>("runEdit")->text().toStdString(), "echo ignored while running");
  run->click();
  ASSERT_TRUE(WaitOutput("  Stopping…", 2000)) << Output();
  ASSERT_TRUE(WaitOutput("  Stopped.")) << Output();
  EXPECT_EQ(run->text().toStdString(), "Run");
  // An accepted command would have been echoed after a "$ ", so its absence shows that it was not
  // queued for later either.
  EXPECT_EQ(Output().find("ignored while running"), std::string::npos);
  // One entry for each command that ran, oldest first; the ignored one leaves none.
  EXPECT_EQ(Activity(), (std::vector<std::string>{"run|echo hello; echo oops >&2|exit 0", "run|exit 3|exit 3",
                                                  "run|sleep 30|stopped"}));

  // History: the newest first on Up, then back down to an empty box.
  auto* edit = W<QLineEdit>("runEdit");
  // The box still holds the ignored command. That command is not in the history either: the first
  // Up gives "sleep 30".
  edit->clear();
  QTest::keyClick(edit, Qt::Key_Up);
  EXPECT_EQ(edit->text().toStdString(), "sleep 30");
  QTest::keyClick(edit, Qt::Key_Up);
  EXPECT_EQ(edit->text().toStdString(), "exit 3");
  QTest::keyClick(edit, Qt::Key_Down);
  EXPECT_EQ(edit->text().toStdString(), "sleep 30");
  QTest::keyClick(edit, Qt::Key_Down);
  EXPECT_TRUE(edit->text().isEmpty());
}

// Four machines, each with its own part: sim answers, offline has a valid key but stays silent,
// viewer takes no commands, and hidden-box could run them but is filtered out of the table.
TEST_F(Windows, ConsoleRunsOnEveryShownMachineAfterAskingAndStopEndsThemAll) {
  auto sim = Sim();
  sim.tags = {"prod"};
  // A real key nobody answers for.
  auto offline = Machine(nostr::NewIdentity()->PublicKey(), "offline", "2026-01-01T00:00:00Z", {"prod"});
  offline.capabilities = {"exec.run", "exec.sh"};
  auto viewer = Machine(RandomKey(), "viewer", "2026-01-01T00:00:00Z", {"prod"});
  viewer.capabilities = {"fs.read"};  // takes no commands
  auto hidden = Machine(RandomKey(), "hidden-box", "2026-01-01T00:00:00Z", {"lab"});
  hidden.capabilities = {"exec.run", "exec.sh"};
  Seed({sim, offline, viewer, hidden});
  auto& app = Start();
  ASSERT_TRUE(app.waitConnected(20s));
  // Only what the table shows takes part.
  W<QLineEdit>("searchEdit")->setText("tag:prod");
  // Four are seeded and three carry "prod". Of those, viewer lacks the exec capabilities, which
  // gives the question below its 2 machines to run on and 1 left out.
  ASSERT_EQ(Names().size(), 3u);

  W<QCheckBox>("runAllChk")->setChecked(true);
  {
    // The answer is set up before the command, and the block ends its life before the next one is
    // made for the second question.
    ModalAnswer no(Press(QMessageBox::No));
    RunCommand("echo fleet-hi");
    EXPECT_EQ(no.title(), "Run on every shown machine");
    EXPECT_EQ(no.text(),
              "Run “echo fleet-hi” on 2 machines? 1 shown machine does not accept commands from here and is left out.");
  }
  EXPECT_EQ(Output().find("fleet-hi"), std::string::npos);  // No runs nothing
  {
    ModalAnswer yes(Press(QMessageBox::Yes));
    RunCommand("echo fleet-hi");
    EXPECT_TRUE(yes.answered());
  }
  // The machine that answers shows its block while the silent one runs on.
  ASSERT_TRUE(WaitOutput("── sim ──\nfleet-hi\n  [exit 0]\n")) << Output();
  auto* run = W<QPushButton>("runBtn");
  // Still "Stop" although sim is finished, because offline has not ended; the run is over only
  // when each machine is.
  EXPECT_EQ(run->text().toStdString(), "Stop");
  run->click();
  ASSERT_TRUE(WaitOutput("Summary: 1 of 2 exited 0\n")) << Output();
  EXPECT_NE(Output().find("── offline ──\n  [stopped]\n"), std::string::npos) << Output();
  // The summary lines are padded into columns: "offline" has 7 letters and 2 spaces after it, so
  // "sim" gets 6 spaces, and "exit 0" gets 3 to match "stopped" with 2.
  EXPECT_NE(Output().find("  offline  stopped  "), std::string::npos) << Output();
  EXPECT_NE(Output().find("  sim      exit 0   "), std::string::npos) << Output();
  EXPECT_EQ(Output().find("hidden-box"), std::string::npos);
  EXPECT_EQ(Output().find("viewer"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return run->text() == "Run"; }, 5000));
  const auto done = Activity();
  // Each machine gets its own entry for the one command. Counting them keeps the check free of the
  // order in which the two ended.
  EXPECT_EQ(std::count(done.begin(), done.end(), "run|echo fleet-hi|exit 0"), 1) << ::testing::PrintToString(done);
  EXPECT_EQ(std::count(done.begin(), done.end(), "run|echo fleet-hi|stopped"), 1) << ::testing::PrintToString(done);
}

TEST_F(Windows, InfoPrintsTheReportIntoTheConsole) {
  StartWithSim();
  Click("infoBtn");
  EXPECT_TRUE(WaitOutput("[info] sim…", 2000));
  // The heading comes first and the report later, so this waits for a line of the report itself
  // before looking for the system. What follows "linux/" is left open.
  ASSERT_TRUE(WaitOutput("  Elevated:      ")) << Output();
  EXPECT_NE(Output().find(" (linux/"), std::string::npos) << Output();
}

TEST_F(Windows, FilesReadEditWriteAndTheirErrors) {
  const fs::path file = fs::path(sandbox_->str()) / "notes.txt";
  std::ofstream(file, std::ios::binary) << "one\r\ntwo\n";
  std::ofstream(fs::path(sandbox_->str()) / "big.txt") << std::string(100000, 'z');
  StartWithSim();

  bool done = false;
  ModalAnswer files([&](QWidget* w) {
    EXPECT_EQ(w->windowTitle().toStdString(), "Files — sim");
    auto* path = w->findChild<QLineEdit*>("pathEdit");
    auto* text = w->findChild<QPlainTextEdit*>("fileText");
    auto* status = w->findChild<QLabel*>("filesStatus");
    auto* save = w->findChild<QPushButton*>("saveBtn");
    auto open = [&](const char* p) {
      path->setText(p);
      w->findChild<QPushButton*>("openBtn")->click();
    };
    EXPECT_EQ(status->text().toStdString(), "Type a file path to open it. Small text files only.");

    open("notes.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("9 bytes"); }, 20000))
        << status->text().toStdString();
    EXPECT_EQ(text->toPlainText().toStdString(), "one\ntwo\n");
    EXPECT_NE(status->text().toStdString().find(" · mode "), std::string::npos);

    text->setPlainText("one\ntwo\nthree\n");
    {
      ModalAnswer yes(Press(QMessageBox::Yes), w);
      save->click();
      EXPECT_EQ(yes.title(), "Save file");
      EXPECT_EQ(yes.text(), "Overwrite notes.txt on sim with the edited contents?");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "wrote 14 bytes"; }, 20000))
        << status->text().toStdString();

    open("big.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().endsWith(" · truncated (view only)"); }, 20000))
        << status->text().toStdString();
    EXPECT_FALSE(save->isEnabled());

    {
      ModalAnswer err(Press(QMessageBox::Ok), w);
      open("missing.txt");
      ASSERT_TRUE(QTest::qWaitFor([&] { return err.answered(); }, 20000));
      EXPECT_EQ(err.title(), "Read");
      EXPECT_FALSE(err.text().empty());
    }
    EXPECT_FALSE(save->isEnabled());  // a failed read leaves nothing to save
    open("notes.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return save->isEnabled(); }, 20000));
    w->findChild<QPushButton*>("closeBtn")->click();
    done = true;
  });
  Click("filesBtn");
  EXPECT_TRUE(done);
  // The path and the size, never the contents.
  EXPECT_EQ(Activity(), (std::vector<std::string>{"file.write|notes.txt|wrote 14 bytes"}));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "one\ntwo\nthree\n");
}

// Where the cursor goes, the keys typed there, and the text that results.
TEST(FileText, BreaksKeepTheirCharacterThroughEdits) {
  const QString read = QString::fromUtf8("a\u00a0b\u2028c\u2029d\ne\ufdd0\u2029\ufdd1g");
  struct Case {
    const char* what;
    int block;  // the cursor starts at the beginning of this block, or at
    bool atEnd; // its end
    std::function<void(QPlainTextEdit*)> keys;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"unchanged", 0, false, [](QPlainTextEdit*) {}, "a\u00a0b\u2028c\u2029d\ne\ufdd0\u2029\ufdd1g"},
      {"Enter before a U+2029", 0, true, [](QPlainTextEdit* t) { QTest::keyClick(t, Qt::Key_Return); },
       "a\u00a0b\u2028c\n\u2029d\ne\ufdd0\u2029\ufdd1g"},
      {"typing then Enter on the empty line after one", 3, false,
       [](QPlainTextEdit* t) {
         QTest::keyClicks(t, "Y");
         QTest::keyClick(t, Qt::Key_Return);
       },
       "a\u00a0b\u2028c\u2029d\ne\ufdd0Y\n\u2029\ufdd1g"},
      {"Backspace deletes the break", 1, false, [](QPlainTextEdit* t) { QTest::keyClick(t, Qt::Key_Backspace); },
       "a\u00a0b\u2028cd\ne\ufdd0\u2029\ufdd1g"},
  };
  for (const auto& c : cases) {
    QPlainTextEdit box;
    app::setFileText(&box, read);
    EXPECT_FALSE(box.document()->isModified()) << c.what;
    EXPECT_FALSE(box.document()->isUndoAvailable()) << c.what;
    const QTextBlock b = box.document()->findBlockByNumber(c.block);
    ASSERT_TRUE(b.isValid()) << c.what;
    QTextCursor cur(b);
    if (c.atEnd) cur.movePosition(QTextCursor::EndOfBlock);
    box.setTextCursor(cur);
    c.keys(&box);
    EXPECT_EQ(app::fileText(box.document()).toStdString(), std::string(c.want)) << c.what;
  }
}

// Opens `path` in the files window and waits for its status line.
bool OpenInFiles(QWidget* w, const char* path) {
  auto* status = w->findChild<QLabel*>("filesStatus");
  const QString before = status->text();
  w->findChild<QLineEdit*>("pathEdit")->setText(path);
  w->findChild<QPushButton*>("openBtn")->click();
  return QTest::qWaitFor([&] { return status->text() != before && status->text().contains(" bytes"); }, 20000);
}

TEST_F(Windows, FilesSavedWithoutEditsKeepEveryByteButLineEnds) {
  // No-break space, line and paragraph separators, the two characters a text
  // document takes for frame marks, and CR LF endings.
  const std::string onDisk = "a\u00a0b\u2028c\u2029d\r\ne\ufdd0f\ufdd1g\r\n\u2029\u2029h\n";
  std::string expected = onDisk;
  for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.erase(at, 1);
  const fs::path file = fs::path(sandbox_->str()) / "odd.txt";
  std::ofstream(file, std::ios::binary) << onDisk;
  StartWithSim();

  ModalAnswer files([&](QWidget* w) {
    auto* status = w->findChild<QLabel*>("filesStatus");
    ASSERT_TRUE(OpenInFiles(w, "odd.txt")) << status->text().toStdString();
    ModalAnswer yes(Press(QMessageBox::Yes), w);
    w->findChild<QPushButton*>("saveBtn")->click();
    ASSERT_TRUE(yes.answered());
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("wrote "); }, 20000))
        << status->text().toStdString();
    w->findChild<QPushButton*>("closeBtn")->click();
  });
  Click("filesBtn");
  ASSERT_TRUE(files.answered());
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), expected);
}

TEST_F(Windows, FilesSaveOnlyWhatWasReadWhereItWasRead) {
  const fs::path notes = fs::path(sandbox_->str()) / "keep.txt";
  const fs::path other = fs::path(sandbox_->str()) / "other.txt";
  std::ofstream(notes, std::ios::binary) << "kept\n";
  fs::remove(other);
  StartWithSim();

  ModalAnswer files([&](QWidget* w) {
    auto* status = w->findChild<QLabel*>("filesStatus");
    auto* save = w->findChild<QPushButton*>("saveBtn");
    auto* text = w->findChild<QPlainTextEdit*>("fileText");
    EXPECT_FALSE(save->isEnabled());  // nothing read yet
    EXPECT_EQ(w->findChild<QLineEdit*>("pathEdit")->placeholderText().toStdString(),
              "Path, e.g. " + std::string(platform::ExampleFilePath()));
    ASSERT_TRUE(OpenInFiles(w, "keep.txt")) << status->text().toStdString();
    EXPECT_TRUE(save->isEnabled());

    // A path typed but not opened is not where Save writes.
    text->moveCursor(QTextCursor::End);
    text->insertPlainText("edited");
    w->findChild<QLineEdit*>("pathEdit")->setText("other.txt");
    {
      ModalAnswer yes(Press(QMessageBox::Yes), w);
      save->click();
      EXPECT_EQ(yes.text(), "Overwrite keep.txt on sim with the edited contents?");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("wrote "); }, 20000))
        << status->text().toStdString();

    // A failed read leaves the old text under a new path: nothing to save.
    {
      ModalAnswer err(Press(QMessageBox::Ok), w);
      w->findChild<QLineEdit*>("pathEdit")->setText("missing.txt");
      w->findChild<QPushButton*>("openBtn")->click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return err.answered(); }, 20000));
      EXPECT_EQ(err.title(), "Read");
    }
    EXPECT_FALSE(save->isEnabled());
    w->findChild<QPushButton*>("closeBtn")->click();
  });
  Click("filesBtn");
  ASSERT_TRUE(files.answered());
  std::ifstream in(notes, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept\nedited");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(Windows, FilesAskBeforeDroppingEditsAndCtrlSSaves) {
  const fs::path notes = fs::path(sandbox_->str()) / "draft.txt";
  std::ofstream(notes, std::ios::binary) << "draft\n";
  StartWithSim();

  bool closed = false;
  ModalAnswer files([&](QWidget* w) {
    // A failed check must not leave the window waiting for an answer.
    const auto guard = qScopeGuard([w] { qobject_cast<QDialog*>(w)->done(QDialog::Rejected); });
    auto* status = w->findChild<QLabel*>("filesStatus");
    auto* text = w->findChild<QPlainTextEdit*>("fileText");
    ASSERT_TRUE(OpenInFiles(w, "draft.txt")) << status->text().toStdString();
    text->setFocus();
    text->moveCursor(QTextCursor::End);
    QTest::keyClicks(text, "more");

    // Esc and the close box both ask while edits are unsaved; No keeps the
    // window and the edits.
    {
      ModalAnswer no(Press(QMessageBox::No), w);
      QTest::keyClick(text, Qt::Key_Escape);
      ASSERT_TRUE(no.answered());
      EXPECT_EQ(no.title(), "Unsaved changes");
      EXPECT_EQ(no.text(), "Close without saving your changes to draft.txt?");
    }
    EXPECT_TRUE(w->isVisible());
    {
      ModalAnswer no(Press(QMessageBox::No), w);
      w->close();
      ASSERT_TRUE(no.answered());
    }
    EXPECT_TRUE(w->isVisible());

    // Shortcuts reach the active window only.
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    {
      ModalAnswer yes(Press(QMessageBox::Yes), w);
      QTest::keySequence(text, QKeySequence::Save);
      ASSERT_TRUE(yes.answered());
      EXPECT_EQ(yes.title(), "Save file");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("wrote "); }, 20000))
        << status->text().toStdString();
    // Saved: Esc closes at once.
    QTest::keyClick(text, Qt::Key_Escape);
    closed = !w->isVisible();
  });
  Click("filesBtn");
  ASSERT_TRUE(files.answered());
  EXPECT_TRUE(closed);
  std::ifstream in(notes, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "draft\nmore");
}

TEST_F(Windows, ShellInputHasTheFocusWhenTheWindowOpens) {
  StartWithSim();
  ModalAnswer shell([&](QWidget* w) {
    const auto guard = qScopeGuard([w] { qobject_cast<QDialog*>(w)->done(QDialog::Rejected); });
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    auto* input = w->findChild<QLineEdit*>("shellInput");
    ASSERT_EQ(QApplication::focusWidget(), input);
    // What the operator types first lands in the input line.
    QTest::keyClicks(QApplication::focusWidget(), "uptime");
    EXPECT_EQ(input->text().toStdString(), "uptime");
  });
  Click("shellBtn");
  EXPECT_TRUE(shell.answered());
}

TEST_F(Windows, ServicesListRestartAndReadOnlyMachines) {
  auto st = Seed({Sim({"exec.run", "fs.read", "svc.list"})});
  // Connected first: a list request that fails at once would put its error
  // box over the window before the test sees the window.
  ASSERT_TRUE(Start().waitConnected(20s));
  Select("sim");
  auto rowsOf = [](QWidget* w) {
    return qobject_cast<app::svcModel*>(w->findChild<QTableView*>("servicesTable")->model());
  };
  {
    ModalAnswer ro([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle().toStdString(), "Services — sim  ·  read-only");
      for (const char* b : {"startBtn", "stopBtn", "restartBtn"}) {
        EXPECT_FALSE(w->findChild<QPushButton*>(b)->isEnabled()) << b;
        EXPECT_EQ(w->findChild<QPushButton*>(b)->toolTip().toStdString(),
                  "This machine does not let its services be started or stopped (svc.control is not granted).")
            << b;
      }
      w->findChild<QPushButton*>("closeBtn")->click();
    });
    Click("svcBtn");
    EXPECT_TRUE(ro.answered());
  }

  ASSERT_FALSE(st->AddPeer(Sim()));
  W<QLineEdit>("searchEdit")->setText("sim");  // the table reloads from the store
  Select("sim");
  ModalAnswer svc([&](QWidget* w) {
    EXPECT_EQ(w->windowTitle().toStdString(), "Services — sim");
    auto* model = rowsOf(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 6; }, 20000));
    auto* table = w->findChild<QTableView*>("servicesTable");
    // Nothing selected: the buttons send nothing.
    w->findChild<QPushButton*>("stopBtn")->click();
    int nginx = -1;
    for (int i = 0; i < model->rowCount(); ++i) {
      if (model->rows()[static_cast<std::size_t>(i)].name == "nginx") nginx = i;
    }
    ASSERT_GE(nginx, 0);
    EXPECT_EQ(model->rows()[static_cast<std::size_t>(nginx)].status, "stopped");
    table->setCurrentIndex(model->index(nginx, 0));
    w->findChild<QPushButton*>("restartBtn")->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (const auto& s : model->rows()) {
            if (s.name == "nginx") return s.status == "running";
          }
          return false;
        },
        20000));

    // The filter goes to the agent.
    w->findChild<QLineEdit*>("filterEdit")->setText("postgres");
    w->findChild<QPushButton*>("searchBtn")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 1; }, 20000));

    // The agent refuses to stop itself: the error box names the action.
    w->findChild<QLineEdit*>("filterEdit")->setText("tindrell-agent");
    w->findChild<QPushButton*>("searchBtn")->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model->rowCount() == 1 && model->rows()[0].name == "tindrell-agent"; }, 20000));
    table->setCurrentIndex(model->index(0, 0));
    {
      ModalAnswer err(Press(QMessageBox::Ok), w);
      w->findChild<QPushButton*>("stopBtn")->click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return err.answered(); }, 20000));
      EXPECT_EQ(err.title(), "Service stop");
    }
    w->findChild<QPushButton*>("closeBtn")->click();
  });
  Click("svcBtn");
  EXPECT_TRUE(svc.answered());
  const auto done = Activity();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], "service|restart nginx|ok");
  EXPECT_EQ(done[1].rfind("service|stop tindrell-agent|", 0), 0u) << done[1];
  EXPECT_NE(done[1], "service|stop tindrell-agent|ok");
}

TEST_F(Windows, ActivityWindowShowsNewestFirstAndTheSelectedMachineAlone) {
  // Something done elsewhere earlier: another machine, then the account.
  activity::Log log(dir_.str());
  ASSERT_FALSE(log.Append({"2026-01-02T03:04:05Z", "pair", std::string(64, 'e'), "elsewhere", "", "ok", 0}));
  ASSERT_FALSE(log.Append({"2026-01-02T03:04:06Z", "export", "", "", "/tmp/backup", "ok", 0}));
  auto& app = StartWithSim();
  RunCommand("echo one");
  ASSERT_TRUE(WaitOutput("[exit 0]")) << Output();

  auto* act = app.window()->findChild<QAction*>("activityAct");
  ASSERT_NE(act, nullptr);
  bool seen = false;
  ModalAnswer m([&](QWidget* w) {
    EXPECT_EQ(w->windowTitle().toStdString(), "Activity");
    auto* model = qobject_cast<app::activityModel*>(w->findChild<QTableView*>("activityTable")->model());
    auto* only = w->findChild<QCheckBox*>("activityOnlySelected");
    ASSERT_TRUE(model && only);
    EXPECT_TRUE(only->isChecked());  // sim is selected
    ASSERT_EQ(model->rows().size(), 1u);
    EXPECT_EQ(model->rows()[0].action, "run");
    EXPECT_EQ(model->rows()[0].machine, "sim");
    EXPECT_EQ(model->rows()[0].detail, "echo one");
    EXPECT_EQ(model->rows()[0].result, "exit 0");
    EXPECT_EQ(w->findChild<QLabel*>("activitySummary")->text().toStdString(), "1 entry for sim, newest first.");
    only->setChecked(false);
    // With the filter off both seeded entries appear, in the reverse of the order they were
    // written: run, export, then the pairing.
    ASSERT_EQ(model->rows().size(), 3u);
    EXPECT_EQ(model->rows()[0].action, "run");
    EXPECT_EQ(model->rows()[1].action, "export");
    EXPECT_EQ(model->rows()[2].machine, "elsewhere");
    w->findChild<QPushButton*>("closeBtn")->click();
    seen = true;
  });
  act->trigger();
  EXPECT_TRUE(seen);
}

TEST_F(Windows, UpdatesSwitchReachesTheAgentAndUpdateNowRunsItsCommand) {
  auto& a = StartWithSim();
  ModalAnswer upd([&](QWidget* w) {
    EXPECT_EQ(w->windowTitle().toStdString(), "Updates — sim");
    auto* chk = w->findChild<QCheckBox*>("autoUpdateChk");
    auto* status = w->findChild<QLabel*>("updatesStatus");
    ASSERT_TRUE(QTest::qWaitFor([&] { return chk->isEnabled(); }, 20000));
    // Read only once the box is enabled, so that it is the loaded setting that gets flipped and
    // compared.
    const bool before = chk->isChecked();
    chk->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Saved."; }, 20000)) << status->text().toStdString();
    EXPECT_EQ(chk->isChecked(), !before);
    auto [cctx, ccancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    // Asks the agent itself, past the window, so "Saved." is checked against what the agent now
    // holds.
    auto config = a.session()->AgentConfig(cctx, agent_->pubkey(), {});
    ccancel();
    ASSERT_TRUE(config.ok()) << config.error().Text();
    const auto* flag = config->if_contains("update.auto");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->is_bool() && flag->as_bool(), !before);

    w->findChild<QPushButton*>("updateNowBtn")->click();
    // Checked without a wait: the click itself sets this text, before any answer can come.
    EXPECT_EQ(status->text().toStdString(), "Updating…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Updated to 9.9.9"; }, 30000))
        << status->text().toStdString();
    EXPECT_TRUE(w->findChild<QPushButton*>("updateNowBtn")->isEnabled());
    w->findChild<QPushButton*>("closeBtn")->click();
  });
  Click("updBtn");
  EXPECT_TRUE(upd.answered());
  // "checking update" shows that the tool was called with "update". Its last line stands twice,
  // once as output and once as the result that also fills the status label.
  ASSERT_TRUE(WaitOutput("[update] sim\nchecking update\nUpdated to 9.9.9\nUpdated to 9.9.9\n")) << Output();
}

// The store is empty, so nothing can be selected, and no connection is awaited since the message
// needs none.
TEST_F(Windows, ActionsWithoutASelectedMachineSaySo) {
  Seed({});
  Start();
  for (const auto& [button, title] : std::vector<std::pair<const char*, std::string>>{
           {"filesBtn", "Files"}, {"svcBtn", "Services"}, {"updBtn", "Updates"}}) {
    ModalAnswer box(Press(QMessageBox::Ok));
    Click(button);
    EXPECT_EQ(box.title(), title);
    EXPECT_EQ(box.text(), "Pick a machine first.");
  }
}

TEST_F(Windows, HostileOutputShowsNoEscapesAndTheConsoleStaysBounded) {
  StartWithSim();
  // Clipboard write (OSC 52), screen clear, title change, C1 CSI and OSC.
  RunCommand(R"(printf 'a\033]52;c;ZXZpbA==\007b\033[2J\033[H\033]0;pwned\007c\302\2336n\302\235x\007d\n')");
  ASSERT_TRUE(WaitOutput("[exit 0]")) << Output();
  // What came back, after the echoed command line. A C1 control goes alone:
  // the "6n" after it is plain text, and the bell passes as the filter does.
  const std::string all = Output();
  // The echoed command line holds the sequences as plain typed text, "pwned" included, because the
  // raw string leaves the backslashes for the shell's printf. The checks must therefore start on
  // the line after it.
  const std::string shown = all.substr(all.find("\n", all.find("$ printf")) + 1);
  EXPECT_EQ(shown.rfind("abc6nx\ad\n", 0), 0u) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9d"), std::string::npos);
  EXPECT_EQ(shown.find("pwned"), std::string::npos);

  // More output than the box keeps: it ends bounded, the tail intact. (The
  // relay path carries about 0.1 MB/s here; the 50 MB flood is measured in
  // bench/app/console_bench.cpp, in-process.) Last in the suite: the agent
  // is still busy re-sending chunks for a while afterwards.
  const auto t0 = std::chrono::steady_clock::now();
  // fold breaks after 99 characters, so 1,200,000 x's gain about 12,000 line feeds and come to
  // some 1.21 million characters, above the limit checked below.
  RunCommand("head -c 1200000 /dev/zero | tr '\\0' x | fold -w 99; echo tail-marker");
  // Waits for the marker together with the exit line: "[exit 0]" is already there from the printf,
  // and the echoed command contains "tail-marker" but no exit line after it.
  ASSERT_TRUE(WaitOutput("tail-marker\n  [exit 0]", 170000)) << Output().substr(Output().size() - 300);
  std::printf("1.2 MB through the relay into the console: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  const QString box = W<QPlainTextEdit>("output")->toPlainText();
  EXPECT_LE(box.size(), 1'048'576);
  // The lower bound makes sure that trimming drops the excess and not most of the text.
  EXPECT_GE(box.size(), 800'000);
}

}  // namespace
