/*
 * Implements console input and output on file descriptors 0, 1 and 2 with POSIX calls. Both line
 * readers go through readLineWith one byte at a time, so input after the line end stays unread for
 * the next caller. Code that changes the terminal mode saves the old one first: ReadSecretLine
 * shares its copy with a signal handler through file-level variables, while RawConsole holds its
 * copy until destruction.
 */
#if !defined(_WIN32)

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.hpp"

#include "platform/console.hpp"

namespace tindrell::platform {

base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  // Polls in short steps instead of blocking in read, so that the end of ctx
  // is noticed without a signal.
  for (;;) {
    // Checked before each wait of at most 100 ms, so an ended ctx wins even when input is ready.
    if (ctx.Done()) return ctx.Err();
    pollfd pfd{0, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    // A closed pipe also makes poll return above 0, and the read below then reports the end as 0.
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

bool StdinIsTerminal() { return ::isatty(0) == 1; }

namespace {

// Reads up to the line end; the bytes are wiped from every buffer they
// pass through.
base::Result<std::string> ReadLineFrom(int fd) {
  return readLineWith([fd](char& c) {
    for (;;) {
      const ssize_t k = ::read(fd, &c, 1);
      if (k < 0 && errno == EINTR) continue;
      return static_cast<int>(k);
    }
  });
}

// The terminal mode to restore when a signal ends the program mid-prompt.
termios g_echo_mode{};
volatile sig_atomic_t g_echo_off = 0;

void RestoreEchoAndDie(int sig) {
  // The flag guards against restoring a mode that was never saved.
  if (g_echo_off) ::tcsetattr(0, TCSANOW, &g_echo_mode);
  ::write(2, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

base::Result<std::string> ReadSecretLine(std::string_view prompt) {
  ::write(2, prompt.data(), prompt.size());
  termios mode{};
  if (::tcgetattr(0, &mode) != 0) return ReadLineFrom(0);
  termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the line break, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  g_echo_mode = mode;
  struct sigaction act {}, old_int{}, old_term{}, old_hup{};
  act.sa_handler = RestoreEchoAndDie;
  ::sigemptyset(&act.sa_mask);
  ::sigaction(SIGINT, &act, &old_int);
  ::sigaction(SIGTERM, &act, &old_term);
  ::sigaction(SIGHUP, &act, &old_hup);
  g_echo_off = 1;
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  auto line = ReadLineFrom(0);
  ::tcsetattr(0, TCSANOW, &mode);
  // Lowered only once the echo is back; a signal just before this merely restores the same mode
  // twice.
  g_echo_off = 0;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  return line;
}

base::Result<std::string> ReadStdinLine() { return ReadLineFrom(0); }

struct RawConsole::Saved {
  termios mode{};
};

RawConsole::RawConsole() {
  auto saved = std::make_unique<Saved>();
  if (!::isatty(0) || ::tcgetattr(0, &saved->mode) != 0) return;
  termios raw = saved->mode;
  ::cfmakeraw(&raw);
  // Kept only if the switch worked, so Active() and the destructor agree on whether there is a
  // mode to restore.
  if (::tcsetattr(0, TCSANOW, &raw) == 0) saved_ = std::move(saved);
}

RawConsole::~RawConsole() {
  if (saved_) ::tcsetattr(0, TCSANOW, &saved_->mode);
}

}  // namespace tindrell::platform

#endif
