#if defined(_WIN32)

#include <io.h>

#include <algorithm>

#include "platform/console.hpp"
#include "platform/os/win_util.hpp"

namespace tindrell::platform {

base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  // A console read cannot be interrupted; it ends at the next key, whose
  // write to a closed stream then fails.
  (void)ctx;
  const int k = ::_read(0, p, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20)));
  if (k < 0) return base::Error::New("read standard input failed");
  return static_cast<std::size_t>(k);
}

base::Error WriteStdout(const std::uint8_t* p, std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    const int k = ::_write(1, p + written, static_cast<unsigned>(std::min<std::size_t>(n - written, 1 << 20)));
    if (k <= 0) return base::Error::New("write standard output failed");
    written += static_cast<std::size_t>(k);
  }
  return {};
}

struct RawConsole::Saved {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
};

RawConsole::RawConsole() {
  auto saved = std::make_unique<Saved>();
  saved->h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (saved->h == INVALID_HANDLE_VALUE || !::GetConsoleMode(saved->h, &saved->mode)) return;
  DWORD raw = saved->mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
  if (::SetConsoleMode(saved->h, raw) != 0) saved_ = std::move(saved);
}

RawConsole::~RawConsole() {
  if (saved_) ::SetConsoleMode(saved_->h, saved_->mode);
}

}  // namespace tindrell::platform

#endif
