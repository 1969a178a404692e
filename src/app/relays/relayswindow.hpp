// The relays window: every relay the session uses, with its state, the age
// of its last event, how long its last accepted publication waited for the
// OK and what is wrong with it in words, refreshed every two seconds while
// open. The main window's status bar opens it.
#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "nostr/relaystatus.hpp"

class QLabel;
class QTimer;

namespace tindrell::app {

class textRowModel;

class RelaysWindow : public QDialog {
  Q_OBJECT

 public:
  // `status` reads the relays' state; it is called on the user-interface
  // thread and must not block (the pool's snapshot does not).
  RelaysWindow(std::function<std::vector<nostr::RelayStatus>()> status, QWidget* owner);

  void refresh();

 private:
  std::function<std::vector<nostr::RelayStatus>()> status;
  QLabel* summaryLbl = nullptr;
  textRowModel* model = nullptr;
};

}  // namespace tindrell::app
