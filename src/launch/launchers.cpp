// The RDP and SSH launchers, each OS's way. They are plain logic over the
// environment, so both ways build and are tested on every OS; the os/ file
// of the running OS picks one for launchRDP and launchSSH.
#include "launch/launch.hpp"

namespace tindrell::launch {

namespace {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

bool started(const LaunchEnv::Start& start, const std::string& program, const std::vector<std::string>& args) {
  return start && !start(program, args);
}

// The agent's login name when it may be handed on, else empty; a refused
// name is explained on the status line (never shown itself: it may hold
// control characters).
std::string checkedUser(const LaunchEnv& env, const LaunchTarget& t, std::string_view forward, bool forCommandLine) {
  if (t.user.empty() || loginNameProblem(t.user, forCommandLine).empty()) return t.user;
  if (env.status) env.status(unsafeLoginNameStatus(forward, t.localPort));
  return {};
}

// The login name for Remote Desktop: empty for accounts that cannot log in
// (silently: the agent merely runs as one), then checked like any other.
std::string rdpUser(const LaunchEnv& env, const LaunchTarget& t) {
  if (!usableLoginName(t.user)) return {};
  return checkedUser(env, t, kRDP, false);
}

// The .rdp file for a login name; none without one or when it cannot be
// written.
std::optional<std::string> rdpFileFor(const LaunchEnv& env, const LaunchTarget& t, const std::string& user) {
  if (user.empty() || !env.writeTempFile) return std::nullopt;
  auto path = env.writeTempFile(rdpFileName(t.localPort, t.machine), rdpFileContents(t.localPort, user));
  if (!path) return std::nullopt;
  return *path;
}

void sshFallback(const LaunchEnv& env, const std::string& line) {
  if (env.setClipboard) env.setClipboard(line);
  if (env.warning) {
    env.warning(std::string(kOpenSSHTitle),
                "Could not open a terminal. Run this in one instead: " + line + " — copied to the clipboard.");
  }
}

// Whether cmd reads `path` back as it is when it stands in quotes: not
// empty, and none of the characters cmd gives a meaning of its own even
// there (%, and ! with delayed expansion) or, since the path may stand
// outside cmd's quotes as the outer cmd counts them, outside (^ & | < >),
// nor a quote or a control character.
bool fitsCmdLine(std::string_view path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || std::string_view("\"%!^&|<>").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// No ssh to run (or none whose path cmd could carry): the command line to
// run once there is one.
void sshNotFound(const LaunchEnv& env, const std::string& line) {
  if (env.setClipboard) env.setClipboard(line);
  if (env.warning) {
    env.warning(std::string(kOpenSSHTitle),
                "Could not find ssh (the OpenSSH client). Install it, or run this in a terminal that has it: " +
                    line + " — copied to the clipboard.");
  }
}

}  // namespace

void launchRDPWithMstsc(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string address = loopback(t.localPort);
  const std::string user = rdpUser(env, t);
  if (const auto file = rdpFileFor(env, t, user); file && started(env.runHidden, "mstsc", {*file})) return;
  if (started(env.runHidden, "mstsc", {"/v:" + address})) return;
  if (env.setClipboard) env.setClipboard(address);
  if (env.warning) {
    env.warning(std::string(kOpenRDPTitle),
                "Could not open Remote Desktop Connection (mstsc). Open it yourself and "
                "connect to " +
                    address + " — copied to the clipboard.");
  }
}

void launchRDPWithFreeRDP(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string address = loopback(t.localPort);
  const std::string user = rdpUser(env, t);
  auto find = [&](const std::string& program) { return env.findProgram ? env.findProgram(program) : std::string(); };
  // Remmina first: it asks for the password and about the certificate in
  // its own windows, where xfreerdp asks on a terminal we do not have.
  if (const std::string remmina = find("remmina"); !remmina.empty()) {
    if (const auto file = rdpFileFor(env, t, user); file && started(env.runHidden, remmina, {"-c", *file})) return;
    if (started(env.runHidden, remmina, {"-c", "rdp://" + address})) return;
  }
  for (const char* name : {"xfreerdp", "xfreerdp3"}) {
    const std::string freerdp = find(name);
    if (freerdp.empty()) continue;
    std::vector<std::string> args = {"/v:" + address};
    if (!user.empty()) args.push_back("/u:" + user);
    if (started(env.runHidden, freerdp, args)) return;
  }
  if (env.setClipboard) env.setClipboard(address);
  if (env.warning) {
    env.warning(std::string(kOpenRDPTitle),
                "Could not open a Remote Desktop client (remmina or xfreerdp). Open one yourself and connect to " +
                    address + " — copied to the clipboard.");
  }
}

std::string sshConsoleCommandLine(std::string_view cmdPath, std::string_view sshPath, int localPort,
                                  std::string_view user, std::string_view pubkey) {
  if (!fitsCmdLine(cmdPath) || !fitsCmdLine(sshPath)) return {};
  std::string ssh = "\"" + std::string(sshPath) + "\"";
  for (const std::string& a : sshArguments(localPort, user, pubkey)) ssh += " " + a;
  // Given more than two quotes after /k, cmd drops the first and the last
  // and runs the rest as it stands, so the path keeps quotes of its own
  // inside a pair that cmd drops: a folder with spaces or parentheses in
  // its name ("C:\Program Files (x86)\...") stays one word. start's first
  // quoted word is the window's title, hence the empty one.
  return "start \"\" \"" + std::string(cmdPath) + "\" /k \"" + ssh + "\"";
}

void launchSSHWithCmd(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string user = checkedUser(env, t, kSSH, true);
  const std::string line = sshCommandLine(t.localPort, user, t.pubkey);
  const std::string ssh = env.findSsh ? env.findSsh() : std::string();
  if (!fitsCmdLine(ssh)) {
    sshNotFound(env, line);
    return;
  }
  // A new console window that runs ssh and stays open afterwards, so its
  // last words can be read. Only the fixed words, the two paths and a
  // checked login name ever reach cmd's command line.
  const std::string cmd = env.systemProgram ? env.systemProgram("cmd") : std::string();
  const std::string console = sshConsoleCommandLine(cmd, ssh, t.localPort, user, t.pubkey);
  if (!console.empty() && env.runCommandLine && !env.runCommandLine(console)) return;
  sshFallback(env, line);
}

void launchSSHInTerminal(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string user = checkedUser(env, t, kSSH, true);
  std::vector<std::string> args = {"-e", "ssh"};
  for (std::string& a : sshArguments(t.localPort, user, t.pubkey)) args.push_back(std::move(a));

  std::vector<std::string> terminals;
  if (env.getEnv) {
    if (std::string chosen = env.getEnv("TERMINAL"); !chosen.empty()) terminals.push_back(std::move(chosen));
  }
  terminals.emplace_back("x-terminal-emulator");
  for (const std::string& name : terminals) {
    const std::string path = env.findProgram ? env.findProgram(name) : std::string();
    if (!path.empty() && started(env.runNormal, path, args)) return;
  }
  sshFallback(env, sshCommandLine(t.localPort, user, t.pubkey));
}

}  // namespace tindrell::launch
