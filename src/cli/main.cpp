// tindrell-cli: the account and its machines from a terminal. main() only
// reads the command line and hands over to one function per command (the
// table below); each command lives in its own file.
#include <cstddef>
#include <cstdio>
#include <optional>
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

// The options a command line may carry. Each command declares the ones it
// takes in its row of kCommands; the same table (kOptions) is what the
// parser reads and what help lists.
enum Opt : unsigned {
  oRelay = 1,
  oStateDir = 2,
  oTimeout = 4,
  oShell = 8,
  oMatch = 16,
  oParallel = 32,
  oOut = 64,
  oReplace = 128,
  oCheck = 256,
  oExe = 512,
  oVerbose = 1024,
  oMachine = 2048,
  oSince = 4096,
  oHelp = 8192,
};

// What every command takes besides its own.
constexpr unsigned kEveryCommand = oStateDir | oVerbose | oHelp;
// What a command that reaches the relays and waits for an answer takes.
constexpr unsigned kRelays = oRelay | oTimeout;

struct Option {
  Opt bit;
  std::string_view name;   // "--relay"
  std::string_view alias;  // "-v"; empty: none
  std::string_view value;  // what help calls its value; empty: a switch
  std::string_view help;   // empty: not listed (log's options are in its synopsis)
  // Takes the value (empty for a switch) into the options; the error text
  // when it is refused, else empty.
  std::string (*take)(Options& o, const std::string& value);
  std::string_view needs = {};  // what an empty value lacks; empty: it may be empty
};

// The value as given, for the command to judge.
template <auto field>
std::string Keep(Options& o, const std::string& value) {
  o.*field = value;
  return {};
}

template <bool Options::*field>
std::string Switch(Options& o, const std::string&) {
  o.*field = true;
  return {};
}

constexpr Option kOptions[] = {
    {oRelay, "--relay", "", "URL", "use this relay (repeatable) instead of $TINDRELL_RELAYS or the default relays",
     [](Options& o, const std::string& v) {
       o.relays.push_back(v);
       return std::string();
     }},
    {oStateDir, "--state-dir", "", "DIR", "the account's folder (default: $TINDRELL_CLIENT_STATE_DIR, or ~/.tindrell)",
     Keep<&Options::state_dir>, "a folder"},
    {oTimeout, "--timeout", "", "D", "how long to wait, e.g. 30s or 2m (ping 8s, info 20s, run 60s)",
     [](Options& o, const std::string& v) {
       o.timeout = ParseDuration(v);
       return o.timeout ? std::string() : "--timeout " + base::Quote(v) + " is not a duration such as 30s or 2m";
     }},
    {oShell, "--shell", "", "NAME", "run only: sh, bash, cmd, powershell, pwsh or raw (default: the machine's own)",
     [](Options& o, const std::string& v) {
       if (!proto::Shell(v).Valid()) return "--shell " + base::Quote(v) + " is not a known shell";
       o.shell = v;
       return std::string();
     }},
    {oMatch, "--match", "", "QUERY", "run only: every stored machine the search selects, as in the window's search box",
     Keep<&Options::match>},
    {oParallel, "--parallel", "", "N", "run --match: how many machines at a time (default 16)",
     [](Options& o, const std::string& v) {
       std::size_t n = 0;
       bool digits = !v.empty() && v.size() <= 4;
       for (char c : v) {
         digits = digits && c >= '0' && c <= '9';
         if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
       }
       if (!digits || n == 0 || n > 256) return "--parallel " + base::Quote(v) + " is not a number from 1 to 256";
       o.parallel = n;
       return std::string();
     }},
    {oOut, "--out", "", "DIR", "run --match: each machine's output raw into DIR/<name>.log instead of here",
     Keep<&Options::out>, "a folder"},
    {oReplace, "--replace", "", "", "import only: replace an account that is already here",
     Switch<&Options::replace>},
    {oCheck, "--check", "", "", "update only: report the newest release, install nothing",
     Switch<&Options::check>},
    {oExe, "--exe", "", "PATH", "update only: the program to replace (default: tindrell beside this one)",
     Keep<&Options::exe>, "a file"},
    {oVerbose, "--verbose", "-v", "", "log relay and session details to standard error",
     Switch<&Options::verbose>},
    {oMachine, "--machine", "", "M", "", Keep<&Options::machine>},
    {oSince, "--since", "", "D", "", Keep<&Options::since>},
    // Answered where it is read: the rest of the line does not matter.
    {oHelp, "--help", "-h", "", "", nullptr},
};

// Help names the environment's variables as the client reads them.
constexpr bool Mentions(std::string_view help, std::string_view env) {
  const std::size_t at = help.find(env);
  return at != std::string_view::npos && at > 0 && help[at - 1] == '$';
}
constexpr std::string_view HelpOf(Opt bit) {
  for (const auto& opt : kOptions) {
    if (opt.bit == bit) return opt.help;
  }
  return {};
}
static_assert(Mentions(HelpOf(oRelay), client::kRelaysEnv));
static_assert(Mentions(HelpOf(oStateDir), state::kStateDirEnv));

