// The machine table's model: one row per shown machine, two columns (the
// name with its first tags, and the liveness status). Read and replaced only
// on the user-interface thread.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "appmodel/rows.hpp"

namespace tindrell::app {

class peerModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // Replaces every row (a reset).
  void setRows(std::vector<peerRow> rows);
  // Changes one row's status and announces that row only.
  void setStatus(int row, const std::string& status);
  const std::vector<peerRow>& rows() const { return rows_; }

 private:
  std::vector<peerRow> rows_;
};

}  // namespace tindrell::app
