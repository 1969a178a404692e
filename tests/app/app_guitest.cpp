// The desktop application driven in-process on Qt's offscreen platform,
// against the Node relay and the agent simulator. Modal boxes are answered
// by the test as soon as they open (ModalAnswer), never by sleeping.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/peermodel.hpp"
#include "client/machinelist.hpp"
#include "client/settings.hpp"
#include "client/store.hpp"
#include "crypto/crypto.hpp"
#include "base/hex.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Answers the next modal window that opens with `fn`.
class ModalAnswer {
 public:
  explicit ModalAnswer(std::function<void(QWidget*)> fn) : fn_(std::move(fn)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || answered_) return;
      answered_ = true;
      timer_.stop();
      seen_ = w->windowTitle().toStdString();
      if (auto* box = qobject_cast<QMessageBox*>(w)) text_ = box->text().toStdString();
      fn_(w);
    });
    timer_.start();
  }
  bool answered() const { return answered_; }
  const std::string& title() const { return seen_; }
  const std::string& text() const { return text_; }

 private:
  std::function<void(QWidget*)> fn_;
  QTimer timer_;
  bool answered_ = false;
  std::string seen_, text_;
};

QPushButton* ButtonNamed(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Types into the dialog's line edit and presses the named button.
std::function<void(QWidget*)> Type(const std::string& text, const QString& button = "Save") {
  return [text, button](QWidget* w) {
    auto* edit = w->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromStdString(text));
    auto* b = ButtonNamed(w, button);
    ASSERT_NE(b, nullptr);
    b->click();
  };
}

std::function<void(QWidget*)> Press(QMessageBox::StandardButton which) {
  return [which](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    box->button(which)->click();
  };
}

std::string RandomKey() { return base::HexEncode(crypto::RandomBytes(32)); }

client::PeerRecord Machine(const std::string& pk, const std::string& name, const std::string& paired,
                           std::vector<std::string> tags = {}, std::string os = "linux") {
  client::PeerRecord r;
  r.peer_pubkey = pk;
  r.name = name;
  r.role = "agent";
  r.paired_at = paired;
  r.tags = std::move(tags);
  r.os = std::move(os);
  r.capabilities = {"exec.run", "fs.read", "svc.list", "proxy"};
  return r;
}

class AppGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) {
      skip_ = missing;
      return;
    }
    relay_ = new testsupport::Relay();
    if (!relay_->Start()) skip_ = "relay did not start: " + relay_->Output();
    sandbox_ = new TempDir();
    agent_ = new testsupport::Agent();
    if (skip_.empty() && !agent_->Start({relay_->url()}, sandbox_->str())) {
      skip_ = "agent did not start: " + agent_->Output();
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete relay_;
    delete sandbox_;
    agent_ = nullptr;
    relay_ = nullptr;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    setenv("TINDRELL_RELAYS", relay_->url().c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->shutdown();
    app_.reset();
  }

  // A state directory holding an account and these machines.
  std::shared_ptr<client::Store> Seed(const std::vector<client::PeerRecord>& list) {
    auto st = client::OpenStore(dir_.str());
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE((*st)->Identity().ok());
    for (const auto& r : list) EXPECT_FALSE((*st)->AddPeer(r));
    return *st;
  }

  app::App& Start(app::welcomeChoice choice = app::welcomeChoice::create) {
    app_ = std::make_unique<app::App>(dir_.str(), nullptr);
    app_->askWelcomeHook = [choice] { return choice; };
    app_->timings.pingTimeout = 2s;
    app_->timings.syncCoalesce = 100ms;
    auto r = app_->start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    EXPECT_EQ(*r, app::StartResult::Ready);
    return *app_;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : app_->peers->rows()) out.push_back(r.name);
    return out;
  }

  void Select(const std::string& name) {
    const auto& rows = app_->peers->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name == name) {
        app_->tv->setCurrentIndex(app_->peers->index(static_cast<int>(i), 0));
        return;
      }
    }
    FAIL() << "no row " << name;
  }

  std::string StatusOf(const std::string& pk) {
    for (const auto& r : app_->peers->rows()) {
      if (r.pk == pk) return r.status;
    }
    return "(absent)";
  }

  bool WaitStatusLine(const std::string& prefix, int ms = 15000) {
    return QTest::qWaitFor([&] { return app_->statusText().rfind(prefix, 0) == 0; }, ms);
  }

  static inline std::string skip_;
  static inline testsupport::Relay* relay_ = nullptr;
  static inline testsupport::Agent* agent_ = nullptr;
  static inline TempDir* sandbox_ = nullptr;
  TempDir dir_;
  std::unique_ptr<app::App> app_;
};

