// One command on a machine, its output passed through untouched as it
// arrives, and the remote exit code as ours.
#include <cstdio>

#include "cli/cli.hpp"

namespace tindrell::cli {

namespace {

client::OutputSink To(std::FILE* f) {
  return [f](std::string_view data) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
  };
}

}  // namespace

int Run(const Options& o) {
  auto store = client::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto machine = ResolveMachine(**store, o.args.at(0));
  if (!machine) return Fail(machine.error());

  const Duration limit = o.timeout.value_or(kRunTimeout);
  client::RunOptions ro;
  ro.Shell = o.shell.value_or("");
  if (ro.Shell == proto::kShellRaw) {
    ro.Argv = o.remote;
  } else {
    for (const auto& w : o.remote) ro.Command += (ro.Command.empty() ? "" : " ") + w;
  }
  // The machine stops the command itself when the time is up, so it does not
  // outlive a client that has given up on it.
  ro.Timeout = limit;
  ro.Stdout = To(stdout);
  ro.Stderr = To(stderr);

  InterruptWatch watch("Stopping the command on " + machine->label + "…");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  auto [ctx, cancel] = base::WithTimeout((*conn)->ctx(), limit);
  const auto out = (*conn)->session().Run(ctx, machine->pubkey, ro);
  cancel();
  std::fflush(stdout);

  // A result that came back during the grace period after Ctrl-C still
  // describes a command we stopped.
  if (watch.interrupted()) return RequestFailed(out.err, watch, "");
  if (out.err) {
    return RequestFailed(out.err, watch,
                         "the command on " + machine->label + " did not finish within " + FormatDuration(limit) +
                             " and was cancelled.");
  }
  const proto::ExecResult& r = out.result;
  if (r.timed_out) {
    return Fail("the command on " + machine->label + " ran out of time (" + FormatDuration(limit) +
                ") and was stopped.");
  }
  if (r.signal && !r.signal->empty()) {
    return Fail("the command on " + machine->label + " was ended by signal " + Printable(*r.signal) + ".");
  }
  if (r.truncated) Fail("the machine cut the command's output short.");
  // Exit statuses outside 0..255 (Windows has them) would wrap here, and a
  // failure could come out as 0.
  if (r.exit_code < 0 || r.exit_code > 255) {
    return Fail("the command on " + machine->label + " exited with code " + std::to_string(r.exit_code) + ".");
  }
  return static_cast<int>(r.exit_code);
}

}  // namespace tindrell::cli
