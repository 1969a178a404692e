/*
 * Implements console input and output on Windows with the C runtime's descriptor calls for plain
 * bytes and the console API for modes and secret input. ReadSecretLine collects UTF-16 from the
 * console and converts it to UTF-8; without a console it falls back to ReadStdinLine, which feeds
 * bytes to readLineWith. RawConsole keeps the input handle together with its old mode, so the
 * destructor restores the same console it changed.
 */
#if defined(_WIN32)

#include <io.h>

#include <algorithm>
#include <string>

#include "base/hex.hpp"

#include "platform/console.hpp"
#include "platform/os/win_util.hpp"

namespace tindrell::platform {

base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  // A console read cannot be interrupted; it ends at the next key, whose
  // write to a closed stream then fails.
  (void)ctx;
  // The count is capped at 1 MiB because _read takes an unsigned int and refuses counts above
  // INT_MAX; a larger n just gets a shorter read.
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

bool StdinIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, which is what tells them from a console.
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

base::Result<std::string> ReadStdinLine() {
  return readLineWith([](char& c) { return ::_read(0, &c, 1); });
}

base::Result<std::string> ReadSecretLine(std::string_view prompt) {
  ::_write(2, prompt.data(), static_cast<unsigned>(prompt.size()));
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return ReadStdinLine();
  // Line input without echo; Ctrl-C still ends the program, and the console
  // gives the mode back to the shell when the process ends.
  ::SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::wstring wide;
  wchar_t buf[256];
  bool failed = false;
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(in, buf, 256, &got, nullptr)) {
      failed = true;
      break;
    }
    if (got == 0) break;
    // A line longer than the buffer arrives in pieces: 300 characters plus "\r\n" come as 256 and
    // then 46, and only the second piece ends the loop.
    wide.append(buf, got);
    ::SecureZeroMemory(buf, sizeof buf);
    if (wide.back() == L'\n') break;
  }
  ::SetConsoleMode(in, mode);
  ::_write(2, "\r\n", 2);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
  std::string line;
  if (!failed && !wide.empty()) {
    // The first call only measures. The length is passed explicitly, so n counts no terminating
    // null; a single U+00E9 gives n = 2.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    line.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), line.data(), n, nullptr, nullptr);
    }
  }
  ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
  // Reported only here, after the console mode has been put back.
  if (failed) return base::Error::New("read the console failed");
  return line;
}

struct RawConsole::Saved {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
};

RawConsole::RawConsole() {
  auto saved = std::make_unique<Saved>();
  saved->h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (saved->h == INVALID_HANDLE_VALUE || !::GetConsoleMode(saved->h, &saved->mode)) return;
  // Without processed input, Ctrl-C arrives as a byte for the remote shell instead of interrupting
  // this program.
  DWORD raw = saved->mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  // Makes arrow and function keys arrive as escape sequences, which a byte read can pass on.
  raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
  if (::SetConsoleMode(saved->h, raw) != 0) saved_ = std::move(saved);
}

RawConsole::~RawConsole() {
  if (saved_) ::SetConsoleMode(saved_->h, saved_->mode);
}

}  // namespace tindrell::platform

#endif
