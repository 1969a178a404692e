#include "app/approvals/approvalmodel.hpp"

#include "appmodel/approvals/approvals.hpp"

namespace tindrell::app {

approvalModel::approvalModel(QObject* parent)
    : RowModel(
          kApprovalColumns,
          [this](const enroll::PendingApproval& a, int column) { return approvalCellText(a, now_, column); }, parent) {}

void approvalModel::setRows(std::vector<enroll::PendingApproval> rows, base::WallTime now) {
  now_ = now;
  RowModel::setRows(std::move(rows));
}

}  // namespace tindrell::app
