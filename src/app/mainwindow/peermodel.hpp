// The machine table's model: one row per shown machine, two columns (the
// name with its first tags, and the liveness status). Read and replaced only
// on the user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "app/rowmodel.hpp"

#include "appmodel/rows.hpp"

namespace tindrell::app {

class peerModel : public RowModel<peerRow> {
  Q_OBJECT

 public:
  explicit peerModel(QObject* parent = nullptr);

  // Changes one row's status and announces that cell only.
  void setStatus(int row, const std::string& status);
};

}  // namespace tindrell::app
