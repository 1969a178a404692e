// Help › "Check for Updates…" and "About Tindrell" against the local release
// host (tests/selfupdate/releases.mjs): every outcome's status line and box,
// the install over a stand-in program, and the restart.
#include <QAction>
#include <QDialogButtonBox>
#include <QPointer>
#include <QTimer>

#include <fstream>
#include <iterator>
#include <vector>

#include "app/about/aboutdialog.hpp"
#include "fixture.hpp"
#include "selfupdate/install.hpp"
#include "support/process.hpp"

using namespace guitest;

namespace {

// Answers the modal boxes that open one after another, each with the next
// function, even when a box opens from within the previous one's handler.
class ModalSequence {
 public:
  // Looks for a modal box every 5 ms. The number of texts recorded is also the index of the next
  // function: with none recorded, the first box adds one text and gets fns_[0]. The lambda holds
  // this, so the object has to stay in place; the QTimer member already rules out copying and
  // moving.
  explicit ModalSequence(std::vector<std::function<void(QWidget*)>> fns) : fns_(std::move(fns)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      // A box may still be active for some ticks after it was answered, and last_ keeps it from
      // being answered twice. The size check leaves any box beyond the last function untouched and
      // keeps the index in range.
      if (!w || w == last_ || texts_.size() >= fns_.size()) return;
      last_ = w;
      auto* box = qobject_cast<QMessageBox*>(w);
      // Read before the function runs, because that may close the box. A window that is not a
      // message box still adds an empty text, which keeps texts and functions in step.
      texts_.push_back(box ? box->text().toStdString() : std::string());
      fns_[texts_.size() - 1](w);
    });
    timer_.start();
  }
  // Turns true as the last function is entered, since its text is recorded just before the call.
  bool done() const { return texts_.size() == fns_.size(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::function<void(QWidget*)>> fns_;
  std::vector<std::string> texts_;
  // Becomes null when the box is destroyed, so a new box that happens to get the same address is
  // not taken for the old one.
  QPointer<QWidget> last_;
  QTimer timer_;
};

class SelfUpdateGui : public AppGui {
 protected:
  void SetUp() override {
    AppGui::SetUp();
    // A skip inside AppGui::SetUp only returns from that function, so it has to be checked for
    // here before the host is started.
    if (IsSkipped()) return;
    ASSERT_FALSE(files_.str().empty());
    { std::ofstream(files_.path() / "asset", std::ios::binary) << kNew; }
    // The host is given the name this platform's download must have and the file to serve under
    // it. That file was closed at the end of the block above, so its content is complete.
    ASSERT_TRUE(host_.Start({"node", testsupport::SourceDir().string() + "/tests/selfupdate/releases.mjs",
                             selfupdate::assetName(), (files_.path() / "asset").string()}));
    const auto port = host_.WaitFor("^listening ([0-9]+)$", 20s);
    ASSERT_TRUE(port) << host_.Output();
    base_ = "http://127.0.0.1:" + *port;
    setenv("TINDRELL_RELEASE_API", (base_ + "/api").c_str(), 1);
    setenv("TINDRELL_RELEASE_DOWNLOAD", (base_ + "/dl").c_str(), 1);
    prog_ = (files_.path() / "tindrell").string();
    { std::ofstream(prog_, std::ios::binary) << kOld; }
  }
  void TearDown() override {
    AppGui::TearDown();
    // The variables belong to the whole process and would otherwise carry over into later tests.
    // The repository one is set by StartWith; unsetting it when it was never set does no harm.
    for (const char* v : {"TINDRELL_RELEASE_API", "TINDRELL_RELEASE_DOWNLOAD", "TINDRELL_RELEASE_REPO"}) unsetenv(v);
  }

  // The mode becomes the repository name, so "good" asks the host for test/good. A test that
  // starts a second app shuts down and resets the first one beforehand. The hooks and the program
  // path are set before start().
  app::App& StartWith(const std::string& mode) {
    setenv("TINDRELL_RELEASE_REPO", ("test/" + mode).c_str(), 1);
    app_ = std::make_unique<app::App>(dir_.str(), nullptr);
    // Answers the first-run question in place of its dialog, which would otherwise wait for a
    // user.
    app_->askWelcomeHook = [] { return app::welcomeChoice::create; };
    app_->selfExePath = prog_;
    // Counts the restart instead of doing it. relaunchResult_ is read at the time of the call;
    // left at its default it means that the restart worked.
    app_->relaunchHook = [this] {
      ++relaunched_;
      return relaunchResult_;
    };
    auto r = app_->start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    // The connection's own status line comes first, so ours are not raced.
    EXPECT_TRUE(WaitStatusLine("Connected to the relay network.")) << StatusLine();
    return *app_;
  }

  // Triggers the action directly, without opening the menu. If the action opens a modal dialog at
  // once, as About does, this returns only after the dialog closes.
  void Trigger(const char* action) { app_->window()->findChild<QAction*>(action)->trigger(); }

  // Binary mode keeps the bytes as they are. A missing file reads as empty, which matches neither
  // kOld nor kNew.
  std::string Prog() const {
    std::ifstream in(prog_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old\n";
  static constexpr const char* kNew = "#!/bin/sh\necho new 9.9.9\n";
  TempDir files_;
  testsupport::ChildProcess host_;
  std::string base_;
  std::string prog_;
  int relaunched_ = 0;
  base::Error relaunchResult_;
};

TEST_F(SelfUpdateGui, EachAnswerHasItsTextAndAFailureIsNeverUpToDate) {
  const std::string tail =
      "\n\nThis is a network problem, not a version problem — Tindrell does not know whether a newer version exists.";
  struct Case {
    std::string mode;
    std::string status;
    std::string title;
    std::string text;  // a prefix for the failures
  };
  // The http500 text is complete, while the notjson one stops where the parser's own message
  // begins; the end of that box is compared with tail separately.
  const Case cases[] = {
      {"good", "Update available: v9.9.9", "Update available",
       "Version v9.9.9 is available (you have 0.1.0).\n\nInstall it now? Tindrell will download it, check it, replace "
       "itself and restart. Any open tunnels will close."},
      {"old", "Tindrell is up to date.", "Check for Updates", "You're on the latest version (0.1.0)."},
      {"http500", "Update check failed.", "Check for Updates",
       "Could not check for updates:\n\n" + base_ + "/api/repos/test/http500/releases/latest returned HTTP 500" + tail},
      {"notjson", "Update check failed.", "Check for Updates", "Could not check for updates:\n\ncannot read the release list: "},
  };
  for (const auto& c : cases) {
    StartWith(c.mode);
    // Only "good" asks a question, and it is answered No, so no case in this test may change the
    // program.
    ModalAnswer m(c.mode == "good" ? Press(QMessageBox::No) : Press(QMessageBox::Ok));
    Trigger("checkUpdatesAct");
    // Holds right after the trigger because the check runs in the background and its box comes
    // later.
    EXPECT_EQ(StatusLine(), "Checking for updates…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.answered(); }, 30000)) << c.mode;
    EXPECT_EQ(StatusLine(), c.status) << c.mode;
    EXPECT_EQ(m.title(), c.title) << c.mode;
    // rfind with position 0 tests only the start of the text, so 0 means that it begins with the
    // expected words.
    EXPECT_EQ(m.text().rfind(c.text, 0), 0u) << c.mode << ": " << m.text();
    if (c.mode == "notjson") { EXPECT_EQ(m.text().substr(m.text().size() - tail.size()), tail); }
    EXPECT_EQ(Prog(), kOld) << c.mode;
    app_->shutdown();
    app_.reset();
  }
  EXPECT_EQ(relaunched_, 0);
}

TEST_F(SelfUpdateGui, YesInstallsTheCheckedProgramThenRestarts) {
  auto& a = StartWith("good");
  {
    // In its own block so that this watcher is gone before the next one begins to look for the box
    // that follows the install.
    ModalAnswer m(Press(QMessageBox::Yes));
    Trigger("checkUpdatesAct");
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.answered(); }, 30000));
  }
  ModalAnswer done(Press(QMessageBox::Ok));
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.answered(); }, 30000)) << StatusLine();
  EXPECT_EQ(done.title(), "Update");
  EXPECT_EQ(done.text(), "Tindrell v9.9.9 is installed. Restarting now.");
  EXPECT_EQ(StatusLine(), "Restarting…");
  // The restart is requested only after the box has been answered, so the count may still be 0 at
  // this point.
  EXPECT_TRUE(QTest::qWaitFor([&] { return relaunched_ == 1; }, 5000));
  EXPECT_EQ(Prog(), kNew);
  // A restart that worked closes the window; the normal shutdown follows.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !a.window()->isVisible(); }, 5000));
}

