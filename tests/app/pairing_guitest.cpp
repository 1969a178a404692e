// Adding machines from the desktop app: the add-machine dialog against the
// agent simulator typing the code, and the approvals inbox against machines
// asking to join (the simulator's join mode, or requests handed to the
// session directly where the order of arrival has to be known).
#include <QPlainTextEdit>
#include <QTableView>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "app/approvals/approvalmodel.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "enroll/approvals.hpp"
#include "fixture.hpp"
#include "nostr/identity.hpp"
#include "nostr/relay.hpp"
#include "pairing/pairing.hpp"
#include "proto/proto.hpp"

using namespace guitest;

namespace {

// Steps taken while modal windows are up: each acts once its condition
// holds, in order, looked at every 5 ms by the event loop the modal window
// runs. An action that opens a modal window of its own returns only when it
// closes; the steps after it go on inside that window's loop. A step that
// never becomes ready fails the test and closes every modal window, so the
// test does not hang.
class Steps {
 public:
  struct Step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  explicit Steps(std::vector<Step> steps, std::chrono::seconds limit = 150s)
      : steps_(std::move(steps)), until_(std::chrono::steady_clock::now() + limit) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  bool done() const { return next_ == steps_.size(); }

 private:
  void Tick() {
    if (done()) return;
    if (std::chrono::steady_clock::now() > until_) {
      ADD_FAILURE() << "step never came: " << steps_[next_].what;
      next_ = steps_.size();
      while (QWidget* w = QApplication::activeModalWidget()) w->close();
    } else if (steps_[next_].ready()) {
      // Off this timer's own slot: Qt does not fire a timer again while its
      // slot runs, and an action may stay inside a modal window's loop.
      QTimer::singleShot(0, [act = steps_[next_++].act] { act(); });
    }
  }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point until_;
  QTimer timer_;
};

// The open modal window with this object name, or null.
QWidget* Modal(const char* name) {
  QWidget* w = QApplication::activeModalWidget();
  return w && w->objectName() == name ? w : nullptr;
}
QMessageBox* Box(const std::string& title) {
  auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  return b && b->windowTitle().toStdString() == title ? b : nullptr;
}
template <class T>
T* In(const char* window, const char* name) {
  QWidget* w = Modal(window);
  return w ? w->findChild<T*>(name) : nullptr;
}
std::string TextOf(const char* window, const char* label) {
  auto* l = In<QLabel>(window, label);
  return l ? l->text().toStdString() : std::string();
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The code a dialog shows, read back into its secret; the check character
// must agree.
std::optional<pairing::Code> ParseShownCode(const std::string& shown) {
  static const std::regex form("PK1-([0-9A-Z]{4})-([0-9A-Z]{4})-[0-9A-Z]");
  std::smatch m;
  if (!std::regex_match(shown, m, form)) return std::nullopt;
  std::uint64_t bits = 0;
  for (char c : m[1].str() + m[2].str()) {
    const auto at = pairing::kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | at;
  }
  std::array<std::uint8_t, pairing::kCodeBytes> secret{};
  for (int i = 4; i >= 0; --i, bits >>= 8) secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits);
  pairing::Code code(secret);
  if (code.String() != shown) return std::nullopt;
  return code;
}

class Pairing : public AppGui {
 protected:
  app::App& StartFast(const std::function<void(app::AppTimings&)>& tweak = {}) {
    app_ = std::make_unique<app::App>(dir_.str(), nullptr);
    app_->askWelcomeHook = [] { return app::welcomeChoice::create; };
    app_->timings.pingTimeout = 2s;
    app_->timings.syncCoalesce = 100ms;
    app_->timings.beaconEvery = 300ms;
    if (tweak) tweak(app_->timings);
    auto r = app_->start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    EXPECT_TRUE(app_->waitConnected(20s));
    return *app_;
  }

  std::vector<state::PeerRecord> Stored() {
    auto st = state::OpenStore(dir_.str());
    auto peers = (*st)->Peers();
    EXPECT_TRUE(peers.ok());
    return peers.ok() ? *peers : std::vector<state::PeerRecord>{};
  }

