// The desktop application driven in-process on Qt's offscreen platform,
// against the Node relay and the agent simulator. Modal boxes are answered
// by the test as soon as they open (ModalAnswer), never by sleeping.
#include <QSplitter>

#include "fixture.hpp"
#include "platform/ostexts.hpp"

using namespace guitest;

namespace {

TEST_F(AppGui, WelcomeDialogQuitEndsWithoutAKeyAndCreateContinues) {
  {
    app::App a(dir_.str(), nullptr);
    std::string welcome;
    ModalAnswer quit([&](QWidget* w) {
      for (auto* l : w->findChildren<QLabel*>()) {
        if (l->text().startsWith("Your account")) welcome = l->text().toStdString();
      }
      ButtonNamed(w, "Quit")->click();
    });
    auto r = a.start();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, app::StartResult::Quit);
    EXPECT_EQ(quit.title(), "Welcome to Tindrell");
    EXPECT_EQ(welcome.rfind("Your account is one key, kept on " + std::string(platform::ThisComputer()) +
                                ". No sign-up, no password.", 0),
              0u)
        << welcome;
    EXPECT_FALSE(fs::exists(fs::path(dir_.str()) / "identity.json"));
  }
  {
    // The close box counts as quit as well.
    app::App a(dir_.str(), nullptr);
    ModalAnswer close([](QWidget* w) { w->close(); });
    auto r = a.start();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, app::StartResult::Quit);
    EXPECT_FALSE(fs::exists(fs::path(dir_.str()) / "identity.json"));
  }
  app_ = std::make_unique<app::App>(dir_.str(), nullptr);
  ModalAnswer create([](QWidget* w) { ButtonNamed(w, "Create New Account")->click(); });
  auto r = app_->start();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, app::StartResult::Ready);
  EXPECT_TRUE(fs::exists(fs::path(dir_.str()) / "identity.json"));
  EXPECT_EQ(app_->window()->windowTitle().toStdString(), "Tindrell — 0 machines");
  EXPECT_EQ(LabelText("acctLbl").rfind("Account ID: ", 0), 0u);
  EXPECT_NE(LabelText("acctLbl"), "Account ID: …");
}

// A damaged key file must end the start with an error even when the choice is to create an
// account, so that damage is not taken for a first start.
TEST_F(AppGui, DamagedIdentityWithNewAccountChoiceFailsToStart) {
  std::ofstream(fs::path(dir_.str()) / "identity.json") << "{ not json";
  app::App a(dir_.str(), nullptr);
  // Supplies the choice directly, so no box opens and no ModalAnswer is needed.
  a.askWelcomeHook = [] { return app::welcomeChoice::create; };
  auto r = a.start();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(AppGui, TableTitleSearchAndFocusPing) {
  // No agent runs under this key, so its pings go unanswered and the machine ends up unreachable.
  const std::string silent = RandomKey();
  // Seeded out of date order, and with unsorted tags, so that the order seen in the table is the
  // application's own work.
  Seed({Machine(agent_->pubkey(), "sim", "2026-01-02T00:00:00Z", {"prod", "web", "eu"}),
        Machine(silent, "ghost", "2026-01-01T00:00:00Z", {"lab"}, "windows"),
        Machine(RandomKey(), "mac", "2026-01-03T00:00:00Z", {}, "darwin")});
  auto& a = Start();
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 3 machines");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ghost", "sim", "mac"}));  // oldest pairing first
  // The tags appear sorted and only two are spelled out: eu and prod, with web counted in [+1].
  EXPECT_EQ(Peers()->data(Peers()->index(1, 0)).toString().toStdString(), "sim  [eu]  [prod]  [+1]");

  // Selecting pings at once; before the relays answer that ping can only fail.
  ASSERT_TRUE(a.waitConnected(20s));
  Select("sim");
  EXPECT_EQ(a.currentFocusPK(), agent_->pubkey());
  EXPECT_EQ(LabelText("detailLbl").rfind("sim  ·  ", 0), 0u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return StatusOf(agent_->pubkey()).rfind("connected · ", 0) == 0; }, 20000))
      << StatusOf(agent_->pubkey());

  // Filtering keeps the selected machine selected; the title counts them all.
  W<QLineEdit>("searchEdit")->setText("tag:prod");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sim"}));
  // The selected machine moved from row 1 to row 0, so the selection follows the machine and not
  // the row number.
  EXPECT_EQ(Table()->currentIndex().row(), 0);
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 3 machines");
  // The search word "pc" finds the machine stored as "windows".
  W<QLineEdit>("searchEdit")->setText("os:pc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ghost"}));
  W<QLineEdit>("searchEdit")->setText("nothing-matches");
  EXPECT_TRUE(Names().empty());
  W<QLineEdit>("searchEdit")->clear();
  EXPECT_EQ(Names().size(), 3u);

  Select("ghost");
  EXPECT_EQ(a.currentFocusPK(), silent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return StatusOf(silent) == "unreachable"; }, 20000)) << StatusOf(silent);
}

