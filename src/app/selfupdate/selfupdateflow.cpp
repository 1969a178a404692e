#include "app/selfupdate/selfupdateflow.hpp"

#include <QMessageBox>
#include <QPointer>

#include <chrono>

#include "appmodel/selfupdate/selfupdate.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "base/version.hpp"

namespace tindrell::app {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Blocks in a nested event loop until the user answers, so posted work can run meanwhile.
QMessageBox::StandardButton box(QWidget* owner, QMessageBox::Icon icon, std::string_view title, const std::string& text,
                                QMessageBox::StandardButtons buttons) {
  QMessageBox b(icon, q(title), q(text), buttons, owner);
  // The texts carry what the release host sent: never read as markup.
  b.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(b.exec());
}

}  // namespace

SelfUpdateFlow::SelfUpdateFlow(const AppContext& app_, QWidget* owner_,
                               std::function<void(const std::string&)> openPage_, std::function<void()> closeMain_)
    : app(app_), owner(owner_), openPage(std::move(openPage_)), closeMain(std::move(closeMain_)) {}

void SelfUpdateFlow::onCheckUpdates() {
  app.status(std::string(kCheckingStatus));
  const std::string url = selfupdate::ReleaseSettings::FromEnvironment().latestReleaseURL();
  QPointer<SelfUpdateFlow> self(this);
  const AppContext* a = &app;
  app.go([a, self, url] {
    auto [ctx, cancel] = requestContext(*a, std::chrono::seconds(20));
    auto tag = selfupdate::latestReleaseTagFrom(ctx, url);
    cancel();
    a->post([self, tag = std::move(tag)] {
      if (self) self->showCheck(tag);
    });
  });
}

void SelfUpdateFlow::showCheck(const base::Result<std::string>& tag) {
  const updateCheck c = decideUpdateCheck(base::BuildVersion(), tag);
  app.status(c.status);
  switch (c.kind) {
    case updateCheck::outcome::failed:
      box(owner, QMessageBox::Warning, c.title, c.text, QMessageBox::Ok);
      return;
    case updateCheck::outcome::available:
      if (box(owner, QMessageBox::Information, c.title, c.text, QMessageBox::Yes | QMessageBox::No) ==
          QMessageBox::Yes) {
        installUpdate(*tag);
      }
      return;
    case updateCheck::outcome::upToDate:
      box(owner, QMessageBox::Information, c.title, c.text, QMessageBox::Ok);
      return;
  }
}

void SelfUpdateFlow::installUpdate(const std::string& tag) {
  app.status(downloadingStatus(tag));
  selfupdate::Options o;
  o.currentVersion = base::BuildVersion();
  o.asset = selfupdate::assetName();
  o.exePath = app.selfExePath;
  o.logger = app.log;
  QPointer<SelfUpdateFlow> self(this);
  const AppContext* a = &app;
  app.go([a, self, o, tag] {
    auto [ctx, cancel] = requestContext(*a, std::chrono::minutes(15));
    base::Error e = o.Install(ctx, tag);
    cancel();
    a->post([self, tag, e] {
      if (self) self->showInstall(tag, e);
    });
  });
}

void SelfUpdateFlow::showInstall(const std::string& tag, const base::Error& err) {
  if (err) {
    app.status(std::string(kUpdateFailedStatus));
    if (box(owner, QMessageBox::Critical, kUpdateTitle, installFailedText(err), QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes) {
      openPage(selfupdate::ReleaseSettings::FromEnvironment().releasePageURL());
    }
    return;
  }
  app.status(std::string(kRestartingStatus));
  box(owner, QMessageBox::Information, kUpdateTitle, installedText(tag), QMessageBox::Ok);
  // A relaunch hook in the context wins. Without one, an empty selfExePath selects the default
  // relaunch, and a set path starts that executable.
  const base::Error restarted = app.relaunch ? app.relaunch()
                                : app.selfExePath.empty() ? selfupdate::relaunch()
                                                          : selfupdate::relaunchFrom(app.selfExePath);
  if (restarted) {
    box(owner, QMessageBox::Warning, kUpdateTitle, relaunchFailedText(tag), QMessageBox::Ok);
    return;
  }
  // Reached only when the new instance has been started; after a failed restart this one stays
  // open and usable.
  closeMain();
}

}  // namespace tindrell::app
