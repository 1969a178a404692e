// The one look of every list in the app: a read-only table selected a whole
// row at a time, one line per row (long texts are cut at the column edge and
// shown whole in their tool tip), no row numbers, the last column stretched.
#pragma once

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QTableView>
#include <initializer_list>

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

}  // namespace tindrell::app
