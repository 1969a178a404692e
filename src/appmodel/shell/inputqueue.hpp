// The shell window's input on its way to the remote shell. "Send" runs on
// the user-interface thread and must never wait for the stream, which may
// not be open yet or may have ended; so lines are queued here and the
// shell stream reads them at its own pace.
//
// Concurrency: write and close from any thread (the window's), Read from the
// stream's reading task; one lock guards the queue and the closed flag.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "mux/conn.hpp"

namespace tindrell::app {

// Queued input beyond this is refused rather than held without bound (a
// shell that stopped reading while the operator pastes on).
inline constexpr std::size_t kShellInputLimit = 1 << 20;

class shellInput final : public mux::Reader {
 public:
  // Queues text; false when closed or when the queue is full.
  bool write(std::string_view text);
  // The reader then gets what is queued, then kEOF. A second close does
  // nothing.
  void close();
  bool closed() const;

  mux::IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string queued_;
  bool closed_ = false;
};

// What "Send" writes for the input line's text: the text as typed (not
// trimmed) and a line feed.
std::string shellLine(std::string_view typed);

}  // namespace tindrell::app
