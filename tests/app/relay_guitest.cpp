// The Relay dialog, driven through its widgets: fields per provider, field
// warnings, the summary, Test outcomes that need no network and Save with
// its secret sealed in settings.json.
#include <QAction>
#include <QComboBox>

#include "app/relay/relaydialog.hpp"
#include "appmodel/relay/relay.hpp"
#include "fixture.hpp"
#include "state/settings.hpp"
#include "net/socket.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "turn/config.hpp"
#include "turn/providers.hpp"
#include "platform/ostexts.hpp"

using namespace guitest;

namespace {

class RelayGui : public AppGui {
 protected:
  // Waits until the dialog is found under the main window and keeps it in dlg_ for the helpers
  // below. If it never appears, dlg_ is null and the test goes on, hence the ASSERT_NE after the
  // first Open() in each test.
  app::RelayDialog* Open() {
    app_->window()->findChild<QAction*>("relayAct")->trigger();
    app::RelayDialog* d = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (d = app_->window()->findChild<app::RelayDialog*>("relayDialog")); }));
    dlg_ = d;
    return d;
  }
  // Finds a widget by both type and object name. A miss is reported with the name and gives null.
  template <class T>
  T* D(const char* name) {
    T* w = dlg_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Choose(const std::string& label) {
    auto* box = D<QComboBox>("relayProvider");
    // findText matches the whole label, case included, and gives -1 when there is none. The
    // assertion then leaves the current choice alone.
    const int i = box->findText(QString::fromStdString(label));
    ASSERT_GE(i, 0) << label;
    box->setCurrentIndex(i);
  }
  // setText emits textChanged but not textEdited, so the dialog's reactions seen in these tests
  // come without real key presses.
  void Type(const char* edit, const std::string& text) { D<QLineEdit>(edit)->setText(QString::fromStdString(text)); }
  std::string Secret() { return D<QLineEdit>("secretEdit")->text().toStdString(); }
  std::string Text(const char* label) { return D<QLabel>(label)->text().toStdString(); }
  // Asks whether the widget would be visible if the dialog were, so a row hidden itself or through
  // a parent inside the dialog counts as not shown.
  bool Shown(const char* name) { return D<QWidget>(name)->isVisibleTo(dlg_); }
  // The result follows the order of this list, not the layout on screen, so expected vectors must
  // be written in the same order.
  std::vector<std::string> ShownRows() {
    std::vector<std::string> out;
    for (const char* r : {"cloudflareKeyIDRow", "coturnURLRow", "staticURLsRow", "staticUsernameRow",
                          "twilioAccountSIDRow", "customURLRow", "secretRow"}) {
      if (Shown(r)) out.push_back(r);
    }
    return out;
  }
  std::string RunTest() {
    D<QPushButton>("relayTest")->click();
    // Save has to be off as soon as Test is clicked, even when the answer is only that fields are
    // missing. Test coming back on is the sign that the result is in.
    EXPECT_FALSE(D<QPushButton>("relaySave")->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return D<QPushButton>("relayTest")->isEnabled(); }, 25000));
    return Text("relayResult");
  }

  // Not owned here. It is stale once the dialog is closed, until Open() is called again.
  app::RelayDialog* dlg_ = nullptr;
};

TEST_F(RelayGui, FieldsWarningsAndSummaryFollowTheProvider) {
  Seed({});
  Start();
  Open();
  ASSERT_NE(dlg_, nullptr);
  EXPECT_EQ(dlg_->windowTitle().toStdString(), "Relay");
  EXPECT_EQ(D<QComboBox>("relayProvider")->currentText().toStdString(), "Tindrell (default)");
  // The default provider has nothing to fill in, not even a secret.
  EXPECT_TRUE(ShownRows().empty());
  EXPECT_EQ(Text("relaySummary"), "Using Tindrell (default).");
  EXPECT_FALSE(Shown("relayWarning"));

  // Where secrets are kept here: on Windows the user's sign-in; on Linux
  // the login keyring or the key file, never "your Windows sign-in".
#ifdef _WIN32
  EXPECT_EQ(Text("relayAtRest"), app::kRelayAtRest);
#else
  EXPECT_EQ(Text("relayAtRest").find("Windows"), std::string::npos) << Text("relayAtRest");
  // Without a session bus there is no login keyring to reach, so the key file's wording can be
  // checked in full. With one, the text depends on the machine and only the check above applies.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    EXPECT_EQ(Text("relayAtRest"), "Saved in a file on " + std::string(platform::ThisComputer()) +
                                       ", protected only by the key in " +
                                       platform::UserDataDir() + "/tindrell/wrapping.key, which only your user "
                                       "account can read. Your account key is kept the same way.");
  }
