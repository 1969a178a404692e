/*
 * Feeds a Qt table view from one vector of forward rows, asking forwardCellText for the words of a
 * cell when the view wants them. setRows swaps the whole vector and picks its signal by whether
 * the row count moved.
 */
#include "app/tunnels/forwardmodel.hpp"

#include "app/qtext.hpp"
#include "appmodel/tunnels/tunnels.hpp"

namespace tindrell::app {

int forwardModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int forwardModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kForwardColumns; }

QVariant forwardModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return q(forwardCellText(rows_[static_cast<std::size_t>(index.row())], index.column()));
}

QVariant forwardModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return q(forwardColumnTitle(section));
}

void forwardModel::setRows(std::vector<tunnel::forwardRow> rows) {
  // A changed count goes through a full model reset, which makes the view drop its current row.
  if (rows.size() != rows_.size()) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  rows_ = std::move(rows);
  // With 3 rows the range ends at row 2; with none there is no last cell to name.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kForwardColumns - 1));
}

}  // namespace tindrell::app
