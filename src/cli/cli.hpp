// Pieces shared by the tindrell-cli commands: the parsed command line, the
// exit codes, error printing, machine lookup, Ctrl-C handling and a
// connected session that tears itself down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "nostr/pool.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace tindrell::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
// What a shell reports for a program stopped by Ctrl-C.
inline constexpr int kExitInterrupted = 130;

using Duration = std::chrono::steady_clock::duration;

struct Options {
  std::vector<std::string> relays;  // --relay, in the order given
  std::string state_dir;            // --state-dir; empty: the default
  std::optional<Duration> timeout;  // --timeout
  std::optional<std::string> shell; // --shell
  bool verbose = false;
  bool replace = false;             // --replace (import only)
  bool check = false;               // --check (update only)
  std::optional<std::string> exe;   // --exe (update only)
  std::optional<std::string> match; // --match (run only): every stored machine it selects
  std::size_t parallel = 0;         // --parallel (run --match); 0: the default
  std::optional<std::string> out;   // --out (run --match): a folder for one file per machine
  std::optional<std::string> machine;  // --machine (log only)
  std::optional<std::string> since;    // --since (log only)
  std::vector<std::string> args;    // words after the command name
  std::vector<std::string> remote;  // words after "--"
  bool has_remote = false;          // "--" was given
  std::vector<std::string> passed;  // ssh: the words after MACHINE, for ssh itself
};

// "tindrell-cli: <text>" on standard error, the text passed through
// Printable; returns kExitError.
int Fail(const base::Error& e);
int Fail(std::string_view text);

// Every text a machine, a relay or a file controls goes through this before
// it reaches the terminal: control characters (ESC, C1, line breaks, DEL)
// come out visible and harmless, so such text cannot clear the screen, set the
// clipboard, make the terminal type into us or forge lines. The one exception
// is the output of `run`, which the operator asked for and gets raw.
std::string Printable(std::string_view s);

// "30", "30s", "1.5s", "500ms", "2m", "1h"; nullopt unless positive.
std::optional<Duration> ParseDuration(std::string_view text);

// A machine to talk to: its key and how to call it in messages.
struct Machine {
  std::string pubkey;  // lower-case hex
  std::string label;   // the stored name, else the npub
};

// A stored machine by key, npub or name; otherwise any public key as hex or
// npub.
base::Result<Machine> ResolveMachine(const state::Store& store, std::string_view query);

// Turns the first Ctrl-C (SIGINT, SIGTERM, SIGHUP; the console's break
// events on Windows) into the cancellation of ctx(); a second one ends the
// process at once. Construct it before any other thread starts, so that
// every thread inherits the blocked signals and only the watcher sees them.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::string notice);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const base::Context& ctx() const { return ctx_; }
  bool interrupted() const { return count_.load() > 0; }
  void Interrupt();  // what a signal does
  // Runs on the watcher's thread just before a second Ctrl-C ends the
  // process, which runs no destructors: what must not be left behind
  // (the terminal in raw mode) is undone here. Replaces an earlier one;
  // an empty function clears it.
  void BeforeHardExit(std::function<void()> fn);

 private:
  std::string notice_;
  std::mutex hardExitMu_;
  std::function<void()> beforeHardExit_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> count_{0};
  std::atomic<bool> done_{false};
#ifndef _WIN32
  sigset_t old_{};
  std::thread watcher_;
#endif
};

// The account's session over the chosen relays, started; closed and joined
// on destruction.
class Connection {
 public:
  // Relays: --relay (private addresses allowed, as the operator named them
  // on purpose), else $TINDRELL_RELAYS, else the default list.
  // Ending `interrupt` abandons the wait for a first relay.
  static base::Result<std::unique_ptr<Connection>> Open(const Options& o, std::shared_ptr<state::Store> store,
                                                        const base::Context& interrupt);
  ~Connection();

  client::Session& session() { return *session_; }
  // The same session for what keeps it beyond a call (a tunnel's dial).
  std::shared_ptr<client::Session> shared_session() const { return session_; }
  const nostr::Transport& transport() const { return *transport_; }
  // The parent for requests: it ends at the first Ctrl-C, while the relays
  // stay up so that a stopped operation can still tell the machine.
  const base::Context& ctx() const { return requests_; }

 private:
  Connection() = default;
  std::shared_ptr<nostr::Transport> transport_;
  std::shared_ptr<client::Session> session_;
  base::Context ctx_;  // the relays' and the session's life
  base::CancelFunc cancel_;
  base::Context requests_;
};

// Adds an entry to the account's activity log; a failure to write it is
// logged and never fails the command.
void Record(const state::Store& store, activity::Entry e);

// Reports a failed request: "Stopped." after Ctrl-C (kExitInterrupted), the
// given sentence when the deadline passed, else the error.
int RequestFailed(const base::Error& e, const InterruptWatch& w, std::string_view on_deadline);

// The shape of a one-request command: open the store, find MACHINE (the
// first argument), connect, ask under the command's deadline (--timeout or
// `default_limit`), report a failure the same way for every command, and
// hand a success to `show`.
//   ask(session, ctx, pubkey) -> base::Result<T>
//   show(const T&, const Machine&, state::Store&) -> exit code
template <class Ask, class Show>
int AskMachine(const Options& o, Duration default_limit, Ask&& ask, Show&& show) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto machine = ResolveMachine(**store, o.args.at(0));
  if (!machine) return Fail(machine.error());

  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  const Duration limit = o.timeout.value_or(default_limit);
  auto [ctx, cancel] = base::WithTimeout((*conn)->ctx(), limit);
  auto result = ask((*conn)->session(), ctx, machine->pubkey);
  cancel();
  if (!result) {
    return RequestFailed(result.error(), watch,
                         machine->label + " did not answer within " + base::GoDuration(limit) + ".");
  }
  return show(*result, *machine, **store);
}

// The commands.
int Whoami(const Options& o);
int List(const Options& o);
int Ping(const Options& o);
int RelayHealthTable(const Options& o);
int Info(const Options& o);
int Run(const Options& o);
int RunMany(const Options& o);  // run --match
int Export(const Options& o);
int Import(const Options& o);
int Update(const Options& o);
int SignRelease(const Options& o);
int ActivityLog(const Options& o);
// The tunnel commands (tunnels.hpp has what they share).
int Ssh(const Options& o);
int ForwardPort(const Options& o);
int Socks(const Options& o);
int RemoteShell(const Options& o);

// What became of a command on a machine, worded to follow "the command on
// <machine> " ("exited with code 3", "was ended by signal SIGKILL", …);
// `code` is the exit code it stands for (the remote one when it ran to its
// end, else kExitError). Shared by both forms of run.
struct RunVerdict {
  int code = kExitOK;
  std::string text;   // empty: the command ran to its end with an exit code 0..255
  bool failed_request = false;  // text is the request's own error, not about the command
  bool cut = false;   // the machine cut the output short
};
RunVerdict Judge(const client::Session::RunOutcome& out, Duration limit);
// The activity log's entry for a command run on a machine.
activity::Entry RunEntry(const Machine& m, const Options& o, const RunVerdict& v, bool stopped, Duration took);
// The command after "--" as a request (--shell; raw: the words as the
// argument vector), told to stop itself after `limit`.
client::RunOptions CommandOf(const Options& o, Duration limit);

// Desktop deadlines for each request.
inline constexpr Duration kPingTimeout = std::chrono::seconds(8);
inline constexpr Duration kInfoTimeout = std::chrono::seconds(20);
inline constexpr Duration kRunTimeout = std::chrono::seconds(60);

}  // namespace tindrell::cli
