#include "app/outputbox.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"

namespace tindrell::app {

QPlainTextEdit* newOutputBox(const char* objectName) {
  auto* box = new QPlainTextEdit;
  box->setObjectName(objectName);
  box->setReadOnly(true);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Without undo the box keeps no second copy of what it trims away.
  box->setUndoRedoEnabled(false);
  QFont mono("Monospace");
  mono.setStyleHint(QFont::TypeWriter);
  box->setFont(mono);
  return box;
}

void appendTrimmed(QPlainTextEdit* box, const std::string& text) {
  const QString add = boxText(text);
  QTextDocument* doc = box->document();
  QScrollBar* bar = box->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  // characterCount() counts the final paragraph separator too.
  const std::int64_t have = doc->characterCount() - 1;
  const std::int64_t cut = trimCount(have, static_cast<std::int64_t>(text.size()));
  if (cut >= have && have > 0) {
    // Everything goes: replacing the document is far cheaper than deleting a
    // megabyte through a cursor and then laying out what is appended.
    box->setPlainText(add);
  } else {
    QTextCursor c(doc);
    if (cut > 0) {
      c.setPosition(0);
      c.setPosition(static_cast<int>(cut), QTextCursor::KeepAnchor);
      c.removeSelectedText();
    }
    c.movePosition(QTextCursor::End);
    c.insertText(add);
  }
  if (atEnd) bar->setValue(bar->maximum());
}

}  // namespace tindrell::app
