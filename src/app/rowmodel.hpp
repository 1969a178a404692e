// The model under every table of rowtable.hpp whose rows are records: the
// column heads and each cell's text come from the window's logic in
// appmodel, so this holds no texts of its own. A cell's tool tip is its
// text, as in textRowModel. Read and replaced on the user-interface thread
// only.
#pragma once

#include <QAbstractTableModel>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/qtext.hpp"

namespace tindrell::app {

template <class Row>
class RowModel : public QAbstractTableModel {
 public:
  using CellText = std::function<std::string(const Row& row, int column)>;

  RowModel(std::vector<std::string> heads, CellText cell, QObject* parent = nullptr)
      : QAbstractTableModel(parent), heads_(std::move(heads)), cell_(std::move(cell)) {}
  template <std::size_t N>
  RowModel(const std::array<std::string_view, N>& heads, CellText cell, QObject* parent = nullptr)
      : RowModel(std::vector<std::string>(heads.begin(), heads.end()), std::move(cell), parent) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(heads_.size());
  }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    if (index.column() < 0 || index.column() >= static_cast<int>(heads_.size())) return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    return q(cell_(rows_[static_cast<std::size_t>(index.row())], index.column()));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= static_cast<int>(heads_.size())) return {};
    return q(heads_[static_cast<std::size_t>(section)]);
  }

  // Replaces every row (a reset).
  void setRows(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const std::vector<Row>& rows() const { return rows_; }

 protected:
  // Replaces the rows; the same number of rows is announced as changed
  // cells, so the view keeps its current row and scroll position.
  void updateRows(std::vector<Row> rows) {
    if (rows.size() != rows_.size()) return setRows(std::move(rows));
    rows_ = std::move(rows);
    if (!rows_.empty()) {
      emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, static_cast<int>(heads_.size()) - 1));
    }
  }
  // Changes one row in place and announces that cell only.
  template <class Edit>
  void editCell(int row, int column, Edit&& edit) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    edit(rows_[static_cast<std::size_t>(row)]);
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::DisplayRole});
  }

 private:
  std::vector<std::string> heads_;
  CellText cell_;
  std::vector<Row> rows_;
};

}  // namespace tindrell::app