  // A machine that knows the code shown in the open dialog, on the suite's
  // relay unless told otherwise.
  void StartTyping(std::unique_ptr<testsupport::Agent>& machine, const std::vector<std::string>& extra = {},
                   std::string relay = {}) {
    auto* edit = In<QLineEdit>("addMachineDialog", "codeEdit");
    ASSERT_NE(edit, nullptr);
    const std::string code = edit->text().toStdString();
    ASSERT_TRUE(ParseShownCode(code)) << code;
    std::vector<std::string> args = {"--pair", code};
    args.insert(args.end(), extra.begin(), extra.end());
    machine = std::make_unique<testsupport::Agent>();
    ASSERT_TRUE(machine->Start({relay.empty() ? relay_->url() : relay}, sandbox_->str(), args)) << machine->Output();
  }
  static std::string SAS(const testsupport::Agent& m) {
    std::smatch got;
    const std::string out = m.Output();
    static const std::regex sas("agent sas ([0-9]{6})");
    return std::regex_search(out, got, sas) ? got[1].str() : std::string();
  }

  // A join request handed to the session as its receive workers would.
  void Ask(const std::string& device, const std::string& author, const std::string& hostname) {
    proto::PairHello h;
    h.device_pk = device;
    h.hostname = hostname;
    h.os = "linux";
    h.proto_v = 1;
    auto env = *proto::NewEnvelope(proto::kTypePairHello, h);
    // The watcher starts listening on its own task.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app_->session()->deliver(env, author, base::SystemNow()); }, 10000));
  }

  // A relay of the test's own, for a test that takes it away: the suite's
  // relay serves the other tests.
  void OwnRelay(testsupport::Relay& own) {
    ASSERT_TRUE(own.Start()) << own.Output();
    setenv("TINDRELL_RELAYS", own.url().c_str(), 1);
  }
  // Stops that relay and waits until the session has noticed.
  void LoseRelay(testsupport::Relay& own) {
    own.Stop();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto health = app_->session()->Health();
          return std::none_of(health.begin(), health.end(), [](const auto& h) { return h.Connected; });
        },
        30000));
  }

  bool WaitAsking(const std::string& text) {
    return QTest::qWaitFor(
        [&] {
          auto* b = W<QPushButton>("approvalsBtn");
          return b->isVisibleTo(app_->window()) && b->text().toStdString() == text;
        },
        30000);
  }
  static std::vector<enroll::PendingApproval> Rows() {
    auto* t = In<QTableView>("approvalsWindow", "approvalsTable");
    return t ? qobject_cast<app::approvalModel*>(t->model())->rows() : std::vector<enroll::PendingApproval>{};
  }
  static void PickRow(int row) {
    auto* t = In<QTableView>("approvalsWindow", "approvalsTable");
    ASSERT_NE(t, nullptr);
    t->setCurrentIndex(t->model()->index(row, 0));
  }
  static void Press(const char* window, const char* button) {
    auto* b = In<QPushButton>(window, button);
    ASSERT_NE(b, nullptr) << button;
    b->click();
  }
};

TEST_F(Pairing, MatchingCodesPutTheMachineInTheTable) {
  Seed({});
  StartFast();
  std::unique_ptr<testsupport::Agent> machine;
  std::string question;
  Steps steps({
      {"the dialog", [] { return Modal("addMachineDialog"); },
       [&] {
         // The code is on screen while the first beacon is still being mined.
         EXPECT_EQ(TextOf("addMachineDialog", "addStatus"), "Waiting for the machine…");
         StartTyping(machine, {"--pair-name", "build-01"});
       }},
      {"the comparison question", [&] { return Box("Is this your machine?") && !SAS(*machine).empty(); },
       [&] {
         question = Box("Is this your machine?")->text().toStdString();
         Box("Is this your machine?")->button(QMessageBox::Yes)->click();
       }},
  });
  Click("addMachineBtn");  // returns when the dialog closes
  ASSERT_TRUE(steps.done());
  ASSERT_TRUE(machine);
  EXPECT_NE(question.find("\n\n        " + SAS(*machine) + "\n\nDo the codes match?"), std::string::npos) << question;
  EXPECT_EQ(StatusLine(), "Added build-01.");
  EXPECT_EQ(Names(), std::vector<std::string>{"build-01"});
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].peer_pubkey, machine->pubkey());
  EXPECT_FALSE(stored[0].skip_sas);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return W<QPlainTextEdit>("output")->toPlainText().toStdString().find("Added build-01.") != std::string::npos; },
      5000));
}

