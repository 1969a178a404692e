// The About box: the product, its version, the copyright line and links to
// the web site and the releases.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "appmodel/selfupdate/selfupdate.hpp"

namespace tindrell::app {

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  AboutDialog(const aboutTexts& texts, std::function<void(const std::string&)> openPage, QWidget* owner);
};

}  // namespace tindrell::app