#endif

  Choose("Twilio");
  EXPECT_EQ(ShownRows(), (std::vector<std::string>{"twilioAccountSIDRow", "secretRow"}));
  EXPECT_EQ(D<QLineEdit>("secretEdit")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(D<QLineEdit>("secretEdit")->placeholderText().isEmpty());
  // The secret row is shared between providers and its label changes with the choice. findChild
  // without a name takes the first label in the row.
  EXPECT_EQ(D<QWidget>("secretRow")->findChild<QLabel*>()->text().toStdString(), "API key");

  Choose("Your own relay server (shared secret)");
  EXPECT_TRUE(Shown("relayCoturnNote"));
  Type("coturnURLEdit", "relay.example.com:3478");
  EXPECT_TRUE(Shown("relayWarning"));
  EXPECT_EQ(Text("relayWarning"), "This must start with turn: or turns:.");
  Type("coturnURLEdit", "turn:relay.example.com:3478");
  EXPECT_FALSE(Shown("relayWarning"));
  // The address is fine now and the warning is gone, but the secret is still empty. The summary
  // reports what is missing, while the warning reports only what is wrong with an entry.
  EXPECT_EQ(Text("relaySummary"),
            "Using Your own relay server (shared secret) — but it still needs some details, so nothing would be relayed.");
  Type("secretEdit", "shh");
  EXPECT_EQ(Text("relaySummary"), "Using Your own relay server (shared secret).");

  Choose("Username and password (any relay)");
  EXPECT_FALSE(Shown("relayCoturnNote"));
  EXPECT_EQ(ShownRows(), (std::vector<std::string>{"staticURLsRow", "staticUsernameRow", "secretRow"}));
  // A STUN server only tells a client its public address and relays nothing, so a list with no
  // turn: or turns: entry counts as having no relay.
  Type("staticURLsEdit", "stun:only.example.com");
  EXPECT_EQ(Text("relayWarning"), "No relay address here yet, so nothing would be relayed.");
  EXPECT_EQ(Text("relayFooter"), "Test only checks the fields look right. It can't tell whether the password works.");

  // Saves a picture of the dialog when the variable names a file; ordinary runs skip this.
  if (const char* out = std::getenv("TINDRELL_RELAY_SCREENSHOT")) {
    Choose("Your own relay server (shared secret)");
    EXPECT_TRUE(dlg_->grab().save(QString::fromLocal8Bit(out), "PNG"));
  }
}

TEST_F(RelayGui, TestShowsTheOutcomeAndSaveSealsTheSecret) {
  Seed({});
  Start();
  Open();
  ASSERT_NE(dlg_, nullptr);

  Choose("Cloudflare");
  Type("cloudflareKeyIDEdit", "8f2a");
  // The secret is still empty, so the answer comes from the field check and no request is needed.
  // The word in brackets is the stored provider name, not the label in the list.
  EXPECT_EQ(RunTest(), "Didn't work: fill in every field for this provider first (cloudflare)");

  Choose("Username and password (any relay)");
  // Mixes a comma and a newline as separators. Of the three addresses the stun: one is not a
  // relay, which leaves the 2 that the result counts.
  Type("staticURLsEdit", "turn:a.example.com:3478, stun:b.example.com\nturns:a.example.com:5349");
  Type("staticUsernameEdit", "op");
  Type("secretEdit", "pw-kept-private");
  EXPECT_EQ(RunTest(), "Works — your provider offered 2 relay address(es).");
  // A test saves nothing.
  EXPECT_EQ(turn::loadTurnConfig(dir_.str()).Provider, "tindrell");

  D<QPushButton>("relaySave")->click();
  EXPECT_EQ(Text("relayResult"), "Saved. Your next connection uses it.");
  const auto saved = turn::loadTurnConfig(dir_.str());
  // The label "Username and password (any relay)" is stored as "static".
  EXPECT_EQ(saved.Provider, "static");
  EXPECT_EQ(saved.Secret, "pw-kept-private");
  auto file = platform::ReadFile(dir_.str() + "/settings.json");
  ASSERT_TRUE(file);
  // The secret came back through loadTurnConfig above, yet the raw bytes of the file must not
  // contain it: it is stored sealed.
  EXPECT_EQ(file->find("pw-kept-private"), std::string::npos);

  // Reopened, the dialog shows what was saved.
  D<QPushButton>("relayClose")->click();
  // The old dialog has to be gone from the window's children first, or Open() could find it again
  // in place of the new one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_->window()->findChild<app::RelayDialog*>("relayDialog") == nullptr; }));
  Open();
  EXPECT_EQ(D<QComboBox>("relayProvider")->currentText().toStdString(), "Username and password (any relay)");
  EXPECT_EQ(D<QLineEdit>("secretEdit")->text().toStdString(), "pw-kept-private");
  EXPECT_EQ(Text("relaySummary"), "Using Username and password (any relay).");
}

