/*
 * Serves a vector of rows to Qt's table views. A view pulls its cells through data(), and the two
 * setters change the vector and send the signals that make attached views read it again. A row's
 * index in the vector is its row in the table, so the order given to setRows is the order shown.
 */
#include "app/mainwindow/peermodel.hpp"

#include "proto/unicode.hpp"

namespace tindrell::app {

// A valid parent asks for the children of a cell. A flat table has none, so both counts answer 0
// there.
int peerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int peerModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant peerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const peerRow& r = rows_[static_cast<std::size_t>(index.row())];
  // Names can come from the machine itself: control characters are shown.
  if (index.column() == 0) return QString::fromStdString(proto::VisibleText(rowNameWithTags(r.name, r.tags)));
  if (index.column() == 1) return QString::fromStdString(r.status);
  return {};
}

QVariant peerModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return QStringLiteral("Name");
  if (section == 1) return QStringLiteral("Status");
  return {};
}

void peerModel::setRows(std::vector<peerRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// A row outside the vector is ignored before anything changes: with 3 rows, both -1 and 3 return
// here.
void peerModel::setStatus(int row, const std::string& status) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  rows_[static_cast<std::size_t>(row)].status = status;
  const QModelIndex at = index(row, 1);
  emit dataChanged(at, at, {Qt::DisplayRole});
}

}  // namespace tindrell::app