TEST_F(AppGui, WelcomeDialogQuitEndsWithoutAKeyAndCreateContinues) {
  {
    app::App a(dir_.str(), nullptr);
    ModalAnswer quit([](QWidget* w) { ButtonNamed(w, "Quit")->click(); });
    auto r = a.start();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, app::StartResult::Quit);
    EXPECT_EQ(quit.title(), "Welcome to Tindrell");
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
  EXPECT_EQ(app_->acctLbl->text().toStdString().rfind("Account ID: ", 0), 0u);
  EXPECT_NE(app_->acctLbl->text().toStdString(), "Account ID: …");
}

TEST_F(AppGui, DamagedIdentityWithNewAccountChoiceFailsToStart) {
  std::ofstream(fs::path(dir_.str()) / "identity.json") << "{ not json";
  app::App a(dir_.str(), nullptr);
  a.askWelcomeHook = [] { return app::welcomeChoice::create; };
  auto r = a.start();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(AppGui, TableTitleSearchAndFocusPing) {
  const std::string silent = RandomKey();
  Seed({Machine(agent_->pubkey(), "sim", "2026-01-02T00:00:00Z", {"prod", "web", "eu"}),
        Machine(silent, "ghost", "2026-01-01T00:00:00Z", {"lab"}, "windows"),
        Machine(RandomKey(), "mac", "2026-01-03T00:00:00Z", {}, "darwin")});
  auto& a = Start();
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 3 machines");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ghost", "sim", "mac"}));  // oldest pairing first
  EXPECT_EQ(a.peers->data(a.peers->index(1, 0)).toString().toStdString(), "sim  [eu]  [prod]  [+1]");

  // Selecting pings at once; before the relays answer that ping can only fail.
  ASSERT_TRUE(a.waitConnected(20s));
  Select("sim");
  EXPECT_EQ(a.currentFocusPK(), agent_->pubkey());
  EXPECT_EQ(a.detailLbl->text().toStdString().rfind("sim  ·  ", 0), 0u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return StatusOf(agent_->pubkey()).rfind("connected · ", 0) == 0; }, 20000))
      << StatusOf(agent_->pubkey());

  // Filtering keeps the selected machine selected; the title counts them all.
  a.searchEdit->setText("tag:prod");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sim"}));
  EXPECT_EQ(a.tv->currentIndex().row(), 0);
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 3 machines");
  a.searchEdit->setText("os:pc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ghost"}));
  a.searchEdit->setText("nothing-matches");
  EXPECT_TRUE(Names().empty());
  a.searchEdit->clear();
  EXPECT_EQ(Names().size(), 3u);

  Select("ghost");
  EXPECT_EQ(a.currentFocusPK(), silent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return StatusOf(silent) == "unreachable"; }, 20000)) << StatusOf(silent);
}

TEST_F(AppGui, RenameTagsAndRemoveThroughTheirDialogs) {
  const std::string pk = RandomKey();
  auto st = Seed({Machine(pk, "box", "2026-01-01T00:00:00Z", {"old"})});
  auto& a = Start();
  Select("box");

  {
    ModalAnswer m(Type("  build server  "));
    a.onRename();
    EXPECT_EQ(m.title(), "Rename machine");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"build server"}));
  EXPECT_EQ((*st->Peers())[0].name, "build server");
  {
    ModalAnswer m(Type("   "));
    a.onRename();
  }
  EXPECT_EQ(a.statusText(), "A machine needs a name, so this one is still called build server.");
  EXPECT_EQ((*st->Peers())[0].name, "build server");
  {
    ModalAnswer m(Type("ignored", "Cancel"));
    a.onRename();
  }
  EXPECT_EQ((*st->Peers())[0].name, "build server");

  Select("build server");
  {
    ModalAnswer m(Type("zeta, alpha,, beta"));
    a.onTags();
    EXPECT_EQ(m.title(), "Tags");
  }
  EXPECT_EQ(a.statusText(), "Tags saved: alpha, beta, zeta");
  EXPECT_EQ((*st->Peers())[0].tags, (std::vector<std::string>{"alpha", "beta", "zeta"}));
  Select("build server");
  std::string many;
  for (int i = 0; i < 20; ++i) many += "t" + std::to_string(i) + ",";
  {
    ModalAnswer m(Type(many));
    a.onTags();
  }
  EXPECT_EQ(a.statusText(), "Only the first 16 tags were kept.");
  EXPECT_EQ((*st->Peers())[0].tags.size(), 16u);
  Select("build server");
  {
    ModalAnswer m(Type(""));
    a.onTags();
  }
  EXPECT_EQ(a.statusText(), "Tags cleared.");

  Select("build server");
  {
    ModalAnswer m(Press(QMessageBox::No));
    a.onRemove();
    EXPECT_EQ(m.title(), "Remove machine");
    EXPECT_EQ(m.text(), "Remove \"build server\"? It disappears from this list. You can add it again with a new code.");
  }
  EXPECT_EQ(st->Peers()->size(), 1u);
  {
    ModalAnswer m(Press(QMessageBox::Yes));
    a.onRemove();
  }
  EXPECT_TRUE(st->Peers()->empty());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tindrell — 0 machines");

  // Nothing selected: the edits say so instead of guessing a machine.
  a.onRename();
  EXPECT_EQ(a.statusText(), "Pick a machine in the list first, then press Rename.");
}

