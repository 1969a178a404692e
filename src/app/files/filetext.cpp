#include "app/files/filetext.hpp"

#include <QObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace tindrell::app {

namespace {

// The break's own character, kept in the format of the break itself: it
// moves with the break when the operator splits or joins lines around it,
// and goes when the break is deleted.
constexpr int kBreakChar = QTextFormat::UserProperty + 1;

bool makesBlock(QChar c) {
  return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) || c == QChar(0xfdd1);
}

// Typing at the start of an empty line takes the format of the break before
// it; a break made there by Enter would inherit the mark.
void dropInheritedMark(QPlainTextEdit* box) {
  QTextCharFormat f = box->currentCharFormat();
  if (!f.hasProperty(kBreakChar)) return;
  f.clearProperty(kBreakChar);
  box->setCurrentCharFormat(f);
}

}  // namespace

void setFileText(QPlainTextEdit* box, const QString& text) {
  QTextDocument* doc = box->document();
  box->setPlainText(text);
  doc->setUndoRedoEnabled(false);
  QTextBlock block = doc->begin();
  for (const QChar c : text) {
    if (!makesBlock(c)) continue;
    block = block.next();
    if (c == u'\n') continue;
    QTextCursor cur(doc);
    cur.setPosition(block.position() - 1);
    cur.setPosition(block.position(), QTextCursor::KeepAnchor);
    QTextCharFormat mark;
    mark.setProperty(kBreakChar, static_cast<int>(c.unicode()));
    cur.mergeCharFormat(mark);
  }
  doc->setUndoRedoEnabled(true);
  doc->setModified(false);
  if (!box->property("breakMarks").toBool()) {
    box->setProperty("breakMarks", true);
    QObject::connect(box, &QPlainTextEdit::cursorPositionChanged, box, [box] { dropInheritedMark(box); });
  }
  dropInheritedMark(box);
}

QString fileText(const QTextDocument* doc) {
  QString out;
  out.reserve(doc->characterCount());
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    out += b.text();
    const QTextBlock next = b.next();
    if (!next.isValid()) break;
    // A block's char format is that of the break before it.
    const QVariant mark = next.charFormat().property(kBreakChar);
    out += mark.isValid() ? QChar(static_cast<char16_t>(mark.toInt())) : QChar(u'\n');
  }
  return out;
}

}  // namespace tindrell::app