TEST_F(Pairing, AnsweringNoStoresNothing) {
  Seed({});
  StartFast();
  std::unique_ptr<testsupport::Agent> machine;
  Steps steps({
      {"the dialog", [] { return Modal("addMachineDialog"); }, [&] { StartTyping(machine); }},
      {"the comparison question", [] { return Box("Is this your machine?"); },
       [] { Box("Is this your machine?")->button(QMessageBox::No)->click(); }},
      {"the refusal shown", [] { return TextOf("addMachineDialog", "addStatus") == "That machine said no."; },
       [&] {
         EXPECT_EQ(StatusLine(), "Pairing declined.");
         Press("addMachineDialog", "cancelBtn");
       }},
  });
  Click("addMachineBtn");
  ASSERT_TRUE(steps.done());
  ASSERT_TRUE(machine);
  ASSERT_TRUE(QTest::qWaitFor([&] { return machine->Output().find("agent pair refused by client") != std::string::npos; },
                              30000))
      << machine->Output();
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(StatusLine(), "Pairing declined.");  // the run had ended before the dialog closed
}

TEST_F(Pairing, CancelMidRunStopsTheBeacon) {
  Seed({});
  StartFast();
  // Beacons are addressed to the code's rendezvous key; the relay shows how
  // many went out.
  // Named, not a structured binding: clang 14 refuses to capture those.
  auto relayCancel = base::WithCancel(base::Context::Background());
  const base::Context rctx = relayCancel.first;
  const auto rcancel = relayCancel.second;
  std::shared_ptr<nostr::RelayConnection> conn;
  std::shared_ptr<nostr::RelaySubscription> sub;
  int beacons = 0;
  auto count = [&] {
    while (sub && sub->Events().TryRecv()) ++beacons;
    return beacons;
  };
  Steps steps({
      {"the dialog", [] { return Modal("addMachineDialog"); },
       [&] {
         auto code = ParseShownCode(In<QLineEdit>("addMachineDialog", "codeEdit")->text().toStdString());
         ASSERT_TRUE(code);
         auto derived = pairing::Derive(*code);
         ASSERT_TRUE(derived.ok());
         auto dialed = nostr::DialRelay(rctx, relay_->url());
         ASSERT_TRUE(dialed.ok());
         conn = *dialed;
         nostr::Filter f;
         f.kinds = {1059};
         f.tags["p"] = {derived->PKRendezvous};
         auto s = conn->Subscribe(rctx, f, 256);
         ASSERT_TRUE(s.ok());
         sub = *s;
       }},
      {"two beacons", [&] { return count() >= 2; }, [] { Press("addMachineDialog", "cancelBtn"); }},
  });
  Click("addMachineBtn");
  ASSERT_TRUE(steps.done());
  // Shown once the run has returned, and the run stops its beacon first.
  ASSERT_TRUE(WaitStatusLine("Pairing cancelled.", 30000)) << StatusLine();
  const int at_cancel = count();
  // Ten beacon intervals: a beacon task left running would have sent more.
  QTest::qWait(3000);
  EXPECT_EQ(count(), at_cancel);
  rcancel();
  conn->Close("done");
}

