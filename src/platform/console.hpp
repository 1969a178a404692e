// This process's standard input and output as an interactive shell uses
// them: reads that a Context can end, whole writes, and raw key input for
// the life of a shell (keys go to the remote shell unedited and unechoed;
// its own terminal echoes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tindrell::platform {

// What standard input has, at most n bytes; 0 once it has ended. On Linux
// the read returns when ctx ends, so an abandoned input task does not steal
// the next keystroke; a Windows console read ends at the next key.
base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::uint8_t* p, std::size_t n);

// Writes all n bytes to standard output; `written` says how far it got
// when it fails.
base::Error WriteStdout(const std::uint8_t* p, std::size_t n, std::size_t& written);

// True when standard input is a terminal or console (a person may type);
// false for a file or pipe (a script feeds it).
bool StdinIsTerminal();

// Writes `prompt` to standard error and reads one line from the terminal on
// standard input with its echo switched off, so a passphrase never shows on
// the screen; the echo comes back afterwards, also when the read fails or
// Ctrl-C ends the program. The line end is not part of the result.
base::Result<std::string> ReadSecretLine(std::string_view prompt);

// One line from standard input without its line end ("\n" or "\r\n"):
// how a script hands over a passphrase. Fails when input ends before any
// byte arrives.
base::Result<std::string> ReadStdinLine();

// The line reading behind both: `readByte` stores one byte and returns 1,
// returns 0 at the input's end or a negative value on failure. The bytes are
// wiped from every buffer they pass through on the way.
base::Result<std::string> readLineWith(const std::function<int(char&)>& readByte);

// Switches standard input to raw key input when it is a terminal or
// console, and restores the previous mode when destroyed. Does nothing
// when standard input is a file or pipe.
class RawConsole {
 public:
  RawConsole();
  ~RawConsole();
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;

  // True while the console is in raw mode.
  bool Active() const { return saved_ != nullptr; }

 private:
  struct Saved;  // the mode to restore, per OS
  std::unique_ptr<Saved> saved_;
};

}  // namespace tindrell::platform
