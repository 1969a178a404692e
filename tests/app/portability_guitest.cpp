// Moving an account through the desktop app: the first-run import, the
// main window's Export… and Import…, with the dialogs answered as they open.
#include <QPlainTextEdit>

#include "app/portability/commands.hpp"
#include "state/backup.hpp"
#include "fixture.hpp"
#include "support/oddfiles.hpp"
#include "nostr/identity.hpp"
#include "platform/ostexts.hpp"

using namespace guitest;

namespace {

// Answers modal windows in the order they open, one step each. A window
// that stays open while the next step waits is not answered twice.
class ModalSequence {
 public:
  // The 5 ms poll runs from whatever event loop is turning, a dialog's own loop included. That is
  // how a step can answer a window while the code that opened it is still blocked, and why the
  // sequence has to be built before the action that opens the first window.
  explicit ModalSequence(std::vector<std::function<void(QWidget*)>> steps) : steps_(std::move(steps)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      // A tick does nothing when no modal window is up, when the active one was already answered,
      // or when the steps have run out. Modal windows beyond the last step are therefore left open
      // for something else to answer.
      if (!w || w == last_.data() || next_ >= steps_.size()) return;
      last_ = w;
      titles_.push_back(w->windowTitle().toStdString());
      auto* box = qobject_cast<QMessageBox*>(w);
      // Windows that are not message boxes add an empty text, so titles()[i] and texts()[i]
      // describe the same window.
      texts_.push_back(box ? box->text().toStdString() : "");
      // The index moves on before the step's body runs, so done() means that the last step has
      // started, not that it has returned.
      steps_[next_++](w);
    });
    timer_.start();
  }
  bool done() const { return next_ == steps_.size(); }
  // Keeps the event loop turning while it waits, which the timer needs to fire, and gives false if
  // steps are left after `ms`.
  bool waitDone(int ms = 30000) const { return QTest::qWaitFor([this] { return done(); }, ms); }
  const std::vector<std::string>& titles() const { return titles_; }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::function<void(QWidget*)>> steps_;
  std::size_t next_ = 0;
  // A QPointer turns null when its window is destroyed, so a later window that happens to get the
  // same address still counts as new.
  QPointer<QWidget> last_;
  QTimer timer_;
  std::vector<std::string> titles_, texts_;
};

// Binary mode keeps line ends as they are on disk, so tests can compare exact bytes. A file that
// can't be opened reads as "".
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Fills the import dialog and presses "Import"; `kind` is the label the text
// must show first.
std::function<void(QWidget*)> FillImport(std::string text, std::string pass, std::string kind) {
  // Captures by value, because the step runs from a timer after FillImport has returned and its
  // parameters are gone.
  return [=](QWidget* w) {
    EXPECT_EQ(w->objectName().toStdString(), "importDialog");
    auto* box = w->findChild<QPlainTextEdit*>("importText");
    auto* passEdit = w->findChild<QLineEdit*>("importPassphrase");
    auto* ok = w->findChild<QPushButton*>("importOk");
    ASSERT_TRUE(box && passEdit && ok);
    // The state before any text is set: nothing to import and no passphrase asked for. Checking it
    // first shows that the changes below come from the text.
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(passEdit->isHidden());
    box->setPlainText(QString::fromStdString(text));
    EXPECT_EQ(w->findChild<QLabel*>("importKind")->text().toStdString(), kind);
    EXPECT_TRUE(ok->isEnabled());
    // An empty `pass` also says that this text needs no passphrase, so the field must stay hidden,
    // as for a bare account key. With a backup it must appear.
    EXPECT_EQ(passEdit->isHidden(), pass.empty());
    passEdit->setText(QString::fromStdString(pass));
    ok->click();
  };
}

state::Settings SettingsOf(const std::string& dir) { return state::loadClientSettings(dir); }

class PortabilityGui : public AppGui {
 protected:
  // The hook outlives a single test and its lambdas capture that test's locals by reference. It is
  // cleared first so that nothing in the base teardown can call into them.
  void TearDown() override {
    app::backupFileHook = nullptr;
    AppGui::TearDown();
  }

