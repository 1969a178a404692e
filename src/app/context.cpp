#include "app/context.hpp"

#include <QMessageBox>

#include "proto/unicode.hpp"

namespace tindrell::app {

void AppContext::record(activity::Entry e) const {
  if (!activity) return;
  if (base::Error err = activity->Append(std::move(e))) {
    if (log) log->Warn("activity log", {{"err", err}});
  }
}

void AppContext::record(std::string_view action, const state::PeerRecord& machine, std::string detail,
                        std::string result, std::chrono::milliseconds took) const {
  record({"", std::string(action), machine.peer_pubkey, machine.name, std::move(detail), std::move(result),
          took.count()});
}

void AppContext::statusAsync(const std::string& text) const {
  post([set = status, text] { set(text); });
}

void AppContext::errorBox(const std::string& title, const base::Error& err) const {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(shownError(err)),
                  QMessageBox::Ok, owner);
  // Error texts carry what agents and relays said: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void AppContext::infoBox(const std::string& title, const std::string& text, QWidget* parent) const {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::Ok, parent ? parent : owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

std::string shownError(const base::Error& err) { return proto::VisibleText(err.Text(), true); }

}  // namespace tindrell::app
