#include "app/updates/updateswindow.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/qtext.hpp"
#include "appmodel/updates/updates.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

UpdatesWindow::UpdatesWindow(const AppContext& app_, state::PeerRecord machine_, QWidget* owner)
    : QDialog(owner), app(app_), machine(std::move(machine_)) {
  setObjectName("updatesWindow");
  setModal(true);
  setWindowTitle(q("Updates — " + proto::VisibleText(machine.name)));
  setMinimumSize(520, 220);
  const std::string blocked = updateBlockedReason(machine.os, machine.capabilities);

  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(q(kUpdatesIntro)));
  autoChk = new QCheckBox(q(kAutoUpdateLabel));
  autoChk->setObjectName("autoUpdateChk");
  autoChk->setEnabled(false);
  v->addWidget(autoChk);
  auto* note = new QLabel(q(kAutoUpdateNote));
  note->setStyleSheet("color: rgb(102, 102, 102);");
  note->setWordWrap(true);
  v->addWidget(note);
  statusLbl = new QLabel(q(blocked));
  statusLbl->setObjectName("updatesStatus");
  statusLbl->setWordWrap(true);
  statusLbl->setTextFormat(Qt::PlainText);
  v->addWidget(statusLbl);
  v->addStretch(1);
  auto* bottom = new QHBoxLayout;
  updateBtn = new QPushButton("Update now");
  updateBtn->setObjectName("updateNowBtn");
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("closeBtn");
  updateBtn->setAutoDefault(false);
  closeBtn->setAutoDefault(false);
  bottom->addWidget(updateBtn);
  bottom->addStretch(1);
  bottom->addWidget(closeBtn);
  v->addLayout(bottom);
  if (!blocked.empty()) updateBtn->setEnabled(false);

  QObject::connect(autoChk, &QCheckBox::clicked, this, [this] { onAutoClicked(); });
  QObject::connect(updateBtn, &QPushButton::clicked, this, [this] { onUpdateNow(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  readSetting();
}

void UpdatesWindow::readSetting() {
  const AppContext& a = app;
  QPointer<UpdatesWindow> self(this);
  a.go([&a, self, pk = machine.peer_pubkey] {
    auto [cctx, ccancel] = requestContext(a, a.timings.agentConfigTimeout);
    // An empty patch asks for the configuration without changing it.
    auto config = a.session->AgentConfig(cctx, pk, {});
    ccancel();
    a.post([self, config = std::move(config)] {
      if (!self) return;
      if (!config.ok()) {
        self->statusLbl->setText(q(kSettingsUnreadable));
        // The switch stays disabled here, since its true state is unknown.
        return;
      }
      self->autoChk->setChecked(autoUpdateFlag(*config));
      self->autoChk->setEnabled(true);
    });
  });
}

void UpdatesWindow::onAutoClicked() {
  // Qt has flipped the box by the time clicked arrives, so this is the new value the user wants.
  const bool wanted = autoChk->isChecked();
  // Held disabled until the reply, so there is one change under way at a time from this window.
  autoChk->setEnabled(false);
  const AppContext& a = app;
  QPointer<UpdatesWindow> self(this);
  a.go([&a, self, m = machine, wanted] {
    boost::json::object patch;
    patch["update.auto"] = wanted;
    auto [cctx, ccancel] = requestContext(a, a.timings.agentConfigTimeout);
    auto config = a.session->AgentConfig(cctx, m.peer_pubkey, patch);
    ccancel();
    a.record(activity::action::kSettings, m, std::string("update.auto = ") + (wanted ? "true" : "false"),
             config.ok() ? "ok" : config.error().Text());
    a.post([self, config = std::move(config), wanted] {
      if (!self) return;
      self->autoChk->setEnabled(true);
      if (!config.ok()) {
        // Puts back the state from before the click: if the user ticked the box and the request
        // failed, it is unticked again.
        self->autoChk->setChecked(!wanted);
        self->statusLbl->setText(q(std::string(kSettingFailedPrefix) + shownError(config.error())));
        return;
      }
      // Shows what the agent reports after the change, which is not assumed to equal the value
      // asked for.
      self->autoChk->setChecked(autoUpdateFlag(*config));
      self->statusLbl->setText(q(kSettingSaved));
    });
  });
}

void UpdatesWindow::onUpdateNow() {
  updateBtn->setEnabled(false);
  statusLbl->setText(q(kUpdating));
  const updateCommand cmd = updateCommandFor(machine.os);
  const AppContext& a = app;
  QPointer<UpdatesWindow> self(this);
  a.go([&a, self, m = machine, pk = machine.peer_pubkey, name = proto::VisibleText(machine.name), cmd] {
    auto out = std::make_shared<updateOutput>();
    client::RunOptions opts;
    opts.Shell = cmd.shell;
    opts.Command = cmd.command;
    opts.Timeout = std::chrono::duration_cast<client::Duration>(a.timings.updateTimeout);
    opts.Stdout = [out](std::string_view b) { out->add(b); };
    opts.Stderr = opts.Stdout;
    auto [uctx, ucancel] = requestContext(a, a.timings.updateTimeout);
    const auto started = std::chrono::steady_clock::now();
    auto run = a.session->Run(uctx, pk, opts);
    ucancel();
    a.record(activity::action::kUpdate, m, "agent update", run.err ? run.err.Text() : "exit " + std::to_string(run.result.exit_code),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    // The agent's output is shown as text: no control character reaches a widget.
    const std::string shownOutput = proto::VisibleText(out->text(), true);
    const std::string outcome = proto::VisibleText(out->outcome(static_cast<int>(run.result.exit_code), run.err), true);
    a.post([self, outcome] {
      if (!self) return;
      self->statusLbl->setText(q(outcome));
      self->updateBtn->setEnabled(true);
    });
    a.appendOutput("\n[update] " + name + "\n" + shownOutput + outcome + "\n");
  });
}

}  // namespace tindrell::app
