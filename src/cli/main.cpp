// tindrell-cli: the account and its machines from a terminal. main() only
// reads the command line and hands over to one function per command (the
// table below); each command lives in its own file.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "cli/pairing_cmds.hpp"
#include "cli/tunnels.hpp"
#include "client/relays.hpp"
#include "platform/args.hpp"
#include "proto/unicode.hpp"

namespace {

using namespace tindrell;
using namespace tindrell::cli;

enum Needs : unsigned {
  kNetwork = 1,  // --relay and --timeout make sense
  kShell = 2,    // --shell makes sense
  kRemote = 4,   // a remote command after "--" is required
  kReplace = 8,  // --replace makes sense
  kUpdate = 16,  // --check and --exe make sense
  kMatch = 32,   // --match may stand for the one MACHINE; then --parallel and --out make sense
  kLog = 64,     // --machine and --since make sense
  kTunnel = 128, // stays up until Ctrl-C: --relay makes sense, --timeout does not
  kOneMore = 256,  // one more positional word may follow
  kPassOn = 512,   // the words after MACHINE are the started program's (ssh)
};

struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
  std::size_t args;  // positional words after the name
  unsigned needs;
  int (*run)(const Options&);
};

int Help(const Options&);

const Command kCommands[] = {
    {"whoami", "whoami", "show the account's npub and Account ID (creating the account on first use)", 0, 0, Whoami},
    {"ls", "ls", "list the paired machines: name, key, tags", 0, 0, List},
    {"ping", "ping MACHINE", "check that a machine answers, and how fast", 1, kNetwork, Ping},
    {"info", "info MACHINE", "show what a machine reports about itself", 1, kNetwork, Info},
    {"run", "run MACHINE -- COMMAND...", "run a command on a machine; its output streams here, its exit code is ours", 1,
     kNetwork | kShell | kRemote | kMatch, Run},
    {"run", "run --match QUERY -- COMMAND...",
     "run it on every stored machine the search selects (names, tags, tag:, os:), 16 at a time", 0,
     kNetwork | kShell | kRemote | kMatch, Run},
    {"pair", "pair", "add a machine: show a pairing code, compare the six digits, confirm", 0, kNetwork, Pair},
    {"approvals", "approvals", "list machines asking to join (listens 15s or --timeout)", 0, kNetwork, Approvals},
    {"approve", "approve KEY", "let the machine with this key join", 1, kNetwork, Approve},
    {"refuse", "refuse KEY", "refuse the machine with this key", 1, kNetwork, Refuse},
    {"export", "export FILE", "write the account, machines and settings to a backup file protected by a passphrase",
     1, 0, Export},
    {"import", "import FILE|KEY|-", "put a backup file or an account key (-: read from standard input) in place of the account here", 1, kReplace,
     Import},
    {"update", "update [--check]", "install the newest release over the desktop program (--check: only say whether there is one)",
     0, kUpdate, Update},
    {"sign-release", "sign-release SUMSFILE", "sign a release's SHA256SUMS with the release key read from standard input (hex)",
     1, 0, SignRelease},
    {"ssh", kSshSynopsis,
     "open the machine's SSH forward and run ssh through it (its exit code is ours); words after MACHINE go to ssh",
     1, kTunnel | kPassOn, Ssh},
    {"forward", kForwardSynopsis,
     "listen on 127.0.0.1 (on the first PORT when given) for HOST:PORT as the machine reaches it, until Ctrl-C", 2,
     kTunnel, ForwardPort},
    {"socks", kSocksSynopsis, "a SOCKS5 proxy on 127.0.0.1 (PORT, else 1081) whose traffic leaves from the machine",
     1, kTunnel | kOneMore, Socks},
    {"shell", kShellSynopsis, "the machine's shell in this terminal, until it exits", 1, kTunnel, RemoteShell},
    {"relays", "relays", "show each relay: connected or not, its last event, how long its last OK took, what it refuses",
     0, kNetwork, RelayHealthTable},
    {"log", "log [--machine M] [--since D]", "show what was done where: commands run, pairings, imports (--since 2h, 7d or 2026-12-01)",
     0, kLog, ActivityLog},
    {"help", "help", "show this help", 0, 0, Help},
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tindrell-cli [--relay URL]... [--state-dir DIR] [--timeout DURATION] [-v] COMMAND\n\n"
               "commands:\n");
  for (const auto& c : kCommands) {
    std::fprintf(to, "  %-32.*s %.*s\n", static_cast<int>(c.synopsis.size()), c.synopsis.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  }
  std::fprintf(to,
               "\nMACHINE is a stored machine's name, key or npub, or any public key as hex or npub.\n"
               "options:\n"
               "  --relay URL       use this relay (repeatable) instead of $%s or the default relays\n"
               "  --state-dir DIR   the account's folder (default: $%s, or ~/.tindrell)\n"
               "  --timeout D       how long to wait, e.g. 30s or 2m (ping 8s, info 20s, run 60s)\n"
               "  --shell NAME      run only: sh, bash, cmd, powershell, pwsh or raw (default: the machine's own)\n"
               "  --match QUERY     run only: every stored machine the search selects, as in the window's search box\n"
               "  --parallel N      run --match: how many machines at a time (default 16)\n"
               "  --out DIR         run --match: each machine's output raw into DIR/<name>.log instead of here\n"
               "  --replace         import only: replace an account that is already here\n"
               "  --check           update only: report the newest release, install nothing\n"
               "  --exe PATH        update only: the program to replace (default: tindrell beside this one)\n"
               "  -v, --verbose     log relay and session details to standard error\n"
               "export and import read a passphrase at a prompt that does not echo, or as the next line of\n"
               "standard input when that is not a terminal (after the key's line for import -).\n"
               "With no command: whoami. Ctrl-C stops a running command; a second Ctrl-C quits at once.\n"
               "ssh, forward, socks and shell open the machine's tunnel as the desktop program does, with its\n"
               "own forwards and remembered ports from the same folder; the address they listen on and the\n"
               "path (direct or relayed) are printed first. ssh takes the login name from the machine unless\n"
               "USER@ is given. The shell's output reaches the terminal raw, as the remote terminal wrote it.\n"
               "The output of run reaches the terminal raw, escape sequences included, as the command wrote it;\n"
               "with --match each line comes behind its machine's name, with control characters made visible.\n"
               "Everything else a machine or relay sends (names, info, error messages) is shown with control\n"
               "characters made visible.\n",
               std::string(client::kRelaysEnv).c_str(), std::string(state::kStateDirEnv).c_str());
}