// Test says which addresses it would leave out rather than "Works" for a
// list the WebRTC stack would refuse whole; the field check says so first.
TEST_F(RelayGui, TestAndFieldCheckNameUnusableAddresses) {
  Seed({});
  Start();
  Open();
  ASSERT_NE(dlg_, nullptr);
  Choose("Your own relay server (shared secret)");
  // 99999 is above the highest port, 65535.
  Type("coturnURLEdit", "turn:relay.example.com:99999");
  EXPECT_EQ(Text("relayWarning"), "This relay address can't be used: the port must be a number from 1 to 65535.");
  // The scheme is accepted in capitals too, so the warning clears.
  Type("coturnURLEdit", "TURN:relay.example.com:3478");
  EXPECT_FALSE(Shown("relayWarning"));

  Choose("Username and password (any relay)");
  // One usable address and two bad ones: an unknown transport and a port out of range. That gives
  // "1 relay address(es)" with "2 addresses skipped".
  Type("staticURLsEdit", "TURN:relay.example.com:3478\nturns:relay.example.com:5349?transport=tls\nturn:relay.example.com:99999");
  Type("staticUsernameEdit", "op");
  Type("secretEdit", "pw");
  // Used for both the warning and the test result, so the two must give the same reasons in the
  // same words.
  const std::string skipped =
      "2 addresses skipped: \"turns:relay.example.com:5349?transport=tls\" (the only setting it may carry is "
      "transport=udp or transport=tcp), \"turn:relay.example.com:99999\" (the port must be a number from 1 to 65535)";
  EXPECT_EQ(Text("relayWarning"), "Some of these would be skipped (" + skipped + ").");
  EXPECT_EQ(RunTest(), "Works — your provider offered 1 relay address(es) (" + skipped + ").");
  Type("staticURLsEdit", "turn:relay.example.com:99999");
  EXPECT_EQ(Text("relayWarning"),
            "No relay address here can be used, so nothing would be relayed (1 address skipped: "
            "\"turn:relay.example.com:99999\" (the port must be a number from 1 to 65535)).");
  // User name and secret are still filled in. With its only address unusable, the list counts as
  // not filled in at all.
  EXPECT_EQ(RunTest(), "Didn't work: fill in every field for this provider first (static)");
}