// The dialog tells the operator the code is no longer offered once the
// shown validity is over; the run goes on behind that text for the code's
// own lifetime, so a machine that types it late still gets through.
TEST_F(Pairing, ALateMachineGetsThroughAfterTheExpiryText) {
  Seed({});
  StartFast([](app::AppTimings& t) { t.codeShownValid = 3s; });
  std::unique_ptr<testsupport::Agent> machine;
  std::string counting;
  Steps steps({
      {"the countdown",
       [] { return TextOf("addMachineDialog", "addStatus").rfind("Waiting for the machine… Code valid for 0:0", 0) == 0; },
       [&] { counting = TextOf("addMachineDialog", "addStatus"); }},
      {"the expiry text",
       [] {
         return TextOf("addMachineDialog", "addStatus") == "This code has expired — cancel and add the machine again.";
       },
       [&] { StartTyping(machine, {"--pair-name", "late-01"}); }},
      {"the comparison question", [&] { return Box("Is this your machine?") && !SAS(*machine).empty(); },
       [] { Box("Is this your machine?")->button(QMessageBox::Yes)->click(); }},
  });
  Click("addMachineBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_TRUE(std::regex_match(counting, std::regex("Waiting for the machine… Code valid for 0:0[12]"))) << counting;
  EXPECT_EQ(StatusLine(), "Added late-01.");
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].peer_pubkey, machine->pubkey());
}

// Nobody types the code: the expiry text comes first, and when the code's
// lifetime is over the run fails with its reason, which the countdown then
// leaves standing.
TEST_F(Pairing, TheCodesLifetimeEndsTheRunBehindTheExpiryText) {
  Seed({});
  StartFast([](app::AppTimings& t) {
    t.codeShownValid = 1s;
    t.codeLifetime = 4s;
  });
  const std::string failed = "Pairing failed: client: pair code expired before the machine answered";
  Steps steps({
      {"the expiry text",
       [] {
         return TextOf("addMachineDialog", "addStatus") == "This code has expired — cancel and add the machine again.";
       },
       [] {}},
      {"the run's end", [&] { return TextOf("addMachineDialog", "addStatus") == failed; },
       [&] {
         EXPECT_EQ(StatusLine(), failed);
         // Two more ticks of the countdown: the reason stays.
         QTest::qWait(2200);
         EXPECT_EQ(TextOf("addMachineDialog", "addStatus"), failed);
         Press("addMachineDialog", "cancelBtn");
       }},
  });
  Click("addMachineBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_EQ(StatusLine(), failed);  // closing after the run had ended adds nothing
  EXPECT_TRUE(Stored().empty());
}

// The operator says Yes to the comparison, but no relay is left to carry
// the answer: the run fails with the reason and nothing is stored.
TEST_F(Pairing, AComparisonAnswerThatCannotBeSentFailsTheRun) {
  testsupport::Relay own;
  OwnRelay(own);
  Seed({});
  StartFast();
  std::unique_ptr<testsupport::Agent> machine;
  Steps steps({
      {"the dialog", [] { return Modal("addMachineDialog"); }, [&] { StartTyping(machine, {}, own.url()); }},
      {"the comparison question", [&] { return Box("Is this your machine?") && !SAS(*machine).empty(); },
       [&] {
         LoseRelay(own);
         Box("Is this your machine?")->button(QMessageBox::Yes)->click();
       }},
      {"the failure", [] { return TextOf("addMachineDialog", "addStatus").rfind("Pairing failed: ", 0) == 0; },
       [] { Press("addMachineDialog", "cancelBtn"); }},
  });
  Click("addMachineBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_EQ(StatusLine(), "Pairing failed: E_IO: no relay is connected");
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(Names().empty());
}

TEST_F(Pairing, JoinRequestAddedFromTheInbox) {
  Seed({});
  StartFast();
  TempDir sb;
  testsupport::Agent asking;
  ASSERT_TRUE(asking.Start({relay_->url()}, sb.str(), {"--join", app_->session()->PublicKey(), "--hostname", "db-7"}))
      << asking.Output();
  ASSERT_TRUE(WaitAsking("1 machine asking"));
  EXPECT_EQ(StatusLine(), "1 machine asking to join. See the button on the left.");
  std::string question;
  Steps steps({
      {"the inbox", [] { return Modal("approvalsWindow") && Rows().size() == 1; },
       [] {
         EXPECT_FALSE(In<QPushButton>("approvalsWindow", "refuseAllBtn")->isEnabled());  // one machine
         In<QTableView>("approvalsWindow", "approvalsTable")->setCurrentIndex({});
         Press("approvalsWindow", "approveBtn");  // nothing picked
         EXPECT_EQ(TextOf("approvalsWindow", "approvalStatus"), "Pick a machine in the list first.");
         PickRow(0);
         EXPECT_EQ(TextOf("approvalsWindow", "approvalId").rfind("ID: ", 0), 0u);
         Press("approvalsWindow", "approveBtn");
       }},
      {"the question", [] { return Box("Add this machine?"); },
       [&] {
         question = Box("Add this machine?")->text().toStdString();
         Box("Add this machine?")->button(QMessageBox::Yes)->click();
       }},
      {"the answer", [] { return TextOf("approvalsWindow", "approvalStatus") == "Added db-7."; },
       [] { Press("approvalsWindow", "closeBtn"); }},
  });
  Click("approvalsBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_EQ(question.rfind("db-7 (ID " + asking.pubkey().substr(0, 8) + "…", 0), 0u) << question;
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].peer_pubkey, asking.pubkey());
  EXPECT_TRUE(stored[0].skip_sas);
  EXPECT_EQ(Names(), std::vector<std::string>{"db-7"});
  EXPECT_FALSE(W<QPushButton>("approvalsBtn")->isVisibleTo(app_->window()));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return asking.Output().find("agent join accepted skip_sas=true") != std::string::npos; }, 30000))
      << asking.Output();
}

