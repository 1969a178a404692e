// The one look and append rule of the boxes that show a machine's output
// (the console, the shell window): monospaced, read-only, no wrapping, and
// trimmed from the front so a chatty machine cannot grow them without end.
#pragma once

#include <string>

class QPlainTextEdit;

namespace tindrell::app {

QPlainTextEdit* newOutputBox(const char* objectName);
// Appends text already filtered and in CR LF form, keeping the box within
// its limit; the view follows the end only when it was at the end.
void appendTrimmed(QPlainTextEdit* box, const std::string& text);

}  // namespace tindrell::app
