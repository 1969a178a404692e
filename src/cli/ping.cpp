#include <cstdio>

#include "cli/cli.hpp"

namespace tindrell::cli {

int Ping(const Options& o) {
  return AskMachine(
      o, kPingTimeout,
      [](client::Session& s, const base::Context& ctx, const std::string& pk) { return s.Ping(ctx, pk); },
      [](const std::chrono::nanoseconds& rtt, const Machine& m, state::Store&) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
        std::printf("%s answered in %lld ms.\n", m.label.c_str(), static_cast<long long>((us + 500) / 1000));
        return kExitOK;
      });
}

}  // namespace tindrell::cli