  // A backup of a new account with these machines and settings.
  std::string Backup(const std::vector<state::PeerRecord>& machines, const state::Settings& settings,
                     const std::string& pass, std::string* pubkey = nullptr) {
    // Each backup gets an account of its own, different from the one in dir_. `pubkey` hands back
    // the key that a successful import should leave behind.
    auto id = nostr::NewIdentity();
    EXPECT_TRUE(id);
    if (pubkey) *pubkey = id->PublicKey();
    std::vector<state::PeerRecord> list;
    // Works on copies to complete the records: both versions become 1, and a machine paired at
    // 2026-01-01T00:00:00Z is also last seen then.
    for (auto r : machines) {
      r.schema = 1;
      r.proto_version = 1;
      r.last_seen = r.paired_at;
      list.push_back(r);
    }
    auto doc = state::ExportBundleWithSettings(*id, &list, {"wss://relay.example.com"}, settings, pass);
    EXPECT_TRUE(doc);
    return *doc;
  }

  // Opens the store afresh on each call, so it tells what is on disk and not what the window
  // believes. Without an account it gives "(none)", which equals no real key.
  std::string PubkeyIn(const std::string& dir) {
    auto st = state::OpenStore(dir);
    EXPECT_TRUE(st);
    auto id = (*st)->Identity();
    return id ? id->PublicKey() : "(none)";
  }
};