TEST_F(Pairing, RefusedMachineNeverComesBack) {
  Seed({});
  StartFast();
  TempDir sb;
  const std::string keyFile = (fs::path(sb.str()) / "agent.key").string();
  const std::vector<std::string> asks = {"--join", app_->session()->PublicKey(), "--hostname", "nosy",
                                         "--key-file", keyFile, "--join-every-ms", "200"};
  auto asking = std::make_unique<testsupport::Agent>();
  ASSERT_TRUE(asking->Start({relay_->url()}, sb.str(), asks)) << asking->Output();
  const std::string refused = asking->pubkey();
  ASSERT_TRUE(WaitAsking("1 machine asking"));
  Steps steps({
      {"the inbox", [] { return Modal("approvalsWindow") && Rows().size() == 1; },
       [] {
         PickRow(0);
         Press("approvalsWindow", "refuseBtn");
       }},
      {"the answer", [] { return TextOf("approvalsWindow", "approvalStatus") == "Refused nosy."; },
       [] { Press("approvalsWindow", "closeBtn"); }},
  });
  Click("approvalsBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_FALSE(W<QPushButton>("approvalsBtn")->isVisibleTo(app_->window()));
  EXPECT_TRUE(Stored().empty());
  const fs::path file = dir_.path() / "dismissed-approvals.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[\n  \"" + refused + "\"\n]\n");
#ifndef _WIN32  // Windows keeps it private by the profile folder's access list, not by mode bits
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  ASSERT_TRUE(QTest::qWaitFor([&] { return asking->Output().find("agent join refused") != std::string::npos; }, 30000));

  // Next start: the machine asks again, over the relay and in another
  // spelling of its key, before a newcomer does. Only the newcomer shows.
  asking->Stop();
  app_->shutdown();
  app_.reset();
  StartFast();
  asking = std::make_unique<testsupport::Agent>();
  ASSERT_TRUE(asking->Start({relay_->url()}, sb.str(), asks)) << asking->Output();
  ASSERT_EQ(asking->pubkey(), refused);
  ASSERT_TRUE(QTest::qWaitFor([&] { return asking->Output().find("agent join requested") != std::string::npos; },
                              30000));
  Ask(Upper(refused), refused, "nosy");
  const std::string newcomer = RandomKey();
  Ask(newcomer, newcomer, "newcomer");
  ASSERT_TRUE(WaitAsking("1 machine asking"));
  std::vector<enroll::PendingApproval> rows;
  Steps look({{"the inbox", [] { return Modal("approvalsWindow"); },
               [&] {
                 rows = Rows();
                 Press("approvalsWindow", "closeBtn");
               }}});
  Click("approvalsBtn");
  ASSERT_TRUE(look.done());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DevicePK(), newcomer);
}