// A secret is only ever shown, tested or saved for the provider it was saved
// or typed for: the Cloudflare stand-in records what each request carried.
TEST_F(RelayGui, EachProviderKeepsItsOwnSecret) {
  Seed({});
  turntest::Providers providers;
  ASSERT_TRUE(providers.Start("")) << providers.Output();
  auto settings = state::loadClientSettings(dir_.str());
  settings["turnCloudflareAPI"] = providers.base() + "/cf";
  ASSERT_FALSE(state::saveClientSettings(dir_.str(), settings));
  // The first value is the provider and the last its secret, so the dialog opens with a coturn
  // secret already saved.
  ASSERT_FALSE(turn::saveTurnConfig(
      dir_.str(), turn::TurnConfig{"coturn", "", "turn:relay.example.com:3478", "", "", "", "", "COTURN-SHARED-SECRET"}));
  Start();
  Open();
  ASSERT_NE(dlg_, nullptr);
  EXPECT_EQ(Secret(), "COTURN-SHARED-SECRET");

  Choose("Cloudflare");
  // The coturn secret must not stay in the field when the provider changes.
  EXPECT_EQ(Secret(), "");
  Type("cloudflareKeyIDEdit", "8f2a");
  // With no secret this test must send nothing. The request made by the next one is therefore
  // number 1, and the output is searched for a number 2 at the end.
  EXPECT_EQ(RunTest(), "Didn't work: fill in every field for this provider first (cloudflare)");
  Type("secretEdit", turntest::kCfToken);
  EXPECT_EQ(RunTest(), "Works — your provider offered 3 relay address(es).");
  auto first = providers.WaitFor("^request 1 (.*)$");
  ASSERT_TRUE(first) << providers.Output();
  EXPECT_NE(first->find(std::string("\"authorization\":\"Bearer ") + turntest::kCfToken + "\""), std::string::npos)
      << *first;

  // Switching back and forth finds each provider's own secret, the typed one
  // included.
  Choose("Your own relay server (shared secret)");
  EXPECT_EQ(Secret(), "COTURN-SHARED-SECRET");
  // No secret was ever typed or saved for this provider, so the field is empty and shows neither
  // of the other two.
  Choose("Username and password (any relay)");
  EXPECT_EQ(Secret(), "");
  Choose("Cloudflare");
  EXPECT_EQ(Secret(), turntest::kCfToken);

  D<QPushButton>("relaySave")->click();
  EXPECT_EQ(Text("relayResult"), "Saved. Your next connection uses it.");
  // Each secret is stored under "turnSecret." and its provider's name. Saving with Cloudflare
  // chosen must add its entry and keep the coturn one.
  const auto opened = turn::OpenSecrets(state::loadClientSettings(dir_.str()));
  EXPECT_EQ(opened.at("turnSecret.cloudflare"), turntest::kCfToken);
  EXPECT_EQ(opened.at("turnSecret.coturn"), "COTURN-SHARED-SECRET");

  D<QPushButton>("relayClose")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_->window()->findChild<app::RelayDialog*>("relayDialog") == nullptr; }));
  Open();
  EXPECT_EQ(D<QComboBox>("relayProvider")->currentText().toStdString(), "Cloudflare");
  EXPECT_EQ(Secret(), turntest::kCfToken);
  // After reopening, the secrets come from disk and not from what the closed dialog remembered,
  // including the one for a provider that isn't the saved choice.
  Choose("Your own relay server (shared secret)");
  EXPECT_EQ(Secret(), "COTURN-SHARED-SECRET");

  // One request was made, and no request ever carried the coturn secret.
  EXPECT_EQ(providers.Output().find("request 2 "), std::string::npos) << providers.Output();
  EXPECT_EQ(providers.Output().find("COTURN-SHARED-SECRET"), std::string::npos) << providers.Output();
}

TEST_F(RelayGui, OneTestAtATimeWhileTheProviderIsSlow) {
  Seed({});
  // A provider that takes the connection and never answers.
  auto silent = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  auto settings = state::loadClientSettings(dir_.str());
  // Port 0 let the system pick a free port, which is read back here. The listener has to stay open
  // until the end of the test: the system completes the connection though nobody accepts it,
  // whereas a closed port would fail at once.
  settings["turnCloudflareAPI"] = "http://127.0.0.1:" + std::to_string((*silent)->Port());
  ASSERT_FALSE(state::saveClientSettings(dir_.str(), settings));
  Start();
  Open();
  ASSERT_NE(dlg_, nullptr);
  Choose("Cloudflare");
  Type("cloudflareKeyIDEdit", "8f2a");
  Type("secretEdit", "token");
  // Clicked directly because RunTest() would wait for the end, and the state in between is what
  // matters here.
  D<QPushButton>("relayTest")->click();
  EXPECT_EQ(Text("relayResult"), "Asking your provider…");
  // Typing while it runs refreshes the dialog but starts no second test.
  Type("secretEdit", "token2");
  // All fields are filled in, so a refresh that looked only at them would turn Test back on. The
  // running request has to keep both buttons off.
  EXPECT_FALSE(D<QPushButton>("relayTest")->isEnabled());
  EXPECT_FALSE(D<QPushButton>("relaySave")->isEnabled());
  // The answer never comes; the request ends at the provider time limit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return D<QPushButton>("relayTest")->isEnabled(); }, 25000));
  // Only the start of the message is compared, as the rest gives the particular error.
  EXPECT_EQ(Text("relayResult").rfind("Didn't work: could not reach the provider: ", 0), 0u) << Text("relayResult");
  (*silent)->Close();
}

}  // namespace
