// The relays the app uses, as the status row and the relays window show
// them: one local relay that works and one address nothing listens on.
#include <QAbstractItemModel>
#include <QPushButton>
#include <QTableView>
#include <algorithm>
#include <fstream>

#include "fixture.hpp"

namespace guitest {
namespace {

class RelaysGui : public AppGui {};

std::string Cell(QAbstractItemModel* m, int row, int col) { return m->index(row, col).data().toString().toStdString(); }

TEST_F(RelaysGui, TheStatusRowCountsTheRelaysAndOpensTheirWindow) {
  setenv("TINDRELL_RELAYS", (relay_->url() + ",ws://127.0.0.1:1").c_str(), 1);
  Seed({});
  Start();
  auto* btn = W<QPushButton>("relaysBtn");
  ASSERT_NE(btn, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return btn->text() == "Relays: 1 of 2 connected"; }, 15000))
      << btn->text().toStdString();
  EXPECT_EQ(btn->styleSheet().toStdString(), "");  // half is not too few

  std::vector<std::vector<std::string>> rows;
  std::string summary;
  ModalAnswer look([&](QWidget* w) {
    auto* table = w->findChild<QTableView*>("relaysTable");
    auto* label = w->findChild<QLabel*>("relaysSummary");
    if (table && label) {
      summary = label->text().toStdString();
      for (int r = 0; r < table->model()->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < table->model()->columnCount(); ++c) row.push_back(Cell(table->model(), r, c));
        rows.push_back(row);
      }
    }
    w->close();
  });
  btn->click();
  ASSERT_TRUE(look.answered());
  EXPECT_EQ(look.title(), "Relays");
  EXPECT_EQ(summary, "Relays: 1 of 2 connected.");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], relay_->url());
  EXPECT_EQ(rows[0][1], "connected");
  EXPECT_EQ(rows[0][4], "");
  EXPECT_EQ(rows[1][0], "ws://127.0.0.1:1");
  EXPECT_EQ(rows[1][1], "not connected");
  EXPECT_EQ(rows[1][4], "not reachable");
}

// With no relay reachable the count turns red.
TEST_F(RelaysGui, NoRelayReachableIsShownInRed) {
  setenv("TINDRELL_RELAYS", "ws://127.0.0.1:1,ws://127.0.0.1:2", 1);
  Seed({});
  app_ = std::make_unique<app::App>(dir_.str(), nullptr);
  app_->timings.connectWait = std::chrono::milliseconds(200);
  auto r = app_->start();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto* btn = W<QPushButton>("relaysBtn");
  ASSERT_NE(btn, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return btn->text() == "Relays: 0 of 2 connected"; }, 15000))
      << btn->text().toStdString();
  EXPECT_NE(btn->styleSheet().toStdString().find("#c62828"), std::string::npos) << btn->styleSheet().toStdString();
}

// What each relay's information document states is shown beside it, and
// the demands no event of ours meets (payment, proof of work) say so in the
// problem column.
TEST_F(RelaysGui, TheWindowShowsWhatEachRelayDemands) {
  testsupport::Relay signIn, paid, pow;
  ASSERT_TRUE(signIn.Start(0, {"--auth", "--info-max-message", "65536", "--info-max-content", "8000"})) << signIn.Output();
  ASSERT_TRUE(paid.Start(0, {"--info-payment"})) << paid.Output();
  ASSERT_TRUE(pow.Start(0, {"--info-min-pow", "28"})) << pow.Output();
  setenv("TINDRELL_RELAYS", (signIn.url() + "," + paid.url() + "," + pow.url()).c_str(), 1);
  Seed({});
  Start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        auto all = app_->session()->RelayStatus();
        return all.size() == 3 && std::all_of(all.begin(), all.end(), [](const auto& s) { return s.info.has_value(); });
      },
      15000))
      << "the relays' documents were never read";
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head;
  ModalAnswer look([&](QWidget* w) {
    if (auto* table = w->findChild<QTableView*>("relaysTable")) {
      auto* m = table->model();
      for (int c = 0; c < m->columnCount(); ++c) head.push_back(m->headerData(c, Qt::Horizontal).toString().toStdString());
      for (int r = 0; r < m->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < m->columnCount(); ++c) row.push_back(Cell(m, r, c));
        rows.push_back(row);
      }
    }
    w->close();
  });
  W<QPushButton>("relaysBtn")->click();
  ASSERT_TRUE(look.answered());
  ASSERT_EQ(head.size(), 6u);
  EXPECT_EQ(head[4], "Problem");
  EXPECT_EQ(head[5], "Limits");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], signIn.url());
  EXPECT_EQ(rows[0][4], "");
  EXPECT_EQ(rows[0][5], "sign-in required; writes restricted; messages up to 64 KiB; content up to 8000 characters");
  EXPECT_EQ(rows[1][0], paid.url());
  EXPECT_EQ(rows[1][4], "takes events only from paying accounts");
  EXPECT_EQ(rows[1][5], "paid relay; messages up to 1024 KiB");
  EXPECT_EQ(rows[2][0], pow.url());
  EXPECT_EQ(rows[2][4], "needs proof of work of 28 bits, which this client's requests do not carry");
  EXPECT_EQ(rows[2][5], "proof of work of 28 bits; messages up to 1024 KiB");
}

// Connecting reads each relay's information document, and that read must
// not bring in the general HTTP library (libcurl and the libraries it pulls
// in): the app carries it only once an update check or a TURN provider asks.
TEST_F(RelaysGui, LearningARelaysLimitsLoadsNoHttpLibrary) {
  testsupport::Relay limited;
  ASSERT_TRUE(limited.Start(0, {"--info-max-message", "4096"})) << limited.Output();
  setenv("TINDRELL_RELAYS", limited.url().c_str(), 1);
  Seed({});
  Start();
  auto limit = [&]() -> std::int64_t {
    auto all = app_->session()->RelayStatus();
    return all.size() == 1 && all[0].maxMessageLength ? *all[0].maxMessageLength : 0;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return limit() != 0; }, 15000)) << "the relay's limit was never learned";
  EXPECT_EQ(limit(), 4096);
#ifdef __linux__
  std::ifstream maps("/proc/self/maps");
  ASSERT_TRUE(maps.good());
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
#endif
}

}  // namespace
}  // namespace guitest
