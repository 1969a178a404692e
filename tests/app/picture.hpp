// For the programs that picture dialogs under Xvfb (not tests).
#pragma once

#include <QApplication>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace screenshot {

// Shows a modal dialog with `open`, lets `prepare` fill it, saves its
// picture and closes it.
inline bool Picture(const QString& file, const std::function<void()>& open,
                    const std::function<void(QWidget*)>& prepare) {
  bool saved = false;
  QTimer grab;
  grab.setInterval(20);
  QObject::connect(&grab, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    grab.stop();
    prepare(w);
    QTest::qWait(200);
    saved = w->grab().save(file, "PNG");
    w->close();
  });
  grab.start();
  open();
  return saved;
}

}  // namespace screenshot
