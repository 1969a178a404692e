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

// The system's command interpreter on `commandLine`, shown normally, not
// waited for: the system's own cmd.exe with /c on Windows, which reads the
// line by rules of its own (quotes group words and are never escaped; %, &,
// |, <, > and ^ outside quotes mean something), /bin/sh -c on Linux. The
// caller builds the line for those rules, and nothing from outside may reach
// it unchecked.
base::Error runCommandLine(const std::string& commandLine);

// The full path of the system's own program `name` (a bare name), as
// runHidden and runNormal start it: from the system folder or else the
// Windows folder on Windows (".exe" added when the name has no extension),
// from /usr/bin or else /bin on Linux. Empty when it is in neither.
std::string systemProgram(const std::string& name);

// The full path of the program `name` (a bare name) in the first absolute
// folder of PATH that has it as an executable file; empty when none has it.
// Empty, "." and other relative entries are skipped, so nothing is ever
// found in the current folder, nor (on Windows, whose own search tries them
// first) beside this program. On Windows only "<name>.exe" counts: no .bat
// or .cmd, which cmd would run as scripts. A name with a folder part is
// returned as it is when it names such a file.
std::string findProgram(const std::string& name);

// The full path of ssh, found the way findProgram finds programs: on Windows
// the system's own OpenSSH client (<system folder>\OpenSSH\ssh.exe) first,
// then findProgram("ssh"); on Linux findProgram("ssh"). Empty when there is
// none.
std::string findSsh();

// Opens a URL, file or folder with the user's default handler.
base::Error openExternal(const std::string& target);

// Shows `file` selected in the file manager when it exists, otherwise opens
// the folder `dir`.
base::Error showInFileManager(const std::string& file, const std::string& dir);

}  // namespace tindrell::platform
