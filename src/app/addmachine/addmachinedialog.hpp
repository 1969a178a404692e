// The add-machine dialog: shows a one-time pairing code, counts down how long
// it is offered, runs the pairing exchange in the background and asks the
// operator to compare the six digits when a machine answers.
//
// Threading: the dialog and its widgets belong to the user-interface thread.
// The pairing run and the countdown are background tasks (AppContext::go)
// under one context that closing the dialog cancels, which also ends the
// run's beacon. The run's Confirm callback is called on the run's own
// thread: it posts the question to the user-interface thread and waits for
// the answer on a one-slot channel, so neither thread blocks the other.
// Outcomes come back through AppContext::post; one that arrives after the
// dialog closed still reaches the status line, the table and the console.
#pragma once

#include <QDialog>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "base/context.hpp"

class QLabel;
class QLineEdit;

namespace tindrell::enroll {
class ClientEnroller;
}

namespace tindrell::app {

struct AddMachineHooks {
  std::function<void()> machineAdded;                     // reload the table and sync the list
  std::function<void(const std::string& url)> openPage;  // a web page, or its address on the clipboard
};

class AddMachineDialog : public QDialog {
  Q_OBJECT

 public:
  // "Add Machine": makes the code (an error box titled "Pair" when it cannot)
  // and runs the dialog until it closes. `clientName` is what the machine is
  // told this client is called.
  static void run(const AppContext& app, const std::string& clientName, AddMachineHooks hooks, QWidget* owner);

  ~AddMachineDialog() override;

 private:
  struct pairRun;

  AddMachineDialog(const AppContext& app, std::shared_ptr<enroll::ClientEnroller> enroller, AddMachineHooks hooks,
                   QWidget* owner);
  void start();
  void stop();
  void tick(std::chrono::steady_clock::time_point deadline);

  const AppContext& app;
  std::shared_ptr<enroll::ClientEnroller> enroller;
  AddMachineHooks hooks;
  std::shared_ptr<pairRun> state;
  QLineEdit* codeEdit = nullptr;
  QLabel* statusLbl = nullptr;
  // A failure or refusal stays readable: the countdown no longer replaces
  // it, except with the expiry text.
  bool outcomeShown = false;
  bool expiredShown = false;
};

}  // namespace tindrell::app
