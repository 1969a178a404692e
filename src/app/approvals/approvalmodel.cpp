#include "app/approvals/approvalmodel.hpp"

#include "app/qtext.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

int approvalModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int approvalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant approvalModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const auto& a = rows_[static_cast<std::size_t>(index.row())];
  // Every cell is what the machine claims about itself.
  switch (index.column()) {
    case 0: return q(proto::VisibleText(a.Hello.hostname));
    case 1: return q(proto::VisibleText(approvalSystem(a.Hello)));
    case 2: return q(approvalWaited(a.At, now_));
    default: return {};
  }
}

QVariant approvalModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case 0: return QStringLiteral("Machine");
    case 1: return QStringLiteral("System");
    case 2: return QStringLiteral("Waiting");
    default: return {};
  }
}

void approvalModel::setRows(std::vector<enroll::PendingApproval> rows, base::WallTime now) {
  beginResetModel();
  rows_ = std::move(rows);
  now_ = now;
  endResetModel();
}

}  // namespace tindrell::app
