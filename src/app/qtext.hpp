// Text crossing from the core (UTF-8 std::string) into Qt widgets.
#pragma once

#include <QString>
#include <string_view>

namespace tindrell::app {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// For a plain-text box: it makes a paragraph break of every carriage return,
// so the "\r\n" line ends the terminal side uses would show as two; only the
// line feeds are kept.
inline QString boxText(std::string_view crlf) {
  std::string lf;
  lf.reserve(crlf.size());
  for (const char c : crlf) {
    if (c != '\r') lf.push_back(c);
  }
  return q(lf);
}

}  // namespace tindrell::app
