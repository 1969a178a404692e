#include "app/approvals/approvals.hpp"

#include <QPushButton>

#include "app/approvals/approvalswindow.hpp"
#include "app/qtext.hpp"
#include "enroll/approvals.hpp"
#include "client/session.hpp"

namespace tindrell::app {

Approvals::Approvals(const AppContext& app_, QPushButton* button, std::function<void()> changed,
                     std::function<std::string()> name)
    : app(app_), btn(button), machinesChanged(std::move(changed)), nameFn(std::move(name)) {}

void Approvals::watch() {
  const dismissedRead read = inbox.load(app.dir);
  if (read.damaged) {
    // Nothing is lost by reading it as empty: the file is kept aside before
    // the next refusal replaces it.
    app.log->Warn("client: the list of refused machines is unreadable; starting with none refused",
                  {{"err", base::Error::New(std::string(kDismissedFile) + " " + read.why)}});
    app.statusAsync("The list of refused machines could not be read (" + std::string(kDismissedFile) + " " +
                    read.why + "); machines refused before may ask again.");
  }
  app.post([this] { refreshButton(); });
  enroll::WatchApprovals(*app.session,
      app.ctx, [this](const std::string& key) { return known(key); },
      [this](const enroll::PendingApproval& a) { arrived(a); });
}

bool Approvals::known(const std::string& key) const {
  std::vector<std::string> stored;
  // A list that cannot be read counts as no stored machines: the operator
  // then sees the request and decides.
  if (auto peers = app.store->Peers(); peers.ok()) {
    for (const auto& p : *peers) stored.push_back(p.peer_pubkey);
  }
  return inbox.known(key, stored);
}

void Approvals::arrived(const enroll::PendingApproval& a) {
  const std::size_t waiting = inbox.arrived(a);
  app.log->Info("client: a machine is asking to join", {{"waiting", static_cast<std::int64_t>(waiting)}});
  app.post([this, waiting] {
    refreshButton();
    app.status(machinesAskingStatus(waiting));
    if (window) window->refresh();
  });
}

void Approvals::refreshButton() {
  if (!btn) return;
  const std::size_t n = inbox.waiting();
  if (n == 0) {
    btn->hide();
    return;
  }
  btn->setText(q(machinesAsking(n)));
  btn->setToolTip(q(floodWarning(inbox.forgotten())));
  btn->show();
}

void Approvals::open(QWidget* owner) {
  ApprovalsWindow w(app, *this, owner);
  // Set only while the dialog runs: exec() keeps handling posted closures, so arrived() can
  // refresh the open window through this pointer.
  window = &w;
  w.refresh();
  w.exec();
  window = nullptr;
}

base::Error Approvals::finish(bool approved, const enroll::PendingApproval& a) {
  base::Error e = inbox.finish(approved, a);
  if (e) app.log->Warn("client: could not remember a refused machine", {{"err", e}});
  refreshButton();
  if (approved && machinesChanged) machinesChanged();
  return e;
}

}  // namespace tindrell::app
