// The tunnels panel's table model: one row per way into the machine (its
// built-in forwards, then the operator's own), four columns. Replaced on
// the user-interface thread only.
#pragma once

#include <utility>
#include <vector>

#include "app/rowmodel.hpp"

#include "tunnel/forwards.hpp"

namespace tindrell::app {

class forwardModel : public RowModel<tunnel::forwardRow> {
  Q_OBJECT

 public:
  explicit forwardModel(QObject* parent = nullptr);

  // Replaces the rows; the same number of rows is announced as changed
  // cells, so the view keeps its current row and scroll position.
  void setRows(std::vector<tunnel::forwardRow> rows) { updateRows(std::move(rows)); }
};

}  // namespace tindrell::app
