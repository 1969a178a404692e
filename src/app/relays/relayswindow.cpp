#include "app/relays/relayswindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "app/rowtable.hpp"
#include "base/clock.hpp"

namespace tindrell::app {

RelaysWindow::RelaysWindow(std::function<std::vector<nostr::RelayStatus>()> status_, QWidget* owner)
    : QDialog(owner), status(std::move(status_)) {
  setObjectName("relaysWindow");
  setWindowTitle("Relays");
  setMinimumSize(940, 300);
  auto* v = new QVBoxLayout(this);
  summaryLbl = new QLabel;
  summaryLbl->setObjectName("relaysSummary");
  summaryLbl->setTextFormat(Qt::PlainText);
  v->addWidget(summaryLbl);
  model = new textRowModel({"Relay", "State", "Last event", "Last OK", "Problem", "Limits"});
  v->addWidget(rowTable("relaysTable", model, {230, 100, 90, 80, 220}), 1);
  auto* bottom = new QHBoxLayout;
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("closeBtn");
  closeBtn->setAutoDefault(false);
  bottom->addStretch(1);
  bottom->addWidget(closeBtn);
  v->addLayout(bottom);
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  auto* timer = new QTimer(this);
  timer->setInterval(2000);
  QObject::connect(timer, &QTimer::timeout, this, [this] { refresh(); });
  timer->start();
  refresh();
}

void RelaysWindow::refresh() {
  const auto all = status();
  const auto now = base::UnixSeconds(base::SystemNow());
  std::vector<std::vector<std::string>> rows;
  rows.reserve(all.size());
  for (const auto& s : all) {
    auto r = nostr::RowFor(s, now);
    rows.push_back({r.url, r.state, r.lastEvent, r.lastOK, r.problem, r.limits});
  }
  model->setRows(std::move(rows));
  summaryLbl->setText(q(nostr::RelaySummary(all) + "."));
}

}  // namespace tindrell::app
