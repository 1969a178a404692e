// The built-in forwards (RDP, SSH, SOCKS5 and the browser exit) and the
// launchers that start a program on this computer once a forward listens on
// a loopback port: the presets, their texts, and the launchers themselves.
//
// Launchers are logic over a LaunchEnv, so every decision (which program,
// which arguments, which fallback text) is testable without starting
// anything. Programs are always started from argument vectors. The login
// name comes from the machine's agent and is untrusted: before it reaches an
// .rdp file, an argument or a Windows command line it must pass
// loginNameProblem; a name that does not is left out and the status line
// says why.
//
// Threading: launchers run on the caller's thread (the user-interface thread
// in the app) and call the environment's functions on that same thread; they
// do not block beyond starting a process or writing a small file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tindrell::launch {

// What a launcher is given once the forward listens.
struct LaunchTarget {
  int localPort = 0;    // the bound loopback port
  std::string machine;  // the machine's display name
  std::string user;     // the login name on the machine, possibly empty
  std::string pubkey;   // the machine's public key
};

// The operations a launcher may use. osLaunchEnv() fills the operating
// system's parts; the app adds the clipboard, the boxes and the status line.
// An operation left empty counts as failing (programs, files) or as a no-op
// (clipboard, boxes, status).
struct LaunchEnv {
  using Start = std::function<base::Error(const std::string& program, const std::vector<std::string>& args)>;
  using Box = std::function<void(const std::string& title, const std::string& text)>;

  Start runHidden;  // no console window on Windows
  Start runNormal;  // with its own window where the OS makes one
  std::function<base::Error(const std::string& target)> openExternal;
  // Creates or replaces `name` in the user's temporary folder, owner-only;
  // returns its path.
  std::function<base::Result<std::string>(const std::string& name, const std::string& contents)> writeTempFile;
  std::function<void(const std::string& text)> setClipboard;
  Box warning;
  Box information;
  std::function<void(const std::string& text)> status;
  // The system's command interpreter on a command line built for it
  // (platform::runCommandLine: cmd /c on Windows).
  std::function<base::Error(const std::string& commandLine)> runCommandLine;
  // The full path of the system's own program of that name, empty when
  // there is none (platform::systemProgram).
  std::function<std::string(const std::string& program)> systemProgram;
  // The full path of `program` in an absolute folder of PATH, empty when
  // there is none (platform::findProgram: never the current folder).
  std::function<std::string(const std::string& program)> findProgram;
  // The full path of ssh, empty when there is none (platform::findSsh).
  std::function<std::string()> findSsh;
  // An environment variable, empty when unset.
  std::function<std::string(const std::string& name)> getEnv;
};

// This computer's programs, files and environment; the clipboard, boxes and
// status line are left empty for the app to fill.
LaunchEnv osLaunchEnv();

// writeTempFile of osLaunchEnv: the name inside the temporary folder, written
// to a fresh private file first and renamed over the name, so an existing
// file or link of that name (the folder may be shared) is replaced, never
// written through.
base::Result<std::string> writeTempFile(const std::string& name, const std::string& contents);

// ---- Presets ------------------------------------------------------------

inline constexpr std::string_view kRDP = "RDP";
inline constexpr std::string_view kSSH = "SSH";
inline constexpr std::string_view kSOCKS5 = "SOCKS5";
inline constexpr std::string_view kWISP = "WISP";

struct Preset {
  std::string_view name;
  int targetPort;   // on the machine's 127.0.0.1; 0 for SOCKS5 (anywhere)
  int forwardId;    // the declared forward id of the dial list; 0 for none
  int defaultPort;  // the local port tried first (WISP: from the main window)
  bool needsLogin;  // the launcher wants the machine's login name
};

// RDP, SSH, SOCKS5, WISP in this order.
const std::vector<Preset>& presets();
// The preset of that name; none for other names (custom forwards).
std::optional<Preset> presetNamed(std::string_view name);

// The preset rows a machine offers, in order: "RDP" when its os, lower-cased,
// is "windows" or empty, "SSH" always, "SOCKS5" with the proxy gate,
// "WISP" with the browser-exit gate (the gates are the main window's).
std::vector<std::string> presetNamesFor(std::string_view os, bool proxyGate, bool browserExitGate);

// "Anywhere the machine can reach" for SOCKS5, else "127.0.0.1:<target port>";
// empty for a name that is no preset.
std::string presetTarget(std::string_view name);

// The browser exit's local port for the tunnels panel: 6001 for keys shorter
// than 12 characters, else 6001 + FNV-1a-64(key) mod 1999 (6001..7999), so it
// is stable per machine and two machines normally differ.
int wispPortFor(std::string_view pubkey);

// ---- Status texts -------------------------------------------------------

// The path label of a candidate type: "Direct (same network)" (host),
// "Direct (via NAT)" (srflx, prflx), "Relayed" (relay), else "Connected".
std::string pathLabel(std::string_view pathType);
// The explanation of the path, for tooltips.
std::string connPathDetail(std::string_view pathType);