// Waits until the wall clock's second has moved past `t`, so that the next
// replaceable event is newer than the last one, as relays require.
void NextSecond(std::time_t t) {
  EXPECT_TRUE(QTest::qWaitFor([t] { return std::time(nullptr) > t; }, 3000));
}

TEST_F(AppGui, SyncCheckBoxStoresAndRemovesTheListOnTheRelay) {
  Seed({Machine(RandomKey(), "one", "2026-01-01T00:00:00Z"), Machine(RandomKey(), "two", "2026-01-02T00:00:00Z")});
  auto& a = Start();
  ASSERT_TRUE(a.waitConnected(20s));
  ASSERT_TRUE(WaitStatusLine("Your machine list is stored")) << a.statusText();
  auto fetch = [&] { return a.session()->FetchMachineListWithin(base::Context::Background(), 2s); };
  auto got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Peers.size(), 2u);
  EXPECT_TRUE(a.syncChk->isChecked());

  NextSecond(std::time(nullptr));
  a.syncChk->click();
  ASSERT_TRUE(WaitStatusLine("Your stored machine list has been removed.")) << a.statusText();
  EXPECT_EQ(client::loadClientSettings(dir_.str())["machineListSync"], "false");
  got = fetch();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Peers.empty());

  NextSecond(std::time(nullptr));
  a.syncChk->click();
  ASSERT_TRUE(WaitStatusLine("Your machine list is stored")) << a.statusText();
  EXPECT_EQ(client::loadClientSettings(dir_.str())["machineListSync"], "true");
  got = fetch();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Peers.size(), 2u);
}

TEST_F(AppGui, DebugLoggingSwitchCopyAccountIDAndDisplayName) {
  Seed({});
  auto& a = Start();
  const fs::path marker = fs::path(dir_.str()) / "debug_logging";
  EXPECT_FALSE(a.debugAct->isChecked());
  {
    ModalAnswer m(Press(QMessageBox::Ok));
    a.debugAct->trigger();
    EXPECT_EQ(m.title(), "Debug logging");
    EXPECT_EQ(m.text().rfind("Detailed logging is on from the next time you start Tindrell.", 0), 0u) << m.text();
    EXPECT_NE(m.text().find((fs::path(dir_.str()) / "tindrell-client.log").string()), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(a.debugAct->isChecked());
  {
    ModalAnswer m(Press(QMessageBox::Ok));
    a.debugAct->trigger();
    EXPECT_EQ(m.text().rfind("Detailed logging is off from the next time you start Tindrell.", 0), 0u) << m.text();
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(a.debugAct->isChecked());

  a.copyAccountID();
  EXPECT_EQ(a.statusText(), "Account ID copied to the clipboard.");
  const std::string shown = a.acctLbl->text().toStdString();
  ASSERT_EQ(shown.rfind("Account ID: ", 0), 0u);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), shown.substr(12));
  EXPECT_EQ(shown.size(), 12u + 24u);  // five groups of four and their dashes

  ASSERT_TRUE(a.waitConnected(20s));
  const fs::path nameFile = fs::path(dir_.str()) / "client_name";
  a.friendlyEdit->setText("  Ann  ");
  a.onSaveFriendlyName();
  EXPECT_EQ(a.statusText(), "Publishing your name…");
  ASSERT_TRUE(WaitStatusLine("Your name is now Ann.")) << a.statusText();
  std::ifstream in(nameFile);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "Ann");
  // The same name again writes and publishes nothing.
  fs::remove(nameFile);
  a.friendlyEdit->setText("Ann");
  a.onSaveFriendlyName();
  EXPECT_FALSE(fs::exists(nameFile));
  EXPECT_EQ(a.statusText(), "Your name is now Ann.");
}

TEST_F(AppGui, UnreachableRelaysShowCouldNotConnectAndKeepTheTable) {
  // A port nothing listens on.
  setenv("TINDRELL_RELAYS", "ws://127.0.0.1:9", 1);
  Seed({Machine(RandomKey(), "kept", "2026-01-01T00:00:00Z")});
  app_ = std::make_unique<app::App>(dir_.str(), nullptr);
  app_->timings.connectWait = 1s;
  ASSERT_TRUE(app_->start().ok());
  EXPECT_EQ(app_->statusText(), "Starting…");
  ASSERT_TRUE(app_->waitConnected(15s));
  EXPECT_EQ(app_->statusText().rfind("Could not connect: ", 0), 0u) << app_->statusText();
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
