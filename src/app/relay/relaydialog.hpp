// The Relay dialog: the relay (TURN) provider, its details, Test and Save.
//
// Only Test's provider request leaves the user-interface thread; while it
// runs Test and Save are disabled, so at most one test runs per dialog. A
// result that arrives after the dialog has closed is dropped. Saving
// invalidates the application's credential cache, so the next tunnel dial
// uses the new settings; tunnels already open keep their relays.
#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "appmodel/relay/relay.hpp"
#include "turn/minter.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tindrell::app {

class RelayDialog : public QDialog {
  Q_OBJECT

 public:
  // `cache` (may be null) is the one the tunnel dials use; `openPage` opens
  // the setup guide in the browser.
  RelayDialog(const AppContext& app, std::shared_ptr<turn::TurnCache> cache,
              std::function<void(const std::string&)> openPage, QWidget* owner);

  // Opens the dialog modally; an error box titled "Relay" if it cannot be.
  static void run(const AppContext& app, std::shared_ptr<turn::TurnCache> cache,
                  std::function<void(const std::string&)> openPage, QWidget* owner);

 private:
  struct turnRow {
    turnField field;
    QWidget* row = nullptr;
    QLabel* label = nullptr;
    QLineEdit* edit = nullptr;
    std::string text() const;
  };

  std::string provider() const;
  turnFieldValues values() const;
  void refresh();
  // Puts the chosen provider's own secret in the box.
  void showSecret();
  void onSave();
  void onTest();

  const AppContext& app;
  std::shared_ptr<turn::TurnCache> cache;
  turn::TurnConfig saved;
  // What the secret box holds for each provider.
  turnSecretBox secrets{"", {}};
  QComboBox* providerBox = nullptr;
  std::array<turnRow, kTurnFieldCount> rows;
  QLabel* hintLbl = nullptr;
  QLabel* coturnNote = nullptr;
  QLabel* warningLbl = nullptr;
  QLabel* footerLbl = nullptr;
  QLabel* summaryLbl = nullptr;
  QLabel* resultLbl = nullptr;
  QPushButton* saveBtn = nullptr;
  QPushButton* testBtn = nullptr;
  // A test is running: typing meanwhile must not enable a second one.
  bool testing = false;
};

}  // namespace tindrell::app
