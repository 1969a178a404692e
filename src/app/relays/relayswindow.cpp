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

int relayModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int relayModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant relayModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const nostr::RelayRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case 0: return q(r.url);
    case 1: return q(r.state);
    case 2: return q(r.lastEvent);
    case 3: return q(r.lastOK);
    case 4: return q(r.problem);
    default: return {};
  }
}

QVariant relayModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kHeads[] = {"Relay", "State", "Last event", "Last OK", "Problem"};
  if (section < 0 || section > 4) return {};
  return QString(kHeads[section]);
}

void relayModel::setRows(std::vector<nostr::RelayRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

RelaysWindow::RelaysWindow(std::function<std::vector<nostr::RelayStatus>()> status_, QWidget* owner)
    : QDialog(owner), status(std::move(status_)) {
  setObjectName("relaysWindow");
  setWindowTitle("Relays");
  setMinimumSize(720, 300);
  auto* v = new QVBoxLayout(this);
  summaryLbl = new QLabel;
  summaryLbl->setObjectName("relaysSummary");
  summaryLbl->setTextFormat(Qt::PlainText);
  v->addWidget(summaryLbl);
  model = new relayModel;
  v->addWidget(rowTable("relaysTable", model, {230, 100, 90, 80}), 1);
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
  std::vector<nostr::RelayRow> rows;
  rows.reserve(all.size());
  for (const auto& s : all) rows.push_back(nostr::RowFor(s, now));
  model->setRows(std::move(rows));
  summaryLbl->setText(q(nostr::RelaySummary(all) + "."));
}

}  // namespace tindrell::app
