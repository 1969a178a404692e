/*
 * Builds the whole About box in the constructor from texts the caller supplies. The link buttons
 * only pass their address to the caller's openPage, and Close rejects the dialog. Widgets are
 * created without a parent and become the dialog's children through its layouts, so nothing is
 * deleted by hand.
 */
#include "app/about/aboutdialog.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tindrell::app {

namespace {

// PlainText stops Qt from guessing that a text is markup and rendering it. The object name lets
// the label be found from outside.
QLabel* plainLabel(const std::string& text, const char* name) {
  auto* l = new QLabel(QString::fromStdString(text));
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

AboutDialog::AboutDialog(const aboutTexts& t, std::function<void(const std::string&)> openPage, QWidget* owner)
    : QDialog(owner) {
  setWindowTitle(QString::fromUtf8(kAboutTitle.data(), static_cast<qsizetype>(kAboutTitle.size())));
  setObjectName("aboutDialog");
  auto* outer = new QHBoxLayout(this);
  auto* icon = new QLabel;
  icon->setPixmap(QPixmap(":/tindrell/tindrell.png").scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon->setAlignment(Qt::AlignTop);
  outer->addWidget(icon);
  auto* v = new QVBoxLayout;
  outer->addLayout(v, 1);
  auto* heading = plainLabel(t.heading, "aboutHeading");
  QFont f = heading->font();
  // Scaling the label's own font keeps the heading in proportion to the desktop setting: 10 pt
  // becomes 14 pt.
  f.setPointSizeF(f.pointSizeF() * 1.4);
  f.setBold(true);
  heading->setFont(f);
  v->addWidget(heading);
  v->addWidget(plainLabel(t.blurb, "aboutBlurb"));
  v->addWidget(plainLabel(t.copyright, "aboutCopyright"));

  auto* links = new QHBoxLayout;
  auto* site = new QPushButton("&Website");
  site->setObjectName("aboutWebsiteBtn");
  site->setToolTip(QString::fromStdString(t.website));
  auto* releases = new QPushButton("&Releases");
  releases->setObjectName("aboutReleasesBtn");
  releases->setToolTip(QString::fromStdString(t.releases));
  // Each handler owns copies of the callback and the address, because a click comes after the
  // constructor's parameters may be gone.
  connect(site, &QPushButton::clicked, this, [openPage, url = t.website] { openPage(url); });
  connect(releases, &QPushButton::clicked, this, [openPage, url = t.releases] { openPage(url); });
  links->addWidget(site);
  links->addWidget(releases);
  links->addStretch(1);
  v->addLayout(links);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // A Close button has the reject role, so the box emits rejected and not accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(buttons);
  setMinimumWidth(420);
}

}  // namespace tindrell::app
