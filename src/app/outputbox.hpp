// The one look and append rule of the boxes that show a machine's output
// (the console, the shell window): monospaced, read-only, no wrapping, and
// trimmed from the front so a chatty machine cannot grow them without end.
#pragma once

#include <QPlainTextEdit>

#include <string>

#include "appmodel/console/console.hpp"

class QTimer;

namespace tindrell::app {

class OutputBox : public QPlainTextEdit {
 public:
  explicit OutputBox(const char* objectName, QWidget* parent = nullptr);

  // Queues text already filtered and in CR LF form. It reaches the box in
  // slices, one per turn of the event loop, so a flood keeps the window
  // responsive; the box stays within its limit and follows the end only
  // when it was at the end.
  void appendOutput(const std::string& text);

 private:
  void showSlice();

  outputQueue pending;
  QTimer* next;
};

}  // namespace tindrell::app