TEST_F(AppGui, RenameTagsAndRemoveThroughTheirDialogs) {
  const std::string pk = RandomKey();
  // The seeded store is kept so that edits can be checked there as well; a change that reached
  // only the table would fail.
  auto st = Seed({Machine(pk, "box", "2026-01-01T00:00:00Z", {"old"})});
  auto& a = Start();
  Select("box");

  {
    // The spaces around the name must be gone from both the table and the store.
    ModalAnswer m(Type("  build server  "));
    Click("renameBtn");
    EXPECT_EQ(m.title(), "Rename machine");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"build server"}));
  EXPECT_EQ((*st->Peers())[0].name, "build server");
  {
    // A name of spaces alone is empty once trimmed, so it is refused and the old name stays.
    ModalAnswer m(Type("   "));
    Click("renameBtn");
  }
  EXPECT_EQ(StatusLine(), "A machine needs a name, so this one is still called build server.");
  EXPECT_EQ((*st->Peers())[0].name, "build server");
  {
    ModalAnswer m(Type("ignored", "Cancel"));
    Click("renameBtn");
  }
  EXPECT_EQ((*st->Peers())[0].name, "build server");

  Select("build server");
  {
    // The empty piece between the two commas is dropped and the rest is sorted.
    ModalAnswer m(Type("zeta, alpha,, beta"));
    Click("tagsBtn");
    EXPECT_EQ(m.title(), "Tags");
  }
  EXPECT_EQ(StatusLine(), "Tags saved: alpha, beta, zeta");
  EXPECT_EQ((*st->Peers())[0].tags, (std::vector<std::string>{"alpha", "beta", "zeta"}));
  Select("build server");
  std::string many;
  // Makes t0 to t19, four more than the limit of 16; the comma at the end adds only an empty
  // piece.
  for (int i = 0; i < 20; ++i) many += "t" + std::to_string(i) + ",";
  {
    ModalAnswer m(Type(many));
    Click("tagsBtn");
  }
  EXPECT_EQ(StatusLine(), "Only the first 16 tags were kept.");
  EXPECT_EQ((*st->Peers())[0].tags.size(), 16u);
  Select("build server");
  {
    // Empty text is a valid answer here, unlike for the name: it removes all tags.
    ModalAnswer m(Type(""));
    Click("tagsBtn");
  }
  EXPECT_EQ(StatusLine(), "Tags cleared.");

  Select("build server");
  {
    // Answering No must leave the machine in the store, which the count after this block checks.
    ModalAnswer m(Press(QMessageBox::No));
    Click("removeBtn");
    EXPECT_EQ(m.title(), "Remove machine");
    EXPECT_EQ(m.text(), "Remove \"build server\"? It disappears from this list. You can add it again with a new code.");
  }
  EXPECT_EQ(st->Peers()->size(), 1u);
  {
    ModalAnswer m(Press(QMessageBox::Yes));
    Click("removeBtn");
  }
  EXPECT_TRUE(st->Peers()->empty());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 0 machines");

  // The rename and the removal are in the activity log; what was refused or
  // cancelled is not.
  EXPECT_EQ(Activity(), (std::vector<std::string>{"rename|to build server|ok", "remove||ok"}));

  // Nothing selected: the edits say so instead of guessing a machine.
  Click("renameBtn");
  EXPECT_EQ(StatusLine(), "Pick a machine in the list first, then press Rename.");
}