const Option* FindOption(std::string_view word) {
  for (const auto& opt : kOptions) {
    if (word == opt.name || (!opt.alias.empty() && word == opt.alias)) return &opt;
  }
  return nullptr;
}

// What a command's positional words are like.
enum Words : unsigned {
  kRemote = 1,   // a remote command after "--" is required
  kOneMore = 2,  // one more positional word may follow
  kPassOn = 4,   // the words after MACHINE are the started program's (ssh)
};

struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
  std::size_t args;  // positional words after the name
  unsigned words;    // Words
  unsigned options;  // Opt: what it takes besides kEveryCommand
  int (*run)(const Options&);
};

// Declared ahead because the table refers to Help, while Help prints the table through Usage.
int Help(const Options&);

const Command kCommands[] = {
    {"whoami", "whoami", "show the account's npub and Account ID (creating the account on first use)", 0, 0, 0, Whoami},
    {"ls", "ls", "list the paired machines: name, key, tags", 0, 0, 0, List},
    {"ping", "ping MACHINE", "check that a machine answers, and how fast", 1, 0, kRelays, Ping},
    {"info", "info MACHINE", "show what a machine reports about itself", 1, 0, kRelays, Info},
    {"run", "run MACHINE -- COMMAND...", "run a command on a machine; its output streams here, its exit code is ours", 1,
     kRemote, kRelays | oShell | oMatch, Run},
    {"run", "run --match QUERY -- COMMAND...",
     "run it on every stored machine the search selects (names, tags, tag:, os:), 16 at a time", 0, kRemote,
     kRelays | oShell | oMatch | oParallel | oOut, Run},
    {"pair", "pair", "add a machine: show a pairing code, compare the six digits, confirm", 0, 0, kRelays, Pair},
    {"approvals", "approvals", "list machines asking to join (listens 15s or --timeout)", 0, 0, kRelays, Approvals},
    {"approve", "approve KEY", "let the machine with this key join", 1, 0, kRelays, Approve},
    {"refuse", "refuse KEY", "refuse the machine with this key", 1, 0, kRelays, Refuse},
    {"export", "export FILE", "write the account, machines and settings to a backup file protected by a passphrase",
     1, 0, 0, Export},
    {"import", "import FILE|KEY|-", "put a backup file or an account key (-: read from standard input) in place of the account here", 1, 0,
     oReplace, Import},
    {"update", "update [--check]", "install the newest release over the desktop program (--check: only say whether there is one)",
     0, 0, oTimeout | oCheck | oExe, Update},
    {"sign-release", "sign-release SUMSFILE", "sign a release's SHA256SUMS with the release key read from standard input (hex)",
     1, 0, 0, SignRelease},
    // The tunnel commands stay up until Ctrl-C: no --timeout.
    {"ssh", kSshSynopsis,
     "open the machine's SSH forward and run ssh through it (its exit code is ours); words after MACHINE go to ssh",
     1, kPassOn, oRelay, Ssh},
    {"forward", kForwardSynopsis,
     "listen on 127.0.0.1 (on the first PORT when given) for HOST:PORT as the machine reaches it, until Ctrl-C", 2, 0,
     oRelay, ForwardPort},
    {"socks", kSocksSynopsis, "a SOCKS5 proxy on 127.0.0.1 (PORT, else 1081) whose traffic leaves from the machine",
     1, kOneMore, oRelay, Socks},
    {"shell", kShellSynopsis, "the machine's shell in this terminal, until it exits", 1, 0, oRelay, RemoteShell},
    {"relays", "relays", "show each relay: connected or not, its last event, how long its last OK took, what it refuses",
     0, 0, kRelays, RelayHealthTable},
    {"log", "log [--machine M] [--since D]", "show what was done where: commands run, pairings, imports (--since 2h, 7d or 2026-12-01)",
     0, 0, oMachine | oSince, ActivityLog},
    {"help", "help", "show this help", 0, 0, 0, Help},
};

// What an option given to a command that does not take it is answered: the
// first row whose options were given and are not taken, by a command that
// takes none of `unless`. Rows marked `beforeWords` are checked before the
// positional words are counted (--match decides which run it is).
struct Refusal {
  unsigned options;  // Opt
  unsigned unless;   // Opt
  bool beforeWords;
  bool named;        // the text follows the command's name
  std::string_view text;
};

const Refusal kRefusals[] = {
    {oMatch | oParallel | oOut, oMatch, true, false, "--match, --parallel and --out apply only to run"},
    {oParallel | oOut, 0, true, false, "--parallel and --out apply only to run --match"},
    {oMachine | oSince, 0, true, false, "--machine and --since apply only to log"},
    {kRelays, kRelays, false, true, " does not use relays; --relay and --timeout do not apply"},
    {oTimeout, 0, false, true, " stays up until Ctrl-C; --timeout does not apply"},
    {oShell, 0, false, false, "--shell applies only to run"},
    {oReplace, 0, false, false, "--replace applies only to import"},
    {oCheck | oExe, 0, false, false, "--check and --exe apply only to update"},
    {oRelay, 0, false, true, " does not use relays; --relay does not apply"},
};

