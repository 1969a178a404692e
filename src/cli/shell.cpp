// The machine's shell on this terminal: keys go to it raw while standard
// input is a terminal, its output comes back as the remote terminal wrote
// it (like run's, on purpose), and the session ends with the remote shell.
#include <cstdio>
#include <mutex>
#include <optional>

#include "cli/tunnels.hpp"
#include "platform/console.hpp"

namespace tindrell::cli {

int RemoteShell(const Options& o) {
  int code = kExitOK;
  auto run = TunnelRun::Start(o, o.args.at(0), "Closing the shell…", code);
  if (!run) return code;
  const Machine& m = run->machine();
  run->MakeRegistry(true, std::nullopt);

  std::fprintf(stderr, "Opening a tunnel to %s…\n", m.label.c_str());
  auto t = run->Open(activity::action::kTunnel, "shell");
  if (!t) return run->Failed(t.error());
  run->Record(activity::action::kTunnel, "shell", "ok");
  std::fprintf(stderr, "Shell on %s · %s. It ends when the remote shell does (exit).\n", m.label.c_str(),
               TunnelRun::PathOf(*t).c_str());

  // The shell switches the terminal to raw keys for its own life and puts it
  // back when it returns; this outer switch only exists so that a second
  // Ctrl-C, which ends the process without unwinding, can put it back too.
  std::mutex rawMu;
  std::optional<platform::RawConsole> raw;
  {
    std::lock_guard lk(rawMu);
    raw.emplace();
  }
  const auto restore = [&] {
    std::lock_guard lk(rawMu);
    raw.reset();
  };
  run->watch().BeforeHardExit(restore);
  const base::Error err = (*t)->session()->Shell(run->connection().ctx());
  run->watch().BeforeHardExit({});
  restore();

  if (err && !run->watch().interrupted()) return Fail(err);
  return run->Ended(*t);
}

}  // namespace tindrell::cli
