// The services window: the selected machine's services, filtered by the
// agent, with Start, Stop and Restart when the machine grants service
// control. Requests run on background tasks; results whose window is gone
// are dropped.
#pragma once

#include <QDialog>

#include <vector>

#include "app/context.hpp"
#include "app/rowmodel.hpp"
#include "state/store.hpp"
#include "proto/bodies.hpp"

class QLineEdit;
class QTableView;

namespace tindrell::app {

// Three columns: name, status, display name (appmodel's serviceCellText).
class svcModel : public RowModel<proto::ServiceInfo> {
  Q_OBJECT

 public:
  explicit svcModel(QObject* parent = nullptr);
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
