// A file's text in a QPlainTextEdit without losing characters on the way
// back. The document turns every line feed, U+2029 and the frame marks
// U+FDD0/U+FDD1 it is given into the same block break, and toPlainText()
// also makes spaces of U+00A0 and line feeds of U+2028: a file opened and
// saved unchanged would not be the file that was read.
#pragma once

#include <QString>

class QPlainTextEdit;
class QTextDocument;

namespace tindrell::app {

// Puts `text` into the box as its unmodified contents, with no undo step:
// every block break that was not a line feed remembers its character.
void setFileText(QPlainTextEdit* box, const QString& text);

// The box's text with each block break back as the character it was read
// as (a line feed for a break the operator made) and every other character
// as it stands.
QString fileText(const QTextDocument* doc);

}  // namespace tindrell::app