// The operator adds a machine from the inbox, but the relay is gone: the
// window says why, the machine stays waiting with the buttons back, and
// nothing is stored or remembered as refused.
TEST_F(Pairing, AnInboxAnswerThatCannotBeSentLeavesTheMachineWaiting) {
  testsupport::Relay own;
  OwnRelay(own);
  Seed({});
  StartFast();
  // A key on the curve: the answer must get as far as the relay.
  const std::string key = nostr::NewIdentity()->PublicKey();
  Ask(key, key, "far-away");
  ASSERT_TRUE(WaitAsking("1 machine asking"));
  std::string shown;
  std::vector<enroll::PendingApproval> left;
  Steps steps({
      {"the inbox", [] { return Modal("approvalsWindow") && Rows().size() == 1; },
       [] {
         PickRow(0);
         Press("approvalsWindow", "approveBtn");
       }},
      {"the question", [] { return Box("Add this machine?"); },
       [&] {
         LoseRelay(own);
         Box("Add this machine?")->button(QMessageBox::Yes)->click();
       }},
      {"the failure",
       [] { return TextOf("approvalsWindow", "approvalStatus").rfind("Could not send your answer: ", 0) == 0; },
       [&] {
         shown = TextOf("approvalsWindow", "approvalStatus");
         left = Rows();
         EXPECT_TRUE(In<QPushButton>("approvalsWindow", "approveBtn")->isEnabled());
         EXPECT_TRUE(In<QPushButton>("approvalsWindow", "refuseBtn")->isEnabled());
         Press("approvalsWindow", "closeBtn");
       }},
  });
  Click("approvalsBtn");
  ASSERT_TRUE(steps.done());
  EXPECT_EQ(shown, "Could not send your answer: client: send pair.confirm: E_IO: no relay is connected");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].DevicePK(), key);
  EXPECT_EQ(W<QPushButton>("approvalsBtn")->text().toStdString(), "1 machine asking");
  EXPECT_TRUE(W<QPushButton>("approvalsBtn")->isVisibleTo(app_->window()));
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "dismissed-approvals.json"));
}

TEST_F(Pairing, OneRowPerKeyInAnyCaseAndAFloodIsShown) {
  Seed({});
  StartFast();
  const std::string key = RandomKey();
  Ask(Upper(key), key, "first-name");
  ASSERT_TRUE(WaitAsking("1 machine asking"));
  // More machines than the watch keeps in mind: it forgets the first, which
  // then asks again in the other spelling and is reported again.
  for (std::size_t i = 0; i < enroll::kApprovalKeysRemembered; ++i) {
    const std::string k = RandomKey();
    Ask(k, k, "flood-" + std::to_string(i));
  }
  Ask(key, key, "second-name");
  const std::string marker = RandomKey();
  Ask(marker, marker, "marker");
  const std::string want = std::to_string(enroll::kApprovalKeysRemembered + 2) + " machines asking";
  ASSERT_TRUE(WaitAsking(want)) << W<QPushButton>("approvalsBtn")->text().toStdString();
  std::vector<enroll::PendingApproval> rows;
  std::string flood;
  Steps look({{"the inbox", [] { return Modal("approvalsWindow"); },
               [&] {
                 rows = Rows();
                 auto* l = In<QLabel>("approvalsWindow", "floodLbl");
                 if (l && l->isVisibleTo(Modal("approvalsWindow"))) flood = l->text().toStdString();
                 EXPECT_TRUE(In<QPushButton>("approvalsWindow", "refuseAllBtn")->isEnabled());
                 Press("approvalsWindow", "closeBtn");
               }}});
  Click("approvalsBtn");
  ASSERT_TRUE(look.done());
  ASSERT_EQ(rows.size(), enroll::kApprovalKeysRemembered + 2);
  const auto same = std::count_if(rows.begin(), rows.end(),
                                  [&](const auto& a) { return app::approvalKey(a.DevicePK()) == key; });
  EXPECT_EQ(same, 1);
  EXPECT_EQ(rows.front().Hello.hostname, "second-name");  // newest details, first place in the queue
  EXPECT_NE(flood.find("flooding"), std::string::npos) << flood;
}

}  // namespace