// The session and the info window write last_seen and availability into the
// store while the table still holds the record it read: an edit changes its
// own field on the stored record and keeps what was learned meanwhile.
TEST_F(AppGui, RenameAndTagsKeepWhatTheStoreLearnedMeanwhile) {
  const std::string pk = RandomKey();
  auto seeded = Machine(pk, "box", "2026-01-01T00:00:00Z");
  seeded.last_seen = "2026-01-01T00:00:00Z";
  seeded.availability = "always";
  auto st = Seed({seeded});
  Start();
  auto learn = [&](const std::string& seen) {
    EXPECT_FALSE(st->UpdatePeers([&](std::vector<state::PeerRecord>& list) {
      list[0].last_seen = seen;
      list[0].availability = "signed-in";
      list[0].capabilities = {"exec.run"};
      return true;
    }));
  };

  learn("2026-02-02T02:02:02Z");
  Select("box");
  {
    ModalAnswer m(Type("renamed"));
    Click("renameBtn");
    ASSERT_TRUE(m.answered());
  }
  auto after = (*st->Peers())[0];
  EXPECT_EQ(after.name, "renamed");
  EXPECT_EQ(after.last_seen, "2026-02-02T02:02:02Z");
  EXPECT_EQ(after.availability, "signed-in");
  EXPECT_EQ(after.capabilities, (std::vector<std::string>{"exec.run"}));

  learn("2026-03-03T03:03:03Z");
  Select("renamed");
  {
    ModalAnswer m(Type("web"));
    Click("tagsBtn");
    ASSERT_TRUE(m.answered());
  }
  after = (*st->Peers())[0];
  EXPECT_EQ(after.tags, (std::vector<std::string>{"web"}));
  EXPECT_EQ(after.name, "renamed");
  EXPECT_EQ(after.last_seen, "2026-03-03T03:03:03Z");
  EXPECT_EQ(after.availability, "signed-in");

  // A machine removed meanwhile (by another window of this account) is not
  // written back by an edit.
  EXPECT_FALSE(st->UpdatePeers([](std::vector<state::PeerRecord>& list) {
    list.clear();
    return true;
  }));
  Select("renamed");
  {
    // The error box follows the prompt at once (and may take its address).
    std::string errorTitle;
    QTimer ok;
    ok.setInterval(5);
    QObject::connect(&ok, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      ok.stop();
      errorTitle = box->windowTitle().toStdString();
      box->button(QMessageBox::Ok)->click();
    });
    ok.start();
    ModalAnswer m(Type("again"));
    Click("renameBtn");
    ASSERT_TRUE(m.answered());
    EXPECT_EQ(errorTitle, "Rename machine");
  }
  EXPECT_TRUE(st->Peers()->empty());
}

// The action buttons are reachable by keyboard: Tab leaves the table, and
// the arrows, not Tab, change the selected machine.
TEST_F(AppGui, TabLeavesTheMachineTableAndArrowsMoveTheSelection) {
  Seed({Machine(RandomKey(), "one", "2026-01-01T00:00:00Z"), Machine(RandomKey(), "two", "2026-01-02T00:00:00Z")});
  Start();
  QWidget* win = app_->window();
  QApplication::setActiveWindow(win);
  ASSERT_TRUE(QTest::qWaitForWindowActive(win));
  Select("one");
  Table()->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), Table());

  QTest::keyClick(Table(), Qt::Key_Down);
  EXPECT_EQ(Table()->currentIndex().row(), 1);
  EXPECT_EQ(LabelText("detailLbl").rfind("two", 0), 0u) << LabelText("detailLbl");
  QTest::keyClick(Table(), Qt::Key_Up);
  EXPECT_EQ(Table()->currentIndex().row(), 0);

  for (int i = 0; i < 2; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), Table());
  EXPECT_EQ(Table()->currentIndex().row(), 0);
  EXPECT_EQ(LabelText("detailLbl").rfind("one", 0), 0u) << LabelText("detailLbl");
}

