// What the desktop program asks of the operating system beyond files: the
// computer's name, the temporary folder, starting programs without waiting
// for them, and handing a URL, file or folder to the user's own programs.
// Arguments always travel as an argument vector, never through a shell, so a
// path or address cannot change what is run.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tindrell::platform {

// The computer's host name; empty when it cannot be read.
std::string HostName();

// $TMPDIR or /tmp on Linux; the user's temporary folder on Windows.
std::string TempDir();

// Starts `program` (looked up on PATH when it has no directory part) with
// `args` and does not wait for it. No console window on Windows. The error is
// that of starting it; the child is reaped when it ends.
base::Error runHidden(const std::string& program, const std::vector<std::string>& args);

// The same, but shown normally: a console program gets its own console window
// on Windows. On Linux there is no difference (a terminal is its own window).
base::Error runNormal(const std::string& program, const std::vector<std::string>& args);

// Runs `program` in the foreground on this process's own standard input,
// output and error, and waits for it to end: how a command-line tool hands
// the terminal to another program (ssh) for a while. The child starts with
// no blocked signals and default handlers, whatever this process blocks, so
// Ctrl-C reaches it as it would from a shell. Returns its exit code; one
// ended by a signal gives 128 + the signal's number, as a shell reports it.
base::Result<int> runAttached(const std::string& program, const std::vector<std::string>& args);

// Opens a URL, file or folder with the user's default handler.
base::Error openExternal(const std::string& target);

// Shows `file` selected in the file manager when it exists, otherwise opens
// the folder `dir`.
base::Error showInFileManager(const std::string& file, const std::string& dir);

}  // namespace tindrell::platform
