/*
 * Runs one command on a list of targets through ParallelFor. Each call writes only its own slot of
 * a vector sized beforehand, so results need no lock and keep the order of the targets.
 */
#include "client/fanout.hpp"

#include <chrono>

#include "base/parallel.hpp"

namespace tindrell::client {

std::vector<FanoutResult> RunOnMany(Session& s, const base::Context& ctx, const std::vector<FanoutTarget>& targets,
                                    const FanoutOptions& o) {
  std::vector<FanoutResult> results(targets.size());
  base::ParallelFor(targets.size(), o.Parallel, [&](std::size_t i) {
    FanoutResult& r = results[i];
    // A target whose turn comes after ctx has ended gets the context's error and keeps started
    // false; Done is still called for it.
    if (base::Error e = ctx.Err()) {
      r.outcome.err = e;
    } else {
      r.started = true;
      RunOptions ro = o.Run;
      // A Timeout already set in Run is kept, though the run context still ends at Limit.
      if (ro.Timeout <= Duration::zero()) ro.Timeout = o.Limit;
      ro.Stdout = [&o, i](std::string_view d) {
        if (o.Output) o.Output(i, false, d);
      };
      ro.Stderr = [&o, i](std::string_view d) {
        if (o.Output) o.Output(i, true, d);
      };
      const auto start = std::chrono::steady_clock::now();
      auto [run_ctx, cancel] = o.Limit > Duration::zero() ? base::WithTimeout(ctx, o.Limit) : base::WithCancel(ctx);
      r.outcome = s.Run(run_ctx, targets[i].pubkey, ro);
      cancel();
      r.took = std::chrono::steady_clock::now() - start;
    }
    if (o.Done) o.Done(i, r);
  });
  return results;
}

}  // namespace tindrell::client
