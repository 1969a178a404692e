// The console's logic without widgets: the command history and the batcher
// that turns bursts of remote output into at most one widget update per
// interval. The window code only moves these values into widgets.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appmodel/console/ansi.hpp"
#include "base/context.hpp"

namespace tindrell::app {

// Earlier commands, oldest first, browsed with Up and Down.
class commandHistory {
 public:
  explicit commandHistory(std::size_t limit = 200) : limit_(limit) {}

  // Appends unless it repeats the newest entry; browsing restarts past the end.
  void add(const std::string& command);
  // The entry to show after Up / Down; nullopt when the history is empty.
  // Down past the newest entry gives an empty text.
  std::optional<std::string> up();
  std::optional<std::string> down();

  const std::vector<std::string>& items() const { return items_; }
  std::size_t cursor() const { return cursor_; }

 private:
  std::vector<std::string> items_;
  std::size_t cursor_ = 0;
  std::size_t limit_;
};

// Collects text written from any thread and hands it to `deliver` in one
// piece at most once per `interval`, counted from the first write of a batch.
// `go` starts the background wait; `deliver` is called on that task (it
// posts to the user-interface thread). Writes after the context ended are
// still collected but the pending wait ends at once.
//
// A batch keeps only its newest `keep` bytes (cut at a character boundary):
// the box would trim anything older at once, and a peer that floods output
// faster than the window draws must not grow the buffer without bound.
class outputBatcher {
 public:
  using Go = std::function<void(std::function<void()>)>;
  using Deliver = std::function<void(std::string)>;
  outputBatcher(base::Context ctx, Go go, Deliver deliver,
                std::chrono::nanoseconds interval = std::chrono::milliseconds(80),
                std::size_t keep = static_cast<std::size_t>(kOutputLimit));

  void write(std::string_view text);
  void flush();

 private:
  base::Context ctx_;
  Go go_;
  Deliver deliver_;
  std::chrono::nanoseconds interval_;
  std::size_t keep_;
  std::mutex mu_;
  std::string buf_;
  bool pending_ = false;
};

// What an output box has still to show, handed over in slices small enough
// that one never holds the user-interface thread for long: laying out a
// megabyte at once stalls the window for about a tenth of a second. Only the
// newest `limit` bytes are kept; the box would trim anything older at once.
class outputQueue {
 public:
  explicit outputQueue(std::size_t limit = static_cast<std::size_t>(kOutputLimit)) : limit_(limit) {}

  void add(std::string_view text);
  // At most `max` bytes from the front, ending after the last line feed in
  // that span when there is one, and never inside a UTF-8 sequence.
  std::string take(std::size_t max);
  bool empty() const { return buf_.empty(); }
  std::size_t size() const { return buf_.size(); }

 private:
  std::size_t limit_;
  std::string buf_;
};

// The first position at or after `pos` that does not start inside a UTF-8
// sequence.
std::size_t utf8Start(std::string_view s, std::size_t pos);

// The writer a command run gets for stdout and stderr: one filter for both
// streams, each chunk filtered whole under the lock, then line endings made
// uniform and handed to `sink`. It never reports a failure.
class syncWriter {
 public:
  explicit syncWriter(std::function<void(std::string)> sink) : sink_(std::move(sink)) {}
  void Write(std::string_view bytes);

 private:
  std::mutex mu_;
  ansiParser ansi_;
  std::function<void(std::string)> sink_;
};

// Texts of the console.
inline constexpr std::string_view kRunPlaceholder = "Run a command on the selected machine (↑/↓ for history)…";
std::string commandEcho(std::string_view command);  // "\n$ cmd\n"
inline constexpr std::string_view kStoppingLine = "  Stopping…\n";
inline constexpr std::string_view kStoppedLine = "  Stopped.\n";
std::string exitLine(int code);                    // "  [exit 0]\n"
std::string errorLine(std::string_view message);   // "  error: …\n"

}  // namespace tindrell::app