TEST_F(AppGui, MainWindowRemembersItsSizePositionAndSplitter) {
  Seed({});
  Start();
  QWidget* win = app_->window();
  EXPECT_EQ(win->size(), QSize(1000, 640));  // nothing remembered yet
  const QList<int> first = win->findChild<QSplitter*>()->sizes();
  win->setGeometry(60, 70, 1111, 700);
  win->findChild<QSplitter*>()->setSizes({320, 780});
  const QRect geometry = win->geometry();
  const QList<int> sizes = win->findChild<QSplitter*>()->sizes();
  EXPECT_NE(sizes, first);
  app_->shutdown();
  app_.reset();

  Start();
  win = app_->window();
  EXPECT_EQ(win->geometry(), geometry);
  EXPECT_EQ(win->findChild<QSplitter*>()->sizes(), sizes);
}

// A button the selected machine does not allow says why; one it allows
// says nothing.
TEST_F(AppGui, DisabledActionsSayWhyInTheirTooltip) {
  auto web = Machine(RandomKey(), "web", "2026-01-01T00:00:00Z");
  web.capabilities = {"exec.run", "proxy"};
  auto vault = Machine(RandomKey(), "vault", "2026-01-02T00:00:00Z");
  vault.capabilities = {"svc.list"};
  Seed({web, vault});
  Start();
  auto tip = [&](const char* button) {
    auto* b = W<QPushButton>(button);
    return std::make_pair(b->isEnabled(), b->toolTip().toStdString());
  };
  Select("web");
  EXPECT_EQ(tip("socksBtn"), std::make_pair(true, std::string()));
  EXPECT_EQ(tip("wispBtn"),
            std::make_pair(false, std::string("This machine does not offer the browser exit (it needs both proxy and "
                                              "wisp granted).")));
  EXPECT_EQ(tip("filesBtn"),
            std::make_pair(false, std::string("This machine does not let its files be read (fs.read is not granted).")));
  EXPECT_EQ(tip("runBtn"), std::make_pair(true, std::string()));

  Select("vault");
  const std::string noCommands = "This machine does not allow commands to be run (no exec. capability is granted).";
  EXPECT_EQ(tip("runBtn"), std::make_pair(false, noCommands));
  EXPECT_EQ(tip("shellBtn"), std::make_pair(false, noCommands));
  EXPECT_EQ(tip("svcBtn"), std::make_pair(true, std::string()));
  EXPECT_EQ(tip("wispBtn").second.empty(), false);
  Select("web");
  EXPECT_EQ(tip("shellBtn"), std::make_pair(true, std::string()));
}

// Waits until the wall clock's second has moved past `t`, so that the next
// replaceable event is newer than the last one, as relays require.
void NextSecond(std::time_t t) {
  // Qt events are handled during the wait, so the window keeps working. The second changes within
  // one second; three is only the limit for failure.
  EXPECT_TRUE(QTest::qWaitFor([t] { return std::time(nullptr) > t; }, 3000));
}

TEST_F(AppGui, SyncCheckBoxStoresAndRemovesTheListOnTheRelay) {
  Seed({Machine(RandomKey(), "one", "2026-01-01T00:00:00Z"), Machine(RandomKey(), "two", "2026-01-02T00:00:00Z")});
  auto& a = Start();
  ASSERT_TRUE(a.waitConnected(20s));
  ASSERT_TRUE(WaitStatusLine("Your machine list is stored")) << StatusLine();
  auto fetch = [&] { return client::FetchMachineListWithin(*a.session(), base::Context::Background(), 2s); };
  auto got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Peers.size(), 2u);
  EXPECT_TRUE(W<QCheckBox>("syncChk")->isChecked());

  NextSecond(std::time(nullptr));
  W<QCheckBox>("syncChk")->click();
  ASSERT_TRUE(WaitStatusLine("Your stored machine list has been removed.")) << StatusLine();
  EXPECT_EQ(state::loadClientSettings(dir_.str())["machineListSync"], "false");
  got = fetch();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Peers.empty());

  NextSecond(std::time(nullptr));
  W<QCheckBox>("syncChk")->click();
  ASSERT_TRUE(WaitStatusLine("Your machine list is stored")) << StatusLine();
  EXPECT_EQ(state::loadClientSettings(dir_.str())["machineListSync"], "true");
  got = fetch();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Peers.size(), 2u);
}

