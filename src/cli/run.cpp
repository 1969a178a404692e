// One command on a machine, its output passed through untouched as it
// arrives, and the remote exit code as ours.
#include <chrono>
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

client::RunOptions CommandOf(const Options& o, Duration limit) {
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
  return ro;
}

activity::Entry RunEntry(const Machine& m, const Options& o, const RunVerdict& v, bool stopped, Duration took) {
  activity::Entry e;
  e.action = std::string(activity::action::kRun);
  e.machine = m.pubkey;
  e.name = m.label;
  for (const auto& w : o.remote) e.detail += (e.detail.empty() ? "" : " ") + w;
  e.result = stopped ? "stopped" : v.text.empty() ? "exit " + std::to_string(v.code) : v.text;
  e.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return e;
}

RunVerdict Judge(const client::Session::RunOutcome& out, Duration limit) {
  RunVerdict v;
  const proto::ExecResult& r = out.result;
  if (out.err) {
    v.code = kExitError;
    if (out.err.Is(base::kDeadlineExceeded)) {
      v.text = "did not finish within " + base::GoDuration(limit) + " and was cancelled";
    } else {
      v.text = out.err.Text();
      v.failed_request = true;
    }
    return v;
  }
  v.cut = r.truncated;
  if (r.timed_out) {
    v.code = kExitError;
    v.text = "ran out of time (" + base::GoDuration(limit) + ") and was stopped";
  } else if (r.signal && !r.signal->empty()) {
    v.code = kExitError;
    v.text = "was ended by signal " + Printable(*r.signal);
  } else if (r.exit_code < 0 || r.exit_code > 255) {
    // Exit statuses outside 0..255 (Windows has them) would wrap as ours,
    // and a failure could come out as 0.
    v.code = kExitError;
    v.text = "exited with code " + std::to_string(r.exit_code);
  } else {
    v.code = static_cast<int>(r.exit_code);
  }
  return v;
}

int Run(const Options& o) {
  if (o.match) return RunMany(o);
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto machine = ResolveMachine(**store, o.args.at(0));
  if (!machine) return Fail(machine.error());

  const Duration limit = o.timeout.value_or(kRunTimeout);
  client::RunOptions ro = CommandOf(o, limit);
  ro.Stdout = To(stdout);
  ro.Stderr = To(stderr);

  InterruptWatch watch("Stopping the command on " + machine->label + "…");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  auto [ctx, cancel] = base::WithTimeout((*conn)->ctx(), limit);
  const auto start = std::chrono::steady_clock::now();
  const auto out = (*conn)->session().Run(ctx, machine->pubkey, ro);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  std::fflush(stdout);
  Record(**store, RunEntry(*machine, o, Judge(out, limit), watch.interrupted(), took));

  // A result that came back during the grace period after Ctrl-C still
  // describes a command we stopped.
  if (watch.interrupted()) return RequestFailed(out.err, watch, "");
  const RunVerdict v = Judge(out, limit);
  if (v.failed_request) return Fail(out.err);
  if (!v.text.empty()) return Fail("the command on " + machine->label + " " + v.text + ".");
  if (v.cut) Fail("the machine cut the command's output short.");
  return v.code;
}

}  // namespace tindrell::cli
