// This process's standard input and output as an interactive shell uses
// them: reads that a Context can end, whole writes, and raw key input for
// the life of a shell (keys go to the remote shell unedited and unechoed;
// its own terminal echoes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
