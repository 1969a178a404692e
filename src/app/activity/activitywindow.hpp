// The activity window: what the operator did where, newest first, read from
// the activity log each time it opens or Refresh is pressed. With a machine
// selected in the main window it starts filtered to that machine.
#pragma once

#include <QDialog>

#include <vector>

#include "app/context.hpp"
#include "app/rowmodel.hpp"
#include "appmodel/activity/activityrows.hpp"
#include "state/store.hpp"

class QCheckBox;
class QLabel;

namespace tindrell::app {

// Six columns: time, action, machine, what, result, duration.
class activityModel : public RowModel<activityRow> {
  Q_OBJECT

 public:
  explicit activityModel(QObject* parent = nullptr);
};

class ActivityWindow : public QDialog {
  Q_OBJECT

 public:
  // `selected` is the machine selected in the main window, if any.
  ActivityWindow(const AppContext& app, std::optional<state::PeerRecord> selected, QWidget* owner);

 private:
  void reload();

  const AppContext& app;
  std::optional<state::PeerRecord> selected;
  QCheckBox* onlyChk = nullptr;
  QLabel* summaryLbl = nullptr;
  activityModel* model = nullptr;
};

}  // namespace tindrell::app
