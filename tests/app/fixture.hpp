// The desktop application's GUI test fixture: the real widgets on Qt's
// offscreen platform, in-process, against the Node relay and the agent
// simulator. Modal windows are answered by the test as soon as they open
// (ModalAnswer), never by sleeping. Widgets are found by object name.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/mainwindow/peermodel.hpp"
#include "client/machinelist.hpp"
#include "state/settings.hpp"
#include "state/store.hpp"
#include "crypto/crypto.hpp"
#include "base/hex.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#ifdef _WIN32
// The Windows C runtime has no setenv: _putenv_s sets the variable for this
// process and what it starts, and an empty value removes it.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace guitest {

using namespace tindrell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;

// Answers the next modal window that opens with `fn`; `except`, a window
// already open, is not the one it waits for.
class ModalAnswer {
 public:
  explicit ModalAnswer(std::function<void(QWidget*)> fn, QWidget* except = nullptr)
      : fn_(std::move(fn)), except_(except) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w == except_ || answered_) return;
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
  QWidget* except_;
  QTimer timer_;
  bool answered_ = false;
  std::string seen_, text_;
};

inline QPushButton* ButtonNamed(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Types into the dialog's line edit and presses the named button.
inline std::function<void(QWidget*)> Type(const std::string& text, const QString& button = "Save") {
  return [text, button](QWidget* w) {
    auto* edit = w->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromStdString(text));
    auto* b = ButtonNamed(w, button);
    ASSERT_NE(b, nullptr);
    b->click();
  };
}

inline std::function<void(QWidget*)> Press(QMessageBox::StandardButton which) {
  return [which](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    box->button(which)->click();
  };
}

// Puts `dir` first on PATH, for fake programs the app or the simulator start.
inline void PrependPath(const std::string& dir) {
  const char* path = std::getenv("PATH");
#ifdef _WIN32
  setenv("PATH", (dir + ";" + (path ? path : "")).c_str(), 1);
#else
  setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
#endif
}

inline std::string RandomKey() { return base::HexEncode(crypto::RandomBytes(32)); }

inline state::PeerRecord Machine(const std::string& pk, const std::string& name, const std::string& paired,
                           std::vector<std::string> tags = {}, std::string os = "linux") {
  state::PeerRecord r;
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
    // The window's remembered layout: this test's own, never the user's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(qtSettings_.str()));
#ifdef _WIN32
    // Native settings on Windows are the registry, which setPath does not
    // move: the user's layout is set aside for the test and put back after.
    QSettings layout(QSettings::NativeFormat, QSettings::UserScope, "Tindrell", "Tindrell");
    for (const auto& k : layout.allKeys()) savedLayout_.emplace_back(k, layout.value(k));
    layout.clear();
#endif
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    setenv("TINDRELL_RELAYS", relay_->url().c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->shutdown();
    app_.reset();
#ifdef _WIN32
    QSettings layout(QSettings::NativeFormat, QSettings::UserScope, "Tindrell", "Tindrell");
    layout.clear();
    for (const auto& [k, v] : savedLayout_) layout.setValue(k, v);
#endif
  }

  // The activity log's entries as `what` "action|detail|result" texts,
  // oldest first.
  std::vector<std::string> Activity() {
    std::vector<std::string> out;
    auto got = activity::Log(dir_.str()).Read();
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      for (const auto& e : got->entries) out.push_back(e.action + "|" + e.detail + "|" + e.result);
    }
    return out;
  }

  // A state directory holding an account and these machines.
  std::shared_ptr<state::Store> Seed(const std::vector<state::PeerRecord>& list) {
    auto st = state::OpenStore(dir_.str());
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
    // A loaded machine (sanitizer builds) carries output through the relay slowly.
    app_->timings.runTimeout = 180s;
    auto r = app_->start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    EXPECT_EQ(*r, app::StartResult::Ready);
    return *app_;
  }

  // A widget of the main window by its object name; fails the test when absent.
  template <class T>
  T* W(const char* name) {
    T* w = app_->window()->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTableView* Table() { return W<QTableView>("machineTable"); }
  app::peerModel* Peers() { return qobject_cast<app::peerModel*>(Table()->model()); }
  void Click(const char* button) { W<QPushButton>(button)->click(); }
  std::string StatusLine() { return W<QLabel>("statusLbl")->text().toStdString(); }
  std::string LabelText(const char* name) { return W<QLabel>(name)->text().toStdString(); }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : Peers()->rows()) out.push_back(r.name);
    return out;
  }

  void Select(const std::string& name) {
    const auto& rows = Peers()->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name == name) {
        Table()->setCurrentIndex(Peers()->index(static_cast<int>(i), 0));
        return;
      }
    }
    FAIL() << "no row " << name;
  }

  std::string StatusOf(const std::string& pk) {
    for (const auto& r : Peers()->rows()) {
      if (r.pk == pk) return r.status;
    }
    return "(absent)";
  }

  bool WaitStatusLine(const std::string& prefix, int ms = 15000) {
    return QTest::qWaitFor([&] { return StatusLine().rfind(prefix, 0) == 0; }, ms);
  }

  static inline std::string skip_;
  static inline testsupport::Relay* relay_ = nullptr;
  static inline testsupport::Agent* agent_ = nullptr;
  static inline TempDir* sandbox_ = nullptr;
  TempDir dir_;
  TempDir qtSettings_;
  std::vector<std::pair<QString, QVariant>> savedLayout_;
  std::unique_ptr<app::App> app_;
};

}  // namespace guitest
