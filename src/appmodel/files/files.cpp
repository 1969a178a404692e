#include "appmodel/files/files.hpp"

#include "platform/ostexts.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::string fileStatusText(const proto::FsReadOK& read, const std::optional<proto::FsStatOK>& stat) {
  std::string out;
  // The stat's size wins when it found the file; otherwise the size reported by the read is shown,
  // without a mode.
  if (stat && stat->exists) {
    out = std::to_string(stat->size) + " bytes · mode " + proto::VisibleText(stat->mode);
  } else {
    out = std::to_string(read.size) + " bytes";
  }
  if (read.truncated) out += " · truncated (view only)";
  return out;
}

std::string fileSaveData(std::string_view boxText) {
  std::string out;
  out.reserve(boxText.size());
  for (std::size_t i = 0; i < boxText.size(); ++i) {
    // Drops a CR only right before an LF: "a\r\nb\rc" becomes "a\nb\rc", so a lone CR survives.
    if (boxText[i] == '\r' && i + 1 < boxText.size() && boxText[i + 1] == '\n') continue;
    out.push_back(boxText[i]);
  }
  return out;
}

std::string saveQuestion(std::string_view path, std::string_view machine) {
  return "Overwrite " + std::string(path) + " on " + std::string(machine) + " with the edited contents?";
}

std::string pathPlaceholder() { return "Path, e.g. " + std::string(platform::ExampleFilePath()); }

std::string discardQuestion(std::string_view path) {
  if (path.empty()) return "Close without saving your changes?";
  return "Close without saving your changes to " + std::string(path) + "?";
}

std::string serviceCellText(const proto::ServiceInfo& s, int column) {
  switch (column) {
    case 0: return proto::VisibleText(s.name);
    case 1: return proto::VisibleText(s.status);
    case 2: return proto::VisibleText(s.display_name);
    default: return {};
  }
}

std::string servicesTitle(std::string_view machine, bool serviceControl) {
  return "Services — " + std::string(machine) + (serviceControl ? "" : "  ·  read-only");
}

}  // namespace tindrell::app