TEST_F(SelfUpdateGui, AFailedInstallOrRestartSaysSoAndKeepsTheWindow) {
  StartWith("wrongdigest");
  {
    ModalAnswer m(Press(QMessageBox::Yes));
    Trigger("checkUpdatesAct");
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.answered(); }, 30000));
  }
  {
    // The failure box offers the download page; No keeps the test from opening it.
    ModalAnswer failed(Press(QMessageBox::No));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.answered(); }, 30000));
    EXPECT_EQ(failed.title(), "Update");
    EXPECT_EQ(failed.text(), "The update could not be installed:\n\nselfupdate: checksum mismatch for " +
                                 selfupdate::assetName() +
                                 " at v9.9.9\n\nIf Tindrell is installed for all users, try running it as an "
                                 "administrator.\n\nOpen the download page instead?");
  }
  EXPECT_EQ(StatusLine(), "Update failed.");
  // The checksum is compared before the program is replaced, so a wrong one leaves the old bytes
  // in place.
  EXPECT_EQ(Prog(), kOld);
  app_->shutdown();
  app_.reset();

  // Set before the second app starts; its hook returns this error when the update asks for a
  // restart.
  relaunchResult_ = base::Error::New("exec failed");
  auto& b = StartWith("good");
  {
    ModalAnswer m(Press(QMessageBox::Yes));
    Trigger("checkUpdatesAct");
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.answered(); }, 30000));
  }
  // The box about the failed restart opens from within the one before it.
  ModalSequence after({Press(QMessageBox::Ok), Press(QMessageBox::Ok)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return after.done(); }, 30000)) << StatusLine();
  EXPECT_EQ(after.texts()[0], "Tindrell v9.9.9 is installed. Restarting now.");
  EXPECT_EQ(after.texts()[1],
            "Tindrell v9.9.9 is installed, but it could not restart itself.\n\nClose this window and open Tindrell "
            "again to use the new version.");
  // A failed restart is reported, not tried again.
  EXPECT_EQ(relaunched_, 1);
  EXPECT_TRUE(b.window()->isVisible());
}

