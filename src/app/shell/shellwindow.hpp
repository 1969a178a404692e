// The shell window: an interactive shell on one machine over its tunnel's
// shell stream. What the operator sends is queued for the remote shell's
// input (Send never waits for the stream); what the shell prints is
// filtered of escape sequences and shown as it arrives.
//
// Threading: widgets on the user-interface thread only. The stream runs on
// a background task under the window's own context, which closing the
// window cancels; its output reaches the box through AppContext::post and is
// dropped once the window is gone.
#pragma once

#include <QDialog>

#include <memory>

#include "app/context.hpp"
#include "state/store.hpp"

class QLineEdit;

namespace tindrell::app {

class OutputBox;
class shellInput;

class ShellWindow : public QDialog {
  Q_OBJECT

 public:
  ShellWindow(const AppContext& app, state::PeerRecord machine, QWidget* owner);
  ~ShellWindow() override;

  // Starts the stream and runs the window until it is closed.
  int exec() override;

 private:
  void onSend();
  void startStream();

  const AppContext& app;
  state::PeerRecord machine;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<shellInput> input;
  OutputBox* output = nullptr;
  QLineEdit* inputEdit = nullptr;
};

}  // namespace tindrell::app
