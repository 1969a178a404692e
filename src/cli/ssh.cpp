// The system's ssh through the machine's SSH forward, as the desktop app's
// SSH button opens it: the same listener, port, host key alias and login
// name, with the terminal handed to ssh until it ends. Its exit code is
// ours.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "cli/tunnels.hpp"
#include "launch/launch.hpp"
#include "platform/desktop.hpp"
#include "proto/unicode.hpp"

namespace tindrell::cli {

namespace {

// The login name the machine reports (empty when it does not answer), as
// the app asks for it.
std::string AgentUser(TunnelRun& run) {
  auto [ctx, cancel] = base::WithTimeout(run.connection().ctx(), kInfoTimeout);
  auto info = run.connection().session().Info(ctx, run.machine().pubkey);
  cancel();
  if (!info) return {};
  if (base::Error e = run.store().RememberAvailability(run.machine().pubkey, info->availability)) {
    base::Log()->Warn("remember availability", {{"err", e}});
  }
  return std::string(proto::TrimSpace(info->agent_user));
}

}  // namespace

int Ssh(const Options& o) {
  // The full path, found neither in the current folder nor beside this
  // program, where Windows' own search would look first.
  const std::string ssh = platform::findSsh();
  if (ssh.empty()) return Fail("could not run ssh: no ssh program found (install the OpenSSH client)");
  int code = kExitOK;
  std::string login;
  auto run = TunnelRun::Start(o, o.args.at(0), "", code, &login);
  if (!run) return code;
  if (const std::string problem = launch::loginNameProblem(login, false); !login.empty() && !problem.empty()) {
    return BadArguments("the login name " + base::Quote(Printable(login)) + " cannot be used: " + problem, kSshSynopsis);
  }
  const Machine& m = run->machine();
  const std::string name(launch::kSSH);
  const auto preset = launch::presetNamed(launch::kSSH);
  run->MakeRegistry(true, std::nullopt);

  std::fprintf(stderr, "Opening a tunnel to %s…\n", m.label.c_str());
  auto t = run->Open(activity::action::kTunnel, name);
  if (!t) return run->Failed(t.error());
  auto port = run->Serve(*t, activity::action::kTunnel, name, preset->defaultPort,
                         tunnel::serveForwardTo("127.0.0.1", preset->targetPort));
  if (!port) return run->Failed(port.error());

  // The operator's USER@ wins; otherwise the machine's own account, which
  // comes from the machine and must pass the same check as in the app
  // before it becomes an argument.
  std::string user = login;
  if (user.empty()) user = AgentUser(*run);
  if (const std::string problem = launch::loginNameProblem(user, false); !user.empty() && !problem.empty()) {
    std::fprintf(stderr, "%s\n", Printable(launch::unsafeLoginNameStatus(name, *port)).c_str());
    user.clear();
  }
  if (run->watch().interrupted()) return run->Ended(*t);
  std::fprintf(stderr, "%s\n", launch::tunnelReadyStatus(name, *port, (*t)->session()->CandidatePair()).c_str());

  // ssh's own options come first, so the port and the alias are ours; the
  // operator's words follow the destination, where ssh still reads options
  // before the remote command.
  std::vector<std::string> args = launch::sshArguments(*port, user, m.pubkey);
  args.insert(args.end(), o.passed.begin(), o.passed.end());

  // Ctrl-C reaches ssh from the terminal by itself; a stop that only we got
  // (a signal sent to this process) closes the tunnel, which ends ssh's
  // connection and so ssh.
  std::mutex mu;
  std::condition_variable_any cv;
  bool sshEnded = false;
  std::thread closer([&] {
    std::unique_lock lk(mu);
    if (cv.wait(lk, run->connection().ctx().Token(), [&] { return sshEnded; })) return;
    lk.unlock();
    run->registry().closeAllTunnels();
  });
  auto rc = platform::runAttached(ssh, args);
  {
    std::lock_guard lk(mu);
    sshEnded = true;
  }
  cv.notify_all();
  closer.join();

  if (!rc) return Fail("could not run ssh: " + rc.error().Text());
  if (run->watch().interrupted()) return run->Ended(*t);
  // A lost connection is why ssh failed; ssh has said how, this says why.
  (void)run->Ended(*t);
  if (*rc < 0 || *rc > 255) return kExitError;
  return *rc;
}

}  // namespace tindrell::cli