TEST_F(AppGui, DebugLoggingSwitchCopyAccountIDAndDisplayName) {
  Seed({});
  auto& a = Start();
  const fs::path marker = fs::path(dir_.str()) / "debug_logging";
  EXPECT_FALSE(W<QAction>("debugAct")->isChecked());
  {
    ModalAnswer m(Press(QMessageBox::Ok));
    W<QAction>("debugAct")->trigger();
    EXPECT_EQ(m.title(), "Debug logging");
    EXPECT_EQ(m.text().rfind("Detailed logging is on from the next time you start Tindrell.", 0), 0u) << m.text();
    EXPECT_NE(m.text().find((fs::path(dir_.str()) / "tindrell-client.log").string()), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(W<QAction>("debugAct")->isChecked());
  {
    ModalAnswer m(Press(QMessageBox::Ok));
    W<QAction>("debugAct")->trigger();
    EXPECT_EQ(m.text().rfind("Detailed logging is off from the next time you start Tindrell.", 0), 0u) << m.text();
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(W<QAction>("debugAct")->isChecked());

  Click("copyIdBtn");
  EXPECT_EQ(StatusLine(), "Account ID copied to the clipboard.");
  const std::string shown = LabelText("acctLbl");
  ASSERT_EQ(shown.rfind("Account ID: ", 0), 0u);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), shown.substr(12));
  EXPECT_EQ(shown.size(), 12u + 24u);  // five groups of four and their dashes

  ASSERT_TRUE(a.waitConnected(20s));
  const fs::path nameFile = fs::path(dir_.str()) / "client_name";
  W<QLineEdit>("friendlyEdit")->setText("  Ann  ");
  Click("saveNameBtn");
  EXPECT_EQ(StatusLine(), "Publishing your name…");
  ASSERT_TRUE(WaitStatusLine("Your name is now Ann.")) << StatusLine();
  {
    // Closed before the file is removed below, which Windows refuses while it is open.
    std::ifstream in(nameFile);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, "Ann");
  }
  // The same name again writes and publishes nothing.
  fs::remove(nameFile);
  W<QLineEdit>("friendlyEdit")->setText("Ann");
  Click("saveNameBtn");
  EXPECT_FALSE(fs::exists(nameFile));
  EXPECT_EQ(StatusLine(), "Your name is now Ann.");
}

TEST_F(AppGui, UnreachableRelaysShowCouldNotConnectAndKeepTheTable) {
  // A port nothing listens on.
  setenv("TINDRELL_RELAYS", "ws://127.0.0.1:9", 1);
  Seed({Machine(RandomKey(), "kept", "2026-01-01T00:00:00Z")});
  app_ = std::make_unique<app::App>(dir_.str(), nullptr);
  // Shortened before start() so that the failed attempt ends well within the 15 seconds allowed
  // below.
  app_->timings.connectWait = 1s;
  ASSERT_TRUE(app_->start().ok());
  // start() succeeds without waiting for the relays, so their failure can only show up later.
  EXPECT_EQ(StatusLine(), "Starting…");
  // True although nothing connected: it reports that the attempt is over, and the status line
  // tells how it went.
  ASSERT_TRUE(app_->waitConnected(15s));
  EXPECT_EQ(StatusLine().rfind("Could not connect: ", 0), 0u) << StatusLine();
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qapp(argc, argv);
  // Each test points the Qt settings at a directory of its own; nothing
  // here reaches the user's.
  const TempDir qtSettings;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(qtSettings.str()));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
