// The one look of every list in the app: a read-only table selected a whole
// row at a time, one line per row (long texts are cut at the column edge and
// shown whole in their tool tip), no row numbers, the last column stretched.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTableView>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/qtext.hpp"

namespace tindrell::app {

// A table named `objectName` over `model` (which the table comes to own),
// with the given column widths.
inline QTableView* rowTable(const char* objectName, QAbstractItemModel* model, std::initializer_list<int> widths) {
  auto* t = new QTableView;
  t->setObjectName(objectName);
  model->setParent(t);
  t->setModel(model);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows are picked with the arrows; Tab goes on to the buttons, which it
  // could not reach while it walked from cell to cell (changing the row).
  t->setTabKeyNavigation(false);
  t->verticalHeader()->setVisible(false);
  t->setWordWrap(false);
  t->verticalHeader()->setDefaultSectionSize(t->fontMetrics().height() + 8);
  int column = 0;
  for (const int w : widths) t->setColumnWidth(column++, w);
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

// Rows of ready texts under fixed column heads, for a table whose cells
// need no more than their text; a cell's tool tip is its text.
class textRowModel : public QAbstractTableModel {
 public:
  explicit textRowModel(std::vector<QString> heads) : heads_(std::move(heads)) {}
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(heads_.size());
  }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const auto col = static_cast<std::size_t>(index.column());
    if (row >= rows_.size() || col >= rows_[row].size()) return {};
    return q(rows_[row][col]);
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= static_cast<int>(heads_.size())) return {};
    return heads_[static_cast<std::size_t>(section)];
  }
  void setRows(std::vector<std::vector<std::string>> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<QString> heads_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace tindrell::app
