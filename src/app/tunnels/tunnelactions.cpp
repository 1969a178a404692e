#include "app/tunnels/tunnelactions.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>

#include "app/qtext.hpp"
#include "app/tunnels/buildtunnels.hpp"
#include "appmodel/tunnels/tunnels.hpp"
#include "proto/unicode.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::app {

namespace {

using Launcher = void (*)(const launch::LaunchEnv&, const launch::LaunchTarget&);

Launcher launcherFor(std::string_view name) {
  if (name == launch::kRDP) return launch::launchRDP;
  if (name == launch::kSSH) return launch::launchSSH;
  if (name == launch::kWISP) return launch::launchWisp;
  // Any name other than the three above ends up here, so a new preset with its own program needs a
  // branch.
  return launch::launchSocks;
}

}  // namespace

TunnelActions::TunnelActions(const AppContext& app_, QWidget* owner_, Status status_)
    : app(app_), owner(owner_), status(std::move(status_)) {}

launch::LaunchEnv TunnelActions::env() {
  launch::LaunchEnv e = launch::osLaunchEnv();
  e.setClipboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(q(text)); };
  // Makes one box function per icon; warning and information differ in nothing else. Each box
  // blocks until it is dismissed.
  auto box = [this](QMessageBox::Icon icon) {
    return [this, icon](const std::string& title, const std::string& text) {
      QMessageBox b(icon, q(title), q(text), QMessageBox::Ok, owner);
      b.setTextFormat(Qt::PlainText);
      b.exec();
    };
  };
  e.warning = box(QMessageBox::Warning);
  e.information = box(QMessageBox::Information);
  e.status = [this](const std::string& text) { status(text, {}); };
  return e;
}

void TunnelActions::press(std::string_view name, const std::optional<state::PeerRecord>& machine) {
  if (!kBuildHasTunnels) {
    app.infoBox(std::string(kNoTunnelsTitle), std::string(kNoTunnelsText));
    return;
  }
  if (!machine) {
    app.infoBox(std::string(name), std::string(kPickMachineFirst));
    return;
  }
  auto choice = serveFor(name, false, -1, *machine, {});
  const auto preset = launch::presetNamed(name);
  if (!choice || !preset) {
    status(notOfferedNote(name), {});
    return;
  }
  status(openingStatus(name, machine->name), {});
  const bool needsLogin = preset->needsLogin;
  const std::string n(name);
  QPointer<QWidget> alive(owner);
  app.go([this, alive, n, needsLogin, r = *machine, choice = std::move(*choice)] {
    auto fail = [&](const base::Error& e) {
      app.post([this, alive, text = failedNote(n, shownError(e))] {
        if (alive) status(text, {});
      });
    };
    auto t = app.tunnels->ensureTunnel(r.peer_pubkey);
    if (!t.ok()) {
      app.record(activity::action::kTunnel, r, n, t.error().Text());
      return fail(t.error());
    }
    auto port = app.tunnels->serve(*t, n, choice.defaultPort, choice.fn);
    app.record(activity::action::kTunnel, r, n + (port.ok() ? " on 127.0.0.1:" + std::to_string(*port) : ""),
               port.ok() ? "ok" : port.error().Text());
    if (!port.ok()) return fail(port.error());
    const std::string user = needsLogin ? agentUser(r.peer_pubkey) : std::string();
    const std::string path = (*t)->session() ? (*t)->session()->CandidatePair() : std::string();
    app.post([this, alive, n, r, user, path, port = *port] {
      if (!alive) return;
      status(launch::tunnelReadyStatus(n, port, path), launch::connPathDetail(path));
      launcherFor(n)(env(), launch::LaunchTarget{port, r.name, user, r.peer_pubkey});
    });
  });
}

std::string TunnelActions::agentUser(const std::string& agentPK) {
  {
    // The lock is let go before the request, so a slow machine doesn't hold up lookups for others.
    // Two tasks may then ask about the same machine at once, and the later answer stays in the
    // map.
    std::lock_guard lk(mu);
    if (auto it = sshUsers.find(agentPK); it != sshUsers.end()) return it->second;
  }
  auto [ictx, icancel] = requestContext(app, app.timings.infoTimeout);
  auto info = app.session->Info(ictx, agentPK);
  icancel();
  if (!info.ok()) return {};
  // The same reply carries the availability, so it is saved here too. A failed save is logged and
  // the login name is still returned.
  if (base::Error e = app.store->RememberAvailability(agentPK, info->availability)) {
    app.log->Warn("remember availability", {{"err", e}});
  }
  std::string user(proto::TrimSpace(info->agent_user));
  std::lock_guard lk(mu);
  sshUsers[agentPK] = user;
  return user;
}

}  // namespace tindrell::app
