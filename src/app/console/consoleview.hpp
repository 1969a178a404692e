// The console at the bottom of the main window: the command box with its
// history, the Run/Stop button and the read-only output box. Remote output
// is filtered (escape sequences, C1 controls), batched to at most one widget
// update per 80 ms and trimmed so the box never holds much more than 1 MiB.
//
// Threading: appendOutput may be called from any thread; everything else is
// for the user-interface thread.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "appmodel/console/console.hpp"
#include "state/store.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tindrell::app {

class OutputBox;
class ConsoleView : public QWidget {
  Q_OBJECT

 public:
  using Selected = std::function<std::optional<state::PeerRecord>()>;
  using Shown = std::function<std::vector<state::PeerRecord>()>;
  ConsoleView(const AppContext& app, Selected selected, Shown shown, QWidget* parent = nullptr);
  ~ConsoleView() override;

  // toCRLF, then the batcher.
  void appendOutput(const std::string& text);
  // The selected machine's command gate: "Run" and Enter follow it. Empty
  // allows commands; otherwise why not, for the disabled button's tooltip.
  void setCommandsAllowed(const std::string& whyNot);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onButton();
  void onEnter();
  void onRun();
  // The command on every shown machine that takes commands, after the
  // operator confirmed the count.
  void onRunAll(const std::string& command);
  // Echoes the command into history and output and turns Run into Stop;
  // the run's context ends with Stop or the app.
  std::pair<base::Context, base::CancelFunc> beginRun(const std::string& command);
  void onStopRun();
  void setRunning(bool running);
  void applyRunGate(bool running);

  const AppContext& app;
  Selected selected;
  Shown shown;
  commandHistory history;
  outputBatcher batcher;
  // The running command's cancel function; empty when idle.
  std::optional<base::CancelFunc> runCancel;
  std::string commandsWhyNot;

  QLineEdit* runEdit = nullptr;
  QPushButton* runBtn = nullptr;
  QCheckBox* allChk = nullptr;
  OutputBox* output = nullptr;
};

}  // namespace tindrell::app
