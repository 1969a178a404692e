#include "base/lines.hpp"

namespace tindrell::base {

void LineSplitter::Emit(std::string_view line, const Sink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  sink(line);
}

void LineSplitter::Feed(std::string_view data, const Sink& sink) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    std::string_view part = nl == std::string_view::npos ? data : data.substr(0, nl);
    // A line that would outgrow the bound goes out in pieces of exactly
    // max_ bytes.
    while (partial_.size() + part.size() > max_) {
      const std::size_t take = max_ - partial_.size();
      partial_.append(part.substr(0, take));
      part.remove_prefix(take);
      // A "\r" at the cut may be the first half of a CRLF: hold it back.
      const bool hold_cr = partial_.back() == '\r';
      sink(std::string_view(partial_).substr(0, partial_.size() - (hold_cr ? 1 : 0)));
      partial_.clear();
      if (hold_cr) partial_.push_back('\r');
    }
    partial_.append(part);
    if (nl == std::string_view::npos) return;
    Emit(partial_, sink);
    partial_.clear();
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish(const Sink& sink) {
  if (partial_.empty()) return;
  std::string rest;
  rest.swap(partial_);
  sink(rest);
}

}  // namespace tindrell::base
