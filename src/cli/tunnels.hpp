// What the tunnel commands (ssh, forward, socks, shell) share: the
// machine's tunnel opened as the desktop app opens it, through a
// tunnel::Registry over the account's session with the app's TURN servers,
// own forwards and remembered ports from the same state directory, and the
// wait until Ctrl-C or the tunnel's end.
//
// Threading: the command's own thread makes every blocking call (the dial,
// a listener's bind, the shell); the registry's tasks print its status
// lines (refusals, a listener that stopped) to standard error, one line at
// a time. Ctrl-C ends the registry's context, which abandons a dial and
// stops the listeners; the registry's destructor closes the tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "tunnel/forwards.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::cli {

// A forward target as given on the command line: [LOCAL_PORT:]HOST:PORT,
// the host in square brackets when it has colons of its own ([::1]:22).
struct ForwardArg {
  int localPort = 0;  // 0: not given
  std::string host;
  std::int64_t port = 0;
};
// Why `text` is no such target, or the target.
base::Result<ForwardArg> ParseForwardArg(std::string_view text);

// "tindrell-cli: <why>" and the command's usage line on standard error;
// returns kExitUsage. For arguments only the command itself can judge.
int BadArguments(std::string_view why, std::string_view synopsis);

// The synopses, shared by the help and the commands' own usage errors.
inline constexpr std::string_view kSshSynopsis = "ssh [USER@]MACHINE [ARGS...]";
inline constexpr std::string_view kForwardSynopsis = "forward MACHINE [PORT:]HOST:PORT";
inline constexpr std::string_view kSocksSynopsis = "socks MACHINE [PORT]";
inline constexpr std::string_view kShellSynopsis = "shell MACHINE";

class TunnelRun {
 public:
  // Opens the store, finds the machine, starts the Ctrl-C watch (`notice`
  // is what the first Ctrl-C prints; empty: "Closing the tunnel to …") and
  // connects to the relays; null with
  // `code` set when that fails (the reason is printed). With `login`, a
  // query that names no machine but has the form USER@MACHINE is split
  // there and USER goes to *login.
  static std::unique_ptr<TunnelRun> Start(const Options& o, std::string_view machine, const std::string& notice,
                                          int& code, std::string* login = nullptr);
  ~TunnelRun();

  // The registry, built once before Open. Remembered ports apply when
  // `usePins` (not when the operator chose the port); `extraTarget` is a
  // target the machine's own forwards do not declare, declared for this
  // tunnel alone (nothing is stored).
  void MakeRegistry(bool usePins, std::optional<tunnel::customForward> extraTarget);

  const Machine& machine() const { return machine_; }
  state::Store& store() { return *store_; }
  tunnel::forwardStore& forwards() { return *forwards_; }
  Connection& connection() { return *conn_; }
  InterruptWatch& watch() { return *watch_; }
  tunnel::Registry& registry() { return *registry_; }

  // The machine's tunnel; a failure is recorded under `action` with
  // `what` as the detail.
  base::Result<std::shared_ptr<tunnel::Tunnel>> Open(std::string_view action, const std::string& what);
  // An activity entry about this machine.
  void Record(std::string_view action, const std::string& detail, const std::string& result);
  // The listener `name` on the tunnel, recorded as "<name> on
  // 127.0.0.1:<port>" or with the error.
  base::Result<int> Serve(const std::shared_ptr<tunnel::Tunnel>& t, std::string_view action, const std::string& name,
                          int defaultPort, const tunnel::ServeFunc& fn);

  // Blocks until Ctrl-C or until the registry gives up on the machine's
  // listeners (one failed; after a lost link none could wait or the dial
  // again failed); the exit code and what to say about it. A lost link in
  // between is reported by the registry's status lines and waited out.
  int WaitForEnd();
  // The exit code for a failed step: "Stopped." after Ctrl-C, else the error.
  int Failed(const base::Error& e);
  // The exit code when the tunnel ended while in use (the shell, ssh):
  // kExitInterrupted after Ctrl-C, kExitError when the connection was lost,
  // else kExitOK.
  int Ended(const std::shared_ptr<tunnel::Tunnel>& t);

  // "via <path label>" of the tunnel's connection.
  static std::string PathOf(const std::shared_ptr<tunnel::Tunnel>& t);

 private:
  TunnelRun() = default;

  // Destroyed from the bottom up: the registry (closing the tunnel) while
  // the session lives, the watch last.
  std::shared_ptr<state::Store> store_;
  Machine machine_;
  std::unique_ptr<InterruptWatch> watch_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<tunnel::forwardStore> forwards_;
  std::shared_ptr<tunnel::portPins> pins_;
  // Set from a registry task when the listeners are gone for good, or from
  // the Ctrl-C watch; shared, since the registry's tasks may outlive a wait.
  struct goneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool happened = false;
    bool stopped = false;
  };
  std::shared_ptr<goneSignal> gone_ = std::make_shared<goneSignal>();
  std::unique_ptr<tunnel::Registry> registry_;
};

}  // namespace tindrell::cli
