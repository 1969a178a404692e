#include "app/outputbox.hpp"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "app/qtext.hpp"
#include "appmodel/console/ansi.hpp"

namespace tindrell::app {

namespace {
// Laying out this much takes a few milliseconds on a slow machine.
constexpr std::size_t kSliceBytes = 32768;
}  // namespace

OutputBox::OutputBox(const char* objectName, QWidget* parent) : QPlainTextEdit(parent), next(new QTimer(this)) {
  setObjectName(objectName);
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Without undo the box keeps no second copy of what it trims away.
  setUndoRedoEnabled(false);
  QFont mono("Monospace");
  mono.setStyleHint(QFont::TypeWriter);
  setFont(mono);
  next->setSingleShot(true);
  next->setInterval(0);
  QObject::connect(next, &QTimer::timeout, this, [this] { showSlice(); });
}

void OutputBox::appendOutput(const std::string& text) {
  pending.add(text);
  if (!next->isActive()) showSlice();
}

void OutputBox::showSlice() {
  const std::string text = pending.take(kSliceBytes);
  if (!pending.empty()) next->start();
  if (text.empty()) return;
  const QString add = boxText(text);
  QTextDocument* doc = document();
  QScrollBar* bar = verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  // characterCount() counts the final paragraph separator too.
  const std::int64_t have = doc->characterCount() - 1;
  const std::int64_t cut = trimCount(have, static_cast<std::int64_t>(text.size()));
  if (cut >= have && have > 0) {
    // Everything goes: replacing the document is far cheaper than deleting
    // it through a cursor.
    setPlainText(add);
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