int Help(const Options&) {
  Usage(stdout);
  return kExitOK;
}

// Whether the command hands the words after its MACHINE to a program.
bool PassesOn(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name && (c.needs & kPassOn)) return true;
  }
  return false;
}

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "tindrell-cli: %s\n\n", proto::VisibleText(msg).c_str());
  Usage(stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = platform::Utf8Args(argc, argv);
  Options o;
  std::string name;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (o.args.size() == 1 && PassesOn(name)) {
      // Everything after MACHINE is ssh's, options included, as after ssh's
      // own destination; a "--" there is only a separator.
      o.passed.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + (w == "--" ? 1 : 0), words.end());
      break;
    }
    if (w == "--") {
      o.has_remote = true;
      o.remote.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w == "-h" || w == "--help") return Help(o);
    if (w == "-v" || w == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (w == "--replace") {
      o.replace = true;
      continue;
    }
    if (w == "--check") {
      o.check = true;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // --name VALUE or --name=VALUE
      std::string key = w, value;
      bool have_value = false;
      if (auto eq = w.find('='); w.rfind("--", 0) == 0 && eq != std::string::npos) {
        key = w.substr(0, eq);
        value = w.substr(eq + 1);
        have_value = true;
      }
      if (key != "--relay" && key != "--state-dir" && key != "--timeout" && key != "--shell" && key != "--exe" &&
          key != "--match" && key != "--parallel" && key != "--out" && key != "--machine" && key != "--since") {
        return UsageError("unknown option " + base::Quote(key));
      }
      if (!have_value) {
        if (i + 1 >= words.size()) return UsageError(key + " needs a value");
        value = words[++i];
      }
      if (key == "--relay") {
        o.relays.push_back(value);
      } else if (key == "--state-dir") {
        if (value.empty()) return UsageError("--state-dir needs a folder");
        o.state_dir = value;
      } else if (key == "--exe") {
        if (value.empty()) return UsageError("--exe needs a file");
        o.exe = value;
      } else if (key == "--machine") {
        o.machine = value;
      } else if (key == "--since") {
        o.since = value;
      } else if (key == "--match") {
        o.match = value;
      } else if (key == "--parallel") {
        std::size_t n = 0;
        bool digits = !value.empty() && value.size() <= 4;
        for (char c : value) {
          digits = digits && c >= '0' && c <= '9';
          if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!digits || n == 0 || n > 256) return UsageError("--parallel " + base::Quote(value) + " is not a number from 1 to 256");
        o.parallel = n;
      } else if (key == "--out") {
        if (value.empty()) return UsageError("--out needs a folder");
        o.out = value;
      } else if (key == "--timeout") {
        o.timeout = ParseDuration(value);
        if (!o.timeout) return UsageError("--timeout " + base::Quote(value) + " is not a duration such as 30s or 2m");
      } else {
        if (!proto::Shell(value).Valid()) return UsageError("--shell " + base::Quote(value) + " is not a known shell");
        o.shell = value;
      }
      continue;
    }
    if (name.empty()) {
      name = w;
    } else {
      o.args.push_back(w);
    }
  }
  if (name.empty()) name = "whoami";

  // The first entry of that name, or the one for --match when it is given.
  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    if (cmd == nullptr || (o.match && c.args == 0)) cmd = &c;
  }
  if (cmd == nullptr) return UsageError("unknown command " + base::Quote(name));
  const std::string synopsis(cmd->synopsis);
  if (!(cmd->needs & kMatch) && (o.match || o.parallel || o.out)) {
    return UsageError("--match, --parallel and --out apply only to run");
  }
  if (!o.match && (o.parallel || o.out)) return UsageError("--parallel and --out apply only to run --match");
  if (!(cmd->needs & kLog) && (o.machine || o.since)) return UsageError("--machine and --since apply only to log");
  const bool countOK = o.args.size() == cmd->args || ((cmd->needs & kOneMore) && o.args.size() == cmd->args + 1);
  if (!countOK) {
    return UsageError(o.match && !o.args.empty() ? "run --match takes no MACHINE: the search chooses the machines"
                                                 : "usage: tindrell-cli " + synopsis);
  }
  if ((cmd->needs & kRemote) && (!o.has_remote || o.remote.empty())) {
    return UsageError("usage: tindrell-cli " + synopsis + " (the command goes after --)");
  }
  if (!(cmd->needs & kRemote) && o.has_remote) return UsageError(name + " takes nothing after --");
  if ((cmd->needs & kTunnel) && o.timeout) return UsageError(name + " stays up until Ctrl-C; --timeout does not apply");
  if (!(cmd->needs & (kNetwork | kUpdate | kTunnel)) && (!o.relays.empty() || o.timeout)) {
    return UsageError(name + " does not use relays; --relay and --timeout do not apply");
  }
  if (!(cmd->needs & kShell) && o.shell) return UsageError("--shell applies only to run");
  if (!(cmd->needs & kReplace) && o.replace) return UsageError("--replace applies only to import");
  if (!(cmd->needs & kUpdate) && (o.check || o.exe)) return UsageError("--check and --exe apply only to update");
  if ((cmd->needs & kUpdate) && !o.relays.empty()) return UsageError("update does not use relays; --relay does not apply");

  // Relay and session chatter is for diagnosing; a terminal user sees only
  // what went wrong.
  base::SetLog(std::make_shared<base::Logger>(o.verbose ? base::Level::Debug : base::Level::Error,
                                              [](std::string_view line) {
                                                // Log values quote C0 controls but carry relay
                                                // texts (notices, errors) with C1 ones intact.
                                                const std::string shown = proto::VisibleText(line, true);
                                                std::fwrite(shown.data(), 1, shown.size(), stderr);
                                              }));
  return cmd->run(o);
}
