#include <cstdio>

#include "cli/cli.hpp"

namespace tindrell::cli {

int Ping(const Options& o) {
  auto store = client::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto machine = ResolveMachine(**store, o.args.at(0));
  if (!machine) return Fail(machine.error());

  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  const Duration limit = o.timeout.value_or(kPingTimeout);
  auto [ctx, cancel] = base::WithTimeout((*conn)->ctx(), limit);
  auto rtt = (*conn)->session().Ping(ctx, machine->pubkey);
  cancel();
  if (!rtt) return RequestFailed(rtt.error(), watch, machine->label + " did not answer within " + FormatDuration(limit) + ".");
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count();
  std::printf("%s answered in %lld ms.\n", machine->label.c_str(), static_cast<long long>((us + 500) / 1000));
  return kExitOK;
}

}  // namespace tindrell::cli
