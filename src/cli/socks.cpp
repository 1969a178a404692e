// The SOCKS5 proxy of the machine's tunnel on a loopback port, until
// Ctrl-C: programs set to use it reach whatever the machine can reach.
#include <cstdio>

#include "base/hostport.hpp"
#include "cli/tunnels.hpp"
#include "launch/launch.hpp"

namespace tindrell::cli {

int Socks(const Options& o) {
  int chosen = 0;
  if (o.args.size() > 1) {
    chosen = base::ParsePort(o.args[1]).value_or(0);
    if (chosen == 0) {
      return BadArguments("port " + base::Quote(o.args[1]) + " is not a number from 1 to 65535", kSocksSynopsis);
    }
  }
  int code = kExitOK;
  auto run = TunnelRun::Start(o, o.args.at(0), "", code);
  if (!run) return code;
  const Machine& m = run->machine();
  const auto preset = launch::presetNamed(launch::kSOCKS5);
  const std::string name(launch::kSOCKS5);
  run->MakeRegistry(chosen == 0, std::nullopt);

  std::fprintf(stderr, "Opening a tunnel to %s…\n", m.label.c_str());
  auto t = run->Open(activity::action::kTunnel, name);
  if (!t) return run->Failed(t.error());
  auto port = run->Serve(*t, activity::action::kTunnel, name, chosen != 0 ? chosen : preset->defaultPort,
                         tunnel::serveSocks());
  if (!port) return run->Failed(port.error());
  if (chosen != 0 && *port != chosen) {
    std::fprintf(stderr, "Port %d was taken, so the proxy listens on %d instead.\n", chosen, *port);
  }
  std::printf("%s\n", launch::tunnelReadyStatus(name, *port, (*t)->session()->CandidatePair()).c_str());
  std::printf("Set a program's SOCKS5 proxy to 127.0.0.1:%d; its traffic then leaves from %s. Ctrl-C closes the tunnel.\n",
              *port, m.label.c_str());
  std::fflush(stdout);
  return run->WaitForEnd();
}

}  // namespace tindrell::cli
