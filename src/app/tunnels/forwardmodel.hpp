// The tunnels panel's table model: one row per way into the machine (its
// built-in forwards, then the operator's own), four columns. Replaced on
// the user-interface thread only.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "tunnel/forwards.hpp"

namespace tindrell::app {

class forwardModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // Replaces the rows; the same number of rows is announced as changed
  // cells, so the view keeps its current row and scroll position.
  void setRows(std::vector<tunnel::forwardRow> rows);
  const std::vector<tunnel::forwardRow>& rows() const { return rows_; }

 private:
  std::vector<tunnel::forwardRow> rows_;
};

}  // namespace tindrell::app
