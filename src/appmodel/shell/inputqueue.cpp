/*
 * Passes text between threads through one locked string: write appends and wakes the reader, Read
 * takes bytes from the front, and close lets the rest drain.
 */
#include "appmodel/shell/inputqueue.hpp"

#include <algorithm>
#include <cstring>

namespace tindrell::app {

bool shellInput::write(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    // Text that does not fit is refused whole, so a write is never half queued.
    if (closed_ || queued_.size() + text.size() > kShellInputLimit) return false;
    queued_.append(text);
  }
  cv_.notify_all();
  return true;
}

void shellInput::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool shellInput::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

mux::IoResult shellInput::Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, ctx.Token(), [&] { return !queued_.empty() || closed_; })) return {0, ctx.Err()};
  // Queued bytes win over closed_, so the end is reported only once they are read.
  if (queued_.empty()) return {0, mux::kEOF};
  const std::size_t k = std::min(n, queued_.size());
  std::memcpy(p, queued_.data(), k);
  queued_.erase(0, k);
  return {k, {}};
}

std::string shellLine(std::string_view typed) { return std::string(typed) + "\n"; }

}  // namespace tindrell::app