// "<name> ready on 127.0.0.1:<port> · <path label>"
std::string tunnelReadyStatus(std::string_view name, int port, std::string_view pathType);
// Shown when the machine refused a forwarded connection.
std::string remoteRefusedStatus(std::string_view name);
// "" when not ready, else "Path: " and pathLabel(pathType).
std::string transportBadge(bool ready, std::string_view pathType);
// The status line when a tunnel died with listeners open: why, which
// listeners stopped, and whether they wait for the next connection to dial
// again (or have to be opened again).
std::string linkLostStatus(const std::vector<std::string>& names, const base::Error& why, bool waiting);
// The status line when that dial failed.
std::string redialFailedStatus(std::string_view name, const base::Error& why);
// The status line when a listener stopped serving while its tunnel lived.
std::string listenerStoppedStatus(std::string_view name, const base::Error& why);

// ---- Login names --------------------------------------------------------

// Why an agent's login name must not be handed to another program, or empty
// when it may. Refused: invalid UTF-8, control and format characters (line
// breaks included), white space other than the space (and the space too when
// `forCommandLine`, where it would split the argument), quotes, shell and cmd
// metacharacters, and a leading "-" (it would read as an option).
std::string loginNameProblem(std::string_view name, bool forCommandLine);

// Whether the name is one Remote Desktop can log in with: after trimming and
// keeping only what follows the last backslash, not empty, not a computer
// account (ending in "$") and not a service account (SYSTEM, LocalSystem,
// Local Service, Network Service, in any case).
bool usableLoginName(std::string_view name);

// The status line when the agent's login name was left out.
std::string unsafeLoginNameStatus(std::string_view forwardName, int port);

// ---- RDP ----------------------------------------------------------------

// "tindrell-<machine>-<port>.rdp", every character of the machine name other
// than an ASCII letter or digit replaced by one "-".
std::string rdpFileName(int localPort, std::string_view machine);
// Three CRLF lines: the address, the login name as given, prompt for
// credentials.
std::string rdpFileContents(int localPort, std::string_view user);

// ---- SSH ----------------------------------------------------------------

// "tindrell-" + the first 12 characters of the key; empty for shorter keys.
std::string hostKeyAlias(std::string_view pubkey);
// ssh's arguments: [-o HostKeyAlias=<alias>] -p <port> [user@]127.0.0.1.
std::vector<std::string> sshArguments(int localPort, std::string_view user, std::string_view pubkey);
// The same as one line starting with "ssh", for the clipboard and Windows.
std::string sshCommandLine(int localPort, std::string_view user, std::string_view pubkey);

// ---- Launchers ----------------------------------------------------------

// This OS's launchers: Remote Desktop Connection and a cmd window on
// Windows; remmina or xfreerdp and the desktop's terminal on Linux.
void launchRDP(const LaunchEnv& env, const LaunchTarget& t);
void launchSSH(const LaunchEnv& env, const LaunchTarget& t);
// The same everywhere: the default browser, and an explanation for SOCKS5.
void launchWisp(const LaunchEnv& env, const LaunchTarget& t);
void launchSocks(const LaunchEnv& env, const LaunchTarget& t);

// The per-OS ways, all built on every OS so each is tested everywhere.
// mstsc with an .rdp file when the login name is usable, else with /v:.
void launchRDPWithMstsc(const LaunchEnv& env, const LaunchTarget& t);
// remmina (with the .rdp file, or an rdp:// address) or xfreerdp.
void launchRDPWithFreeRDP(const LaunchEnv& env, const LaunchTarget& t);
// cmd /c start "" "<system cmd>" /k ""<ssh's full path>" <ssh's arguments>":
// both programs named by their full paths, so cmd's own search (the current
// folder first, then PATH, any extension of PATHEXT) never picks them.
void launchSSHWithCmd(const LaunchEnv& env, const LaunchTarget& t);
// The command line launchSSHWithCmd gives the system's command interpreter
// (after its /c); empty when either path cannot be written on a cmd line
// (it is empty, or holds a quote, a control character or one of % ! ^ & |
// < >, which cmd would read as something of its own).
std::string sshConsoleCommandLine(std::string_view cmdPath, std::string_view sshPath, int localPort,
                                  std::string_view user, std::string_view pubkey);
// $TERMINAL (when found on PATH), else x-terminal-emulator, with -e ssh ....
void launchSSHInTerminal(const LaunchEnv& env, const LaunchTarget& t);

// Operator texts of the fallbacks.
inline constexpr std::string_view kOpenRDPTitle = "Open RDP";
inline constexpr std::string_view kOpenSSHTitle = "Open SSH";
inline constexpr std::string_view kOpenBrowserTitle = "Open browser";
inline constexpr std::string_view kProxyReadyTitle = "Proxy ready";

}  // namespace tindrell::launch
