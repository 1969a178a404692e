// A loopback port whose connections reach HOST:PORT as the machine sees
// it, until Ctrl-C. A target among the machine's own forwards (or a
// built-in one) keeps that forward's name, port and remembered port; any
// other target is declared for this tunnel only.
#include <cstdio>

#include "cli/tunnels.hpp"
#include "launch/launch.hpp"

namespace tindrell::cli {

namespace {

// The listener's name and preferred port for a target, and whether the
// dial must declare it itself.
struct Choice {
  std::string name;
  int port = 0;
  bool declared = true;
};

Choice ChooseFor(const ForwardArg& arg, const std::string& pubkey, const std::vector<tunnel::customForward>& own) {
  const std::string target = arg.host + ":" + std::to_string(arg.port);
  for (const auto& f : own) {
    const tunnel::customForward t = f.trimmed();
    if (t.target() == target) return {t.Name, static_cast<int>(t.LocalPort), true};
  }
  if (arg.host == "127.0.0.1") {
    for (const auto& p : launch::presets()) {
      if (p.targetPort == 0 || p.targetPort != arg.port) continue;
      const int port = p.name == launch::kWISP ? launch::wispPortFor(pubkey) : p.defaultPort;
      return {std::string(p.name), port, true};
    }
  }
  // Nothing suggests a port: the target's own number keeps it easy to
  // remember, moved out of the range only root may bind.
  const int port = arg.port >= 1024 ? static_cast<int>(arg.port) : static_cast<int>(arg.port) + 10000;
  return {target, port, false};
}

}  // namespace

int ForwardPort(const Options& o) {
  auto arg = ParseForwardArg(o.args.at(1));
  if (!arg) return BadArguments(arg.error().Text(), kForwardSynopsis);
  int code = kExitOK;
  auto run = TunnelRun::Start(o, o.args.at(0), "", code);
  if (!run) return code;
  const Machine& m = run->machine();
  const std::string target = arg->host + ":" + std::to_string(arg->port);

  Choice choice = ChooseFor(*arg, m.pubkey, run->forwards().list(m.pubkey));
  if (arg->localPort != 0) choice.port = arg->localPort;
  std::optional<tunnel::customForward> extra;
  if (!choice.declared) extra = tunnel::customForward{choice.name, choice.port, arg->host, arg->port};
  run->MakeRegistry(arg->localPort == 0, extra);

  std::fprintf(stderr, "Opening a tunnel to %s…\n", m.label.c_str());
  auto t = run->Open(activity::action::kForward, choice.name);
  if (!t) return run->Failed(t.error());
  auto port = run->Serve(*t, activity::action::kForward, choice.name, choice.port,
                         tunnel::serveForwardTo(arg->host, arg->port));
  if (!port) return run->Failed(port.error());
  if (arg->localPort != 0 && *port != arg->localPort) {
    std::fprintf(stderr, "Port %d was taken, so the forward listens on %d instead.\n", arg->localPort, *port);
  }
  std::printf("%s\n", Printable(launch::tunnelReadyStatus(choice.name, *port, (*t)->session()->CandidatePair())).c_str());
  std::printf("Connections to 127.0.0.1:%d reach %s on %s. Ctrl-C closes the tunnel.\n", *port,
              Printable(target).c_str(), m.label.c_str());
  std::fflush(stdout);
  return run->WaitForEnd();
}

}  // namespace tindrell::cli
