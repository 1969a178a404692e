/*
 * Lays out the window's widgets and fills the table and the summary line from the activity log.
 * The constructor, the check box and the Refresh button all go through reload(), which reads the
 * log anew, turns the entries into rows and replaces what the table held. The filter's state is
 * kept only in the check box, so reload() asks it each time.
 */
#include "app/activity/activitywindow.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "app/rowtable.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

activityModel::activityModel(QObject* parent) : RowModel(kActivityColumns, activityCellText, parent) {}

ActivityWindow::ActivityWindow(const AppContext& app_, std::optional<state::PeerRecord> selected_, QWidget* owner)
    : QDialog(owner), app(app_), selected(std::move(selected_)) {
  setObjectName("activityWindow");
  setModal(true);
  setWindowTitle(q(kActivityTitle));
  setMinimumSize(760, 420);
  auto* v = new QVBoxLayout(this);
  onlyChk = new QCheckBox(q(kActivityOnlySelected));
  onlyChk->setObjectName("activityOnlySelected");
  onlyChk->setEnabled(selected.has_value());
  onlyChk->setChecked(selected.has_value());
  v->addWidget(onlyChk);
  model = new activityModel;
  v->addWidget(rowTable("activityTable", model, {150, 80, 130, 220, 130}), 1);
  auto* bottom = new QHBoxLayout;
  summaryLbl = new QLabel;
  summaryLbl->setObjectName("activitySummary");
  summaryLbl->setTextFormat(Qt::PlainText);
  auto* refreshBtn = new QPushButton("Refresh");
  auto* closeBtn = new QPushButton("Close");
  refreshBtn->setObjectName("refreshBtn");
  closeBtn->setObjectName("closeBtn");
  for (auto* b : {refreshBtn, closeBtn}) b->setAutoDefault(false);
  bottom->addWidget(summaryLbl, 1);
  bottom->addWidget(refreshBtn);
  bottom->addWidget(closeBtn);
  v->addLayout(bottom);
  // Connected after setChecked(), so the initial check mark does not call reload() while model and
  // summaryLbl are still null.
  QObject::connect(onlyChk, &QCheckBox::toggled, this, [this] { reload(); });
  QObject::connect(refreshBtn, &QPushButton::clicked, this, [this] { reload(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  reload();
}

void ActivityWindow::reload() {
  // The log is local and bounded (two files of at most 4 MiB), so it is read
  // here rather than on a background task.
  activity::Listing listing;
  // Without a log the listing stays empty, and the code below still sets the summary and clears
  // the table.
  if (app.activity) {
    auto got = app.activity->Read();
    if (!got.ok()) {
      summaryLbl->setText(q(shownError(got.error())));
      // Rows from an earlier read must not stay beside the error text.
      model->setRows({});
      return;
    }
    listing = std::move(*got);
  }
  const bool only = selected && onlyChk->isChecked();
  auto rows = activityRows(listing.entries, only ? std::string_view(selected->peer_pubkey) : std::string_view());
  // Read() got no query, so listing.entries counts all machines: with 3 rows out of 10 entries the
  // summary is given 3 and 10. It has to be built before rows is moved from.
  summaryLbl->setText(q(activitySummary(rows.size(), listing.entries.size(), listing.unreadable,
                                        only ? std::string_view(selected->name) : std::string_view())));
  model->setRows(std::move(rows));
}

}  // namespace tindrell::app
