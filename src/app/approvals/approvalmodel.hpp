// The inbox window's table: a copy of the waiting machines taken at the last
// refresh, with the time of that refresh for the "Waiting" column. Used on
// the user-interface thread only.
#pragma once

#include <vector>

#include "app/rowmodel.hpp"

#include "base/clock.hpp"
#include "enroll/approvals.hpp"

namespace tindrell::app {

class approvalModel : public RowModel<enroll::PendingApproval> {
  Q_OBJECT

 public:
  explicit approvalModel(QObject* parent = nullptr);

  // Replaces every row (a reset).
  void setRows(std::vector<enroll::PendingApproval> rows, base::WallTime now);

 private:
  base::WallTime now_{};
};

}  // namespace tindrell::app