TEST_F(PortabilityGui, FirstRunImportOfABackupBringsItsMachinesButNotItsSettings) {
  std::string pk;
  const std::string doc = Backup({Machine(RandomKey(), "alpha", "2026-01-01T00:00:00Z"),
                                  Machine(RandomKey(), "beta", "2026-01-02T00:00:00Z")},
                                 {{"machineListSync", "false"}, {"clientName", "Lab PC"}}, "pass phrase", &pk);
  // The backup lies next to the account folder, not in it: a folder "x" gives the sibling
  // "x.backup". The folder itself gets no extra file before the first run.
  const fs::path file = fs::path(dir_.str()).parent_path() / (fs::path(dir_.str()).filename().string() + ".backup");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the app reads it.
  std::ofstream(file) << doc;
  // Takes the place of the file chooser; `save` false means that a file is being opened.
  app::backupFileHook = [&](bool save, const QString&) {
    EXPECT_FALSE(save);
    return QString::fromStdString(file.string());
  };
  ModalSequence seq({[](QWidget* w) {
    // The file's contents arrive through "Open File…".
    w->findChild<QPushButton*>("importOpenFile")->click();
    EXPECT_EQ(w->findChild<QLabel*>("importKind")->text().toStdString(), "Backup — account, machines and settings");
    EXPECT_FALSE(w->findChild<QLineEdit*>("importPassphrase")->isHidden());
    w->findChild<QLineEdit*>("importPassphrase")->setText("pass phrase");
    w->findChild<QPushButton*>("importOk")->click();
  }});
  // The import dialog comes up while Start() runs, so `seq` is already polling, and done() can be
  // checked below without waiting.
  Start(app::welcomeChoice::importAccount);
  fs::remove(file);
  EXPECT_TRUE(seq.done());
  EXPECT_EQ(seq.titles(), (std::vector<std::string>{"Import Account"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(PubkeyIn(dir_.str()), pk);
  // Had the backup's settings been applied, "Lab PC" would have left a client_name file and
  // machineListSync "false" would have cleared the checkbox.
  EXPECT_FALSE(fs::exists(fs::path(dir_.str()) / "settings.json"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.str()) / "client_name"));
  EXPECT_TRUE(W<QCheckBox>("syncChk")->isChecked());
}

TEST_F(PortabilityGui, FirstRunImportWithAWrongPassphraseEndsWithoutAnAccount) {
  const std::string doc = Backup({Machine(RandomKey(), "alpha", "2026-01-01T00:00:00Z")}, {}, "right");
  ModalSequence seq({FillImport(doc, "wrong", "Backup — account, machines and settings"),
                     Press(QMessageBox::Ok)});
  app::App a(dir_.str(), nullptr);
  a.askWelcomeHook = [] { return app::welcomeChoice::importAccount; };
  auto r = a.start();
  // A failed import is not a startup error: start() succeeds and its value says to quit.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, app::StartResult::Quit);
  ASSERT_TRUE(seq.done());
  EXPECT_EQ(seq.titles()[1], "Import Account");
  EXPECT_EQ(seq.texts()[1], "client: wrong passphrase or corrupt backup");
  // The refused backup must not leave a half-made account, so the folder has to be empty.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(PortabilityGui, ImportOverAnAccountWithMachinesAsksThenReplacesIt) {
  auto store = Seed({Machine(RandomKey(), "old-one", "2026-01-01T00:00:00Z"),
                     Machine(RandomKey(), "old-two", "2026-01-02T00:00:00Z")});
  // The backup below has no turnProvider. If "custom" is still there after the import, the
  // settings were merged and not replaced.
  ASSERT_FALSE(state::saveClientSettings(dir_.str(), {{"turnProvider", "custom"}}));
  auto& a = Start();
  (void)a;
  const std::string oldPk = PubkeyIn(dir_.str());
  std::string newPk;
  const std::string doc = Backup({Machine(RandomKey(), "new-one", "2026-01-03T00:00:00Z")},
                                 {{"machineListSync", "false"}, {"clientName", "Lab PC"}}, "s3cret", &newPk);
  // Compares key, shown machines and settings with the seeded ones. It runs after each attempt
  // that must change nothing.
  const auto unchanged = [&] {
    EXPECT_EQ(PubkeyIn(dir_.str()), oldPk);
    EXPECT_EQ(Names(), (std::vector<std::string>{"old-one", "old-two"}));
    EXPECT_EQ(SettingsOf(dir_.str()), (state::Settings{{"turnProvider", "custom"}}));
  };

  {  // A wrong passphrase: the error, and nothing changed.
    // "S3cret" differs from "s3cret" only in case, so the passphrase has to match exactly. The
    // error is the second window here, where the right passphrase brings the question: a bad
    // backup is refused before the user is asked.
    ModalSequence seq({FillImport(doc, "S3cret", "Backup — account, machines and settings"),
                       Press(QMessageBox::Ok)});
    Click("importBtn");
    ASSERT_TRUE(seq.waitDone());
    EXPECT_EQ(seq.titles()[1], "Import");
    EXPECT_EQ(seq.texts()[1], "client: wrong passphrase or corrupt backup");
    EXPECT_EQ(StatusLine(), "Import failed.");
    unchanged();
  }
  {  // The question, answered No.
    ModalSequence seq({FillImport(doc, "s3cret", "Backup — account, machines and settings"),
                       Press(QMessageBox::No)});
    Click("importBtn");
    ASSERT_TRUE(seq.waitDone());
    EXPECT_EQ(seq.titles()[1], "Replace this account?");
    EXPECT_EQ(seq.texts()[1],
              "This replaces the account on " + std::string(platform::ThisComputer()) +
                  ", and its 2 paired machines, with the ones in the backup.\n\n"
              "The account you are using now stops working here. If you have no backup of it, it is gone for good."
              "\n\nContinue?");
    ASSERT_TRUE(WaitStatusLine("Import cancelled."));
    unchanged();
  }
  // Yes: replaced, and the window follows.
  ModalSequence seq({FillImport(doc, "s3cret", "Backup — account, machines and settings"),
                     Press(QMessageBox::Yes), Press(QMessageBox::Ok)});
  // Three windows this time: the import dialog, the question answered Yes, and the closing notice.
  Click("importBtn");
  ASSERT_TRUE(seq.waitDone());
  EXPECT_EQ(seq.titles()[2], "Imported");
  EXPECT_EQ(seq.texts()[2], "The account from the backup is now in use, with 1 machine(s).\n\n"
                            "Restart Tindrell to connect with it.");
  EXPECT_EQ(StatusLine(), "Account replaced. Restart Tindrell to connect with it.");
  EXPECT_EQ(PubkeyIn(dir_.str()), newPk);
  EXPECT_EQ(Names(), (std::vector<std::string>{"new-one"}));
  // turnProvider is gone, so the backup's settings took the place of the old ones as a whole.
  EXPECT_EQ(SettingsOf(dir_.str()), (state::Settings{{"clientName", "Lab PC"}, {"machineListSync", "false"}}));
  // The name is kept in a file of its own as well as in the settings, and both must agree. The two
  // widget checks below show that the open window follows without a restart.
  EXPECT_EQ(Slurp(dir_.path() / "client_name"), "Lab PC");
  EXPECT_FALSE(W<QCheckBox>("syncChk")->isChecked());
  EXPECT_EQ(W<QLineEdit>("friendlyEdit")->text().toStdString(), "Lab PC");
}

TEST_F(PortabilityGui, AKeyAloneBringsNoMachinesAndClearsTheSettings) {
  Seed({Machine(RandomKey(), "old-one", "2026-01-01T00:00:00Z")});
  ASSERT_FALSE(state::saveClientSettings(dir_.str(), {{"machineListSync", "false"}}));
  Start();
  // The stored "false" must show here first; otherwise the checked box at the end of the test
  // would prove nothing.
  EXPECT_FALSE(W<QCheckBox>("syncChk")->isChecked());
  // The key goes in below as "sec1…" and must still be recognised. The empty passphrase makes
  // FillImport expect the passphrase field to stay hidden.
  auto id = nostr::NewIdentity();
  ASSERT_TRUE(id);
  // Pasted without its leading "n".
  ModalSequence seq({FillImport(id->Nsec()->substr(1), "", "Account key"), Press(QMessageBox::Yes),
                     Press(QMessageBox::Ok)});
  Click("importBtn");
  ASSERT_TRUE(seq.waitDone());
  EXPECT_EQ(seq.texts()[2],
            "Your account is restored, but no machines came with it. A key on its own does not carry your machine "
            "list. Import the backup file instead if you have one, or pair each machine again.\n\nRestart Tindrell "
            "to connect with it.");
  EXPECT_EQ(PubkeyIn(dir_.str()), id->PublicKey());
  EXPECT_TRUE(Names().empty());
  // The machine list is written out as an empty one, whereas settings.json is removed altogether.
  EXPECT_EQ(Slurp(dir_.path() / "peers.json"), "{\n  \"peers\": []\n}\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json"));
  EXPECT_TRUE(W<QCheckBox>("syncChk")->isChecked());
}

TEST_F(PortabilityGui, ExportThenImportOnAFreshFolderGivesTheSameAccount) {
  Seed({Machine(RandomKey(), "alpha", "2026-01-01T00:00:00Z", {"lab"}),
        Machine(RandomKey(), "beta", "2026-01-02T00:00:00Z")});
  ASSERT_FALSE(state::saveClientSettings(dir_.str(), {{"machineListSync", "false"}, {"turnProvider", "custom"}}));
  // The name is put only in its own file, not in the settings. The export has to pick it up from
  // there for "Desk" to reach the second folder.
  ASSERT_FALSE(state::WriteStateFile(dir_.str(), state::kClientNameFile, "Desk"));
  Start();
  TempDir out, fresh;
  const fs::path file = out.path() / "a.tindrell-backup";
  app::backupFileHook = [&](bool save, const QString& proposed) {
    EXPECT_TRUE(save);
    // rfind with position 0 tests for a prefix. The proposed name is otherwise ignored and the
    // file goes to `out`.
    EXPECT_EQ(proposed.toStdString().rfind("tindrell-", 0), 0u);
    return QString::fromStdString(file.string());
  };
  ModalSequence ex({[](QWidget* w) {
    EXPECT_EQ(w->objectName().toStdString(), "passphraseDialog");
    auto* first = w->findChild<QLineEdit*>("passphraseEdit");
    auto* second = w->findChild<QLineEdit*>("passphraseConfirmEdit");
    auto* ok = w->findChild<QPushButton*>("passphraseOk");
    auto* status = w->findChild<QLabel*>("passphraseStatus");
    ASSERT_TRUE(first && second && ok && status);
    EXPECT_EQ(status->text().toStdString(), "Enter a passphrase.");
    first->setText("one two");
    // One letter short of the first entry, so the mismatch text must show and OK must stay off
    // until both fields are equal.
    second->setText("one tw");
    EXPECT_EQ(status->text().toStdString(), "The two passphrases do not match.");
    EXPECT_FALSE(ok->isEnabled());
    second->setText("one two");
    EXPECT_EQ(status->text().toStdString(), "");
    ok->click();
  }});
  Click("exportBtn");
  ASSERT_TRUE(ex.waitDone());
  EXPECT_EQ(ex.titles()[0], "Export account & machines");
  ASSERT_TRUE(WaitStatusLine("Exported to " + file.string())) << StatusLine();
#ifndef _WIN32  // Windows has no mode bits: the profile folder's access list keeps it private
  // Exactly 0600: the owner may read and write, and group and others get nothing. The mask leaves
  // out special bits such as set-user-ID.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  const std::string pk = PubkeyIn(dir_.str());
  auto peers = (*state::OpenStore(dir_.str()))->Peers();
  ASSERT_TRUE(peers);
  const state::Settings settings = SettingsOf(dir_.str());
  // The expected key, machines and settings have been read by now. The first app is shut down and
  // destroyed before another takes its place in app_, where the fixture's helpers find it.
  app_->shutdown();
  app_.reset();

  // A new PC: a new account first, then Import… over it.
  app_ = std::make_unique<app::App>(fresh.str(), nullptr);
  // Creating an account first gives the import something to replace, which is why the sequence
  // below has a Yes step although this folder has no machines.
  app_->askWelcomeHook = [] { return app::welcomeChoice::create; };
  auto started = app_->start();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  ModalSequence im({FillImport(Slurp(file), "one two", "Backup — account, machines and settings"),
                    Press(QMessageBox::Yes), Press(QMessageBox::Ok)});
  Click("importBtn");
  ASSERT_TRUE(im.waitDone());
  EXPECT_EQ(PubkeyIn(fresh.str()), pk);
  // Compares whole records, so alpha's extra "lab" value has to survive the round trip too.
  EXPECT_EQ(*(*state::OpenStore(fresh.str()))->Peers(), *peers);
  state::Settings want = settings;
  // The one expected difference: the name from the client_name file comes back as a setting too,
  // next to machineListSync "false" and turnProvider "custom".
  want["clientName"] = "Desk";
  EXPECT_EQ(SettingsOf(fresh.str()), want);
  EXPECT_EQ(Slurp(fresh.path() / "client_name"), "Desk");
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PortabilityGui, OpenFileReadsOnlyARegularFileOfABackupsSize) {
  Start();
  // The size limit is passed in so that `big` can be made to exceed it.
  const testsupport::OddFiles odd(state::kMaxBackupFileBytes);
  const fs::path &zero = odd.zero, &folder = odd.folder, &big = odd.big;
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {zero, "read " + zero.string() + ": not a regular file"},
      {folder, "read " + folder.string() + ": not a regular file"},
      {big, "client: " + big.string() + " is larger than 96 MiB; no backup is that large"},
  };
  for (const auto& c : cases) {
    // The lambda refers to this pass's `c`, so the hook is set anew for each case.
    app::backupFileHook = [&](bool save, const QString&) {
      EXPECT_FALSE(save);
      return QString::fromStdString(c.path.string());
    };
    std::string title, text;
    bool stillEmpty = false;
    ModalSequence seq({[&](QWidget* w) {
      // The refusal is a box over the dialog, which stays open and empty.
      ModalAnswer refusal(Press(QMessageBox::Ok), w);
      // The click returns only once the refusal box is closed, so `refusal` has to be waiting
      // beforehand. The outer sequence can't answer that box, as its single step is already used
      // up.
      w->findChild<QPushButton*>("importOpenFile")->click();
      EXPECT_TRUE(refusal.answered());
      title = refusal.title();
      text = refusal.text();
      stillEmpty = w->findChild<QPlainTextEdit*>("importText")->toPlainText().isEmpty();
      // Closes the dialog that the refusal left open, so that the next case can open its own.
      w->findChild<QPushButton*>("importCancel")->click();
    }});
    Click("importBtn");
    ASSERT_TRUE(seq.waitDone()) << c.path;
    EXPECT_EQ(title, "Import Account") << c.path;
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(stillEmpty) << c.path;
  }
}

}  // namespace
