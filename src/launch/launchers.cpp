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

void launchSSHWithCmd(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string line = sshCommandLine(t.localPort, checkedUser(env, t, kSSH, true), t.pubkey);
  // A new console window that runs ssh and stays open afterwards, so its
  // last words can be read. cmd reads `line` as a command line: only the
  // fixed words and a checked login name ever reach it.
  if (started(env.runNormal, "cmd", {"/c", "start", "", "cmd", "/k", line})) return;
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
