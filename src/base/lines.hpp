// Cuts a byte stream that arrives in chunks of any size into lines. A peer
// controls where its lines end, so a line longer than the bound is handed on
// in pieces rather than held: the buffer never exceeds the bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tindrell::base {

class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // The bound is at least two bytes, room for a held-back "\r" and one more.
  explicit LineSplitter(std::size_t max_line = 64 * 1024) : max_(max_line < 2 ? 2 : max_line) {}

  // Hands every line completed by `data` to `sink`, without its "\n" and
  // without a "\r" right before it.
  void Feed(std::string_view data, const Sink& sink);
  // Hands on what is left of an unfinished last line, if anything.
  void Finish(const Sink& sink);

 private:
  void Emit(std::string_view line, const Sink& sink);
  std::size_t max_;
  std::string partial_;
};

}  // namespace tindrell::base