// The refusal the options given earn with this command; empty when it takes
// them all.
std::string Refused(const Command& cmd, unsigned given, bool beforeWords) {
  const unsigned takes = cmd.options | kEveryCommand;
  for (const auto& r : kRefusals) {
    if (r.beforeWords != beforeWords || !(given & ~takes & r.options) || (takes & r.unless)) continue;
    return (r.named ? std::string(cmd.name) : std::string()) + std::string(r.text);
  }
  return {};
}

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
               "options:\n");
  for (const auto& opt : kOptions) {
    if (opt.help.empty()) continue;
    std::string shown = opt.alias.empty() ? std::string(opt.name) : std::string(opt.alias) + ", " + std::string(opt.name);
    if (!opt.value.empty()) shown += " " + std::string(opt.value);
    std::fprintf(to, "  %-17s %.*s\n", shown.c_str(), static_cast<int>(opt.help.size()), opt.help.data());
  }
  std::fprintf(to,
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
               "characters made visible.\n");
}

int Help(const Options&) {
  Usage(stdout);
  return kExitOK;
}

// Whether the command hands the words after its MACHINE to a program.
bool PassesOn(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name && (c.words & kPassOn)) return true;
  }
  return false;
}

// The message may quote words from the command line, so control characters are made visible before
// it is printed.
int UsageError(const std::string& msg) {
  std::fprintf(stderr, "tindrell-cli: %s\n\n", proto::VisibleText(msg).c_str());
  Usage(stderr);
  return kExitUsage;
}

// Reads the option at words[i], and its value, leaving i at the last word
// it took. An exit code when that answers the command line: help, or a
// usage error.
std::optional<int> ReadOption(const std::vector<std::string>& words, std::size_t& i, Options& o, unsigned& given) {
  const std::string& w = words[i];
  // --name VALUE or --name=VALUE; a switch takes no value.
  std::string key = w, value;
  bool have_value = false;
  if (auto eq = w.find('='); w.rfind("--", 0) == 0 && eq != std::string::npos) {
    key = w.substr(0, eq);
    value = w.substr(eq + 1);
    have_value = true;
  }
  const Option* opt = FindOption(key);
  if (opt == nullptr || (opt->value.empty() && have_value)) return UsageError("unknown option " + base::Quote(key));
  if (opt->bit == oHelp) return Help(o);
  if (!opt->value.empty() && !have_value) {
    if (i + 1 >= words.size()) return UsageError(key + " needs a value");
    value = words[++i];
  }
  if (value.empty() && !opt->needs.empty()) return UsageError(key + " needs " + std::string(opt->needs));
  if (const std::string refused = opt->take(o, value); !refused.empty()) return UsageError(refused);
  given |= opt->bit;
  return std::nullopt;
}

// The first entry of that name, or the one for --match when it is given.
const Command* FindCommand(std::string_view name, const Options& o) {
  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    if (cmd == nullptr || (o.match && c.args == 0)) cmd = &c;
  }
  return cmd;
}

// What is wrong with the command line for this command, empty when nothing.
std::string Misuse(const Command& cmd, const Options& o, unsigned given) {
  if (std::string refused = Refused(cmd, given, true); !refused.empty()) return refused;
  const std::string synopsis(cmd.synopsis);
  const bool countOK = o.args.size() == cmd.args || ((cmd.words & kOneMore) && o.args.size() == cmd.args + 1);
  if (!countOK) {
    return o.match && !o.args.empty() ? "run --match takes no MACHINE: the search chooses the machines"
                                      : "usage: tindrell-cli " + synopsis;
  }
  if ((cmd.words & kRemote) && (!o.has_remote || o.remote.empty())) {
    return "usage: tindrell-cli " + synopsis + " (the command goes after --)";
  }
  if (!(cmd.words & kRemote) && o.has_remote) return std::string(cmd.name) + " takes nothing after --";
  return Refused(cmd, given, false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = platform::Utf8Args(argc, argv);
  Options o;
  std::string name;
  unsigned given = 0;  // Opt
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
    if (w.size() > 1 && w[0] == '-') {
      if (auto answered = ReadOption(words, i, o, given)) return *answered;
    } else if (name.empty()) {
      name = w;
    } else {
      o.args.push_back(w);
    }
  }
  if (name.empty()) name = "whoami";
  const Command* cmd = FindCommand(name, o);
  if (cmd == nullptr) return UsageError("unknown command " + base::Quote(name));
  if (std::string wrong = Misuse(*cmd, o, given); !wrong.empty()) return UsageError(wrong);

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
