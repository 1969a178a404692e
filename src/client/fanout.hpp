// One command on many machines at once: at most a bounded number running at
// a time, each machine's output delivered apart, one outcome per machine.
// Shared by `tindrell-cli run --match` and the console's run on every shown
// machine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "client/session.hpp"

namespace tindrell::client {

inline constexpr std::size_t kFanoutParallel = 16;

struct FanoutTarget {
  std::string pubkey;
  std::string label;  // how messages name the machine
};

struct FanoutResult {
  Session::RunOutcome outcome;
  Duration took{0};
  bool started = false;  // false: stopped before its turn came
};

struct FanoutOptions {
  RunOptions Run;  // the command; its Stdout and Stderr are not used
  std::size_t Parallel = kFanoutParallel;
  Duration Limit{0};  // per machine; also what the machine is told
  // Called on worker threads with target i's output as it arrives (err:
  // standard error). Calls for different targets may overlap.
  std::function<void(std::size_t i, bool err, std::string_view data)> Output;
  // Called on a worker thread once target i has finished, before its
  // worker takes the next target.
  std::function<void(std::size_t i, const FanoutResult&)> Done;
};

// Runs the command on every target, in list order of starting, and returns
// the outcomes in the same order. Ending ctx stops the running commands (the
// machines are told) and starts no more.
std::vector<FanoutResult> RunOnMany(Session& s, const base::Context& ctx, const std::vector<FanoutTarget>& targets,
                                    const FanoutOptions& o);

}  // namespace tindrell::client