TEST_F(SelfUpdateGui, AboutNamesTheVersionAndTheHolder) {
  StartWith("good");
  std::string heading, copyright;
  // The label texts are copied out while the dialog exists and compared after it has closed. A
  // failed ASSERT_NE leaves only this lambda, not the test.
  ModalAnswer m([&](QWidget* w) {
    auto* d = qobject_cast<app::AboutDialog*>(w);
    ASSERT_NE(d, nullptr);
    heading = d->findChild<QLabel*>("aboutHeading")->text().toStdString();
    copyright = d->findChild<QLabel*>("aboutCopyright")->text().toStdString();
    // Built from the two variables: the download base ending in /dl, then the repository
    // test/good.
    EXPECT_EQ(d->findChild<QPushButton*>("aboutReleasesBtn")->toolTip().toStdString(),
              base_ + "/dl/test/good/releases/latest");
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
  });
  Trigger("aboutAct");
  // Needs no wait, because Trigger came back only once the dialog had been closed.
  ASSERT_TRUE(m.answered());
  EXPECT_EQ(m.title(), "About Tindrell");
  EXPECT_EQ(heading, "Tindrell 0.1.0");
  // The prefix ends after the century, so the test does not depend on the year shown.
  EXPECT_EQ(copyright.rfind("© The Tindrell authors 20", 0), 0u) << copyright;
}

}  // namespace
