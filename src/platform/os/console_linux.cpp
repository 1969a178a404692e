#if !defined(_WIN32)

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace tindrell::platform {

base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  // Polls in short steps instead of blocking in read, so that the end of ctx
  // is noticed without a signal.
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    pollfd pfd{0, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return base::Error::New("poll standard input failed");
  }
  ssize_t k;
  do {
    k = ::read(0, p, n);
  } while (k < 0 && errno == EINTR);
  if (k < 0) return base::Error::New("read standard input failed");
  return static_cast<std::size_t>(k);
}

base::Error WriteStdout(const std::uint8_t* p, std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    const ssize_t k = ::write(1, p + written, n - written);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return base::Error::New("write standard output failed");
    written += static_cast<std::size_t>(k);
  }
  return {};
}

struct RawConsole::Saved {
  termios mode{};
};

RawConsole::RawConsole() {
  auto saved = std::make_unique<Saved>();
  if (!::isatty(0) || ::tcgetattr(0, &saved->mode) != 0) return;
  termios raw = saved->mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) == 0) saved_ = std::move(saved);
}

RawConsole::~RawConsole() {
  if (saved_) ::tcsetattr(0, TCSANOW, &saved_->mode);
}

}  // namespace tindrell::platform

#endif
