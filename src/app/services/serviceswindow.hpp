// The services window: the selected machine's services, filtered by the
// agent, with Start, Stop and Restart when the machine grants service
// control. Requests run on background tasks; results whose window is gone
// are dropped.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>

#include <vector>

#include "app/context.hpp"
#include "state/store.hpp"
#include "proto/bodies.hpp"

class QLineEdit;
class QTableView;

namespace tindrell::app {

// Three columns: name, status, display name. Agent texts are shown with
// their control characters made visible.
class svcModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void setRows(std::vector<proto::ServiceInfo> rows);
  const std::vector<proto::ServiceInfo>& rows() const { return rows_; }

 private:
  std::vector<proto::ServiceInfo> rows_;
};

class ServicesWindow : public QDialog {
  Q_OBJECT

 public:
  ServicesWindow(const AppContext& app, state::PeerRecord machine, QWidget* owner);

 private:
  void onSearch();
  void onControl(const std::string& action);

  const AppContext& app;
  state::PeerRecord machine;
  QLineEdit* filterEdit = nullptr;
  QTableView* table = nullptr;
  svcModel* model = nullptr;
};

}  // namespace tindrell::app
