// The tunnels panel: every way into one machine (its built-in forwards and
// the operator's own), where each is open on this computer and its state;
// open one without launching anything, copy its address, add, edit and
// remove own forwards, and choose any forward's local port.
//
// Threading: widgets on the user-interface thread only. The table refreshes
// every 700 ms from the registry and the stores (all non-blocking reads);
// opening a forward dials and binds on a background task whose result comes
// back through AppContext::post and is dropped once the panel is gone.
#pragma once

#include <QDialog>

#include <optional>

#include "app/context.hpp"
#include "state/store.hpp"
#include "tunnel/forwards.hpp"

class QLabel;
class QTableView;
class QTimer;

namespace tindrell::app {

class forwardModel;

class TunnelsPanel : public QDialog {
  Q_OBJECT

 public:
  TunnelsPanel(const AppContext& app, state::PeerRecord machine, QWidget* owner);

  void refresh();

 private:
  std::optional<tunnel::forwardRow> current() const;
  // The operator's forward behind a row, when it is still in the list.
  std::optional<tunnel::customForward> ownAt(int index) const;
  void note(const std::string& text);
  // After a store change: its sentence, or the rebuilt-link note.
  void saved(const std::string& message);

  void onOpen();
  void onCopy();
  void onAdd();
  void onEdit();
  void onSetPort();
  void onRemove();

  const AppContext& app;
  state::PeerRecord machine;
  forwardModel* model = nullptr;
  QTableView* table = nullptr;
  QLabel* pathLbl = nullptr;
  QLabel* noteLbl = nullptr;
  QTimer* timer = nullptr;
};

}  // namespace tindrell::app
