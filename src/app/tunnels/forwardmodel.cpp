#include "app/tunnels/forwardmodel.hpp"

#include "appmodel/tunnels/tunnels.hpp"

namespace tindrell::app {

namespace {

std::vector<std::string> forwardHeads() {
  std::vector<std::string> heads;
  for (int c = 0; c < kForwardColumns; ++c) heads.emplace_back(forwardColumnTitle(c));
  return heads;
}

}  // namespace

forwardModel::forwardModel(QObject* parent) : RowModel(forwardHeads(), forwardCellText, parent) {}

}  // namespace tindrell::app
