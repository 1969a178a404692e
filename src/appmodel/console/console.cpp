/*
 * Holds the console's command history and carries remote output from the run to the output box.
 * syncWriter filters raw chunks and passes them to its sink, outputBatcher gathers text into timed
 * deliveries, and outputQueue hands text out in slices. The batcher and the queue both drop their
 * oldest bytes when over their limit, using utf8Start to avoid cutting a character.
 */
#include "appmodel/console/console.hpp"

#include <algorithm>

namespace tindrell::app {

void commandHistory::add(const std::string& command) {
  if (items_.empty() || items_.back() != command) {
    items_.push_back(command);
    if (items_.size() > limit_) items_.erase(items_.begin(), items_.end() - static_cast<std::ptrdiff_t>(limit_));
  }
  // One past the newest entry, so the next Up shows the command just added, even when it was a
  // repeat and not stored.
  cursor_ = items_.size();
}

// Stops at the oldest entry and keeps returning it. With "a" and "b" stored, Up gives "b", "a",
// "a"; Down then gives "b" and an empty text.
std::optional<std::string> commandHistory::up() {
  if (items_.empty()) return std::nullopt;
  if (cursor_ > 0) --cursor_;
  return items_[cursor_];
}

std::optional<std::string> commandHistory::down() {
  if (items_.empty()) return std::nullopt;
  if (cursor_ < items_.size()) ++cursor_;
  if (cursor_ == items_.size()) return std::string();
  return items_[cursor_];
}

outputBatcher::outputBatcher(base::Context ctx, Go go, Deliver deliver, std::chrono::nanoseconds interval,
                             std::size_t keep)
    : ctx_(std::move(ctx)), go_(std::move(go)), deliver_(std::move(deliver)), interval_(interval), keep_(keep) {}

void outputBatcher::write(std::string_view text) {
  if (text.empty()) return;
  bool was = false;
  {
    std::lock_guard lk(mu_);
    buf_.append(text);
    // With 10 bytes held and a limit of 4 the cut starts at byte 6; if that is a continuation byte
    // it moves to 7 and 3 bytes remain.
    if (buf_.size() > keep_) buf_.erase(0, utf8Start(buf_, buf_.size() - keep_));
    was = pending_;
    pending_ = true;
  }
  // Only the write that finds no batch pending starts a task. `go_` is called after the lock is
  // released, because a `go_` that ran its task inline would reach flush and lock the same mutex.
  // The task captures `this`, so the batcher must outlive it.
  if (was) return;
  go_([this] {
    (void)base::Sleep(ctx_, interval_);
    flush();
  });
}

void outputBatcher::flush() {
  std::string text;
  {
    // Text and flag change under one lock, so a write that comes later starts a new batch instead
    // of relying on this one. Delivery happens outside it, so writers are not held up.
    std::lock_guard lk(mu_);
    text.swap(buf_);
    pending_ = false;
  }
  if (text.empty()) return;
  deliver_(std::move(text));
}

std::size_t utf8Start(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xc0) == 0x80) ++pos;
  return std::min(pos, s.size());
}

void outputQueue::add(std::string_view text) {
  buf_.append(text);
  if (buf_.size() > limit_) buf_.erase(0, utf8Start(buf_, buf_.size() - limit_));
}

std::string outputQueue::take(std::size_t max) {
  std::size_t n = std::min(max, buf_.size());
  // When more remains than fits, the slice ends after a line feed if it can: "ab\ncd" with a `max`
  // of 4 gives "ab\n" and leaves "cd".
  if (n < buf_.size()) {
    const std::size_t lf = std::string_view(buf_).substr(0, n).rfind('\n');
    if (lf != std::string_view::npos) {
      n = lf + 1;
    } else {
      // Back to the start of the sequence the cut falls in; a span of
      // nothing but continuation bytes goes whole rather than never.
      std::size_t at = n;
      while (at > 0 && (static_cast<unsigned char>(buf_[at]) & 0xc0) == 0x80) --at;
      if (at > 0) n = at;
    }
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// The filter carries its state from chunk to chunk, so a chunk that holds only part of an escape
// sequence gives no text and the sink is not called. The sink must not call Write on the same
// object, since the mutex is already held.
void syncWriter::Write(std::string_view bytes) {
  // The sink runs under the lock too, so chunks reach it in filter order.
  std::lock_guard lk(mu_);
  const std::string text = ansi_.Feed(bytes);
  if (!text.empty()) sink_(toCRLF(text));
}

std::string commandEcho(std::string_view command) { return "\n$ " + std::string(command) + "\n"; }

std::string exitLine(int code) { return "  [exit " + std::to_string(code) + "]\n"; }

std::string errorLine(std::string_view message) { return "  error: " + std::string(message) + "\n"; }

}  // namespace tindrell::app
