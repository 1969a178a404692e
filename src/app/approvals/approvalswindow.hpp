// The inbox window: the machines asking to join, with Add, Refuse and Refuse
// all. Answers are sent on background tasks; their results come back through
// AppContext::post and reach the window only while it is open.
#pragma once

#include <QDialog>

#include <vector>

#include "app/context.hpp"
#include "enroll/approvals.hpp"

class QLabel;
class QPushButton;
class QTableView;

namespace tindrell::app {

class Approvals;
class approvalModel;

class ApprovalsWindow : public QDialog {
  Q_OBJECT

 public:
  ApprovalsWindow(const AppContext& app, Approvals& approvals, QWidget* owner);

  // Reads the waiting list again (user-interface thread).
  void refresh();

 private:
  const enroll::PendingApproval* current() const;
  void showCurrent();
  void onAdd();
  void onRefuse();
  void onRefuseAll();
  void answer(bool approve, std::vector<enroll::PendingApproval> machines);

  const AppContext& app;
  Approvals& approvals;
  approvalModel* model = nullptr;
  QTableView* table = nullptr;
  QLabel* floodLbl = nullptr;
  QLabel* idLbl = nullptr;
  QLabel* capsLbl = nullptr;
  QLabel* statusLbl = nullptr;
  QPushButton* addBtn = nullptr;
  QPushButton* refuseBtn = nullptr;
  QPushButton* refuseAllBtn = nullptr;
  bool refreshing = false;
};

}  // namespace tindrell::app
