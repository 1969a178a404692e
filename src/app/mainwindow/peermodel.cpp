#include "app/mainwindow/peermodel.hpp"

namespace tindrell::app {

peerModel::peerModel(QObject* parent) : RowModel(kPeerColumns, peerCellText, parent) {}

void peerModel::setStatus(int row, const std::string& status) {
  editCell(row, 1, [&](peerRow& r) { r.status = status; });
}

}  // namespace tindrell::app
