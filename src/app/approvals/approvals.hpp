// Machines asking to join: the watcher the application runs for the whole
// session, the main window's button that shows while any wait, and the inbox
// window opened from it. The waiting list and the remembered refusals live
// in an approvalInbox (appmodel), behind its own lock.
//
// Threading: watch() is the body of a background task and runs until the
// application context ends; its arrivals reach the button, the status line
// and an open inbox window through AppContext::post. Everything else is for
// the user-interface thread.
#pragma once

#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "appmodel/approvals/approvals.hpp"

class QPushButton;
class QWidget;

namespace tindrell::app {

class ApprovalsWindow;

class Approvals {
 public:
  // `button`: the main window's inbox button. `machinesChanged`: reload the
  // table and sync the list after an approval. `clientName`: the name the
  // machines are told, read when an answer is sent.
  Approvals(const AppContext& app, QPushButton* button, std::function<void()> machinesChanged,
            std::function<std::string()> clientName);

  // The watcher task's body.
  void watch();

  // The inbox window, modal, until the operator closes it.
  void open(QWidget* owner);

  std::vector<enroll::PendingApproval> queue() const { return inbox.queue(); }
  std::uint64_t forgotten() const { return inbox.forgotten(); }
  std::string clientName() const { return nameFn(); }
  // The machine was answered: out of the list, and a refused one
  // remembered for good; an approved one goes into the table. The error:
  // the refusal holds for this run but could not be saved for the next.
  base::Error finish(bool approved, const enroll::PendingApproval& a);

 private:
  void refreshButton();
  bool known(const std::string& key) const;
  void arrived(const enroll::PendingApproval& a);

  const AppContext& app;
  QPushButton* btn;
  std::function<void()> machinesChanged;
  std::function<std::string()> nameFn;
  approvalInbox inbox;
  QPointer<ApprovalsWindow> window;
};

}  // namespace tindrell::app
