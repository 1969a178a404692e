// The inbox window's table: a copy of the waiting machines taken at the last
// refresh, with the time of that refresh for the "Waiting" column. Used on
// the user-interface thread only.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "base/clock.hpp"
#include "enroll/approvals.hpp"

namespace tindrell::app {

class approvalModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // Replaces every row (a reset).
  void setRows(std::vector<enroll::PendingApproval> rows, base::WallTime now);
  const std::vector<enroll::PendingApproval>& rows() const { return rows_; }

 private:
  std::vector<enroll::PendingApproval> rows_;
  base::WallTime now_{};
};

}  // namespace tindrell::app
