#include "launch/launch.hpp"

#include <cstdint>
#include <memory>

#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "proto/unicode.hpp"

namespace tindrell::launch {

namespace {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  // The loop variable must be unsigned char: a signed one would sign-extend bytes from 0x80 up and
  // change the hash. The multiplication wraps modulo 2^64 by design of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Characters that change meaning in a POSIX shell, in cmd.exe (including
// delayed expansion's "!") or in a pasted command line.
constexpr std::string_view kMetacharacters = "\"'`&|<>^%$;()!*?[]{}#~=,";

// Line and paragraph separators and the bidirectional and zero-width
// controls: invisible, or able to make a name look like another.
bool isFormatCharacter(char32_t r) {
  // U+00AD is the soft hyphen and U+FEFF the byte order mark. The ranges take in zero-width spaces
  // and joiners, direction marks, line and paragraph separators, embeddings, overrides and
  // isolates.
  return r == 0x00AD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2069) ||
         r == 0xFEFF;
}

}  // namespace

base::Result<std::string> writeTempFile(const std::string& name, const std::string& contents) {
  const std::string dir = platform::TempDir();
  if (dir.empty()) return base::Error::New("write " + name + ": no temporary folder");
  const std::string path = dir + "/" + name;
  // Created in the destination folder so that the later rename stays within one file system.
  auto tmp = platform::TempFile::Create(dir, ".tindrell-");
  if (!tmp) return tmp.error();
  const std::string tmpPath = (*tmp)->path();
  // An Error converts to true when it holds a failure, so each step runs only if the ones before
  // it succeeded. The mode is narrowed before any content is written, and the file is closed
  // before the rename so that a late write error still stops it from replacing the old file.
  base::Error err = (*tmp)->SetPrivateMode();
  if (!err) err = (*tmp)->Write(contents);
  if (!err) err = (*tmp)->Close();
  if (!err) err = platform::RenameReplace(tmpPath, path);
  if (err) {
    (void)platform::RemoveFile(tmpPath);  // best effort: the failure itself is what the caller reports
    return err;
  }
  return path;
}

// ---- Presets ------------------------------------------------------------

const std::vector<Preset>& presets() {
  static const std::vector<Preset> all = {
      {kRDP, 3389, 1, 3391, true},
      {kSSH, 22, 2, 2221, true},
      {kSOCKS5, 0, 0, 1081, false},
      {kWISP, 6001, 3, 6001, false},
  };
  return all;
}

// Matching is exact and case-sensitive, so "rdp" finds nothing.
std::optional<Preset> presetNamed(std::string_view name) {
  for (const Preset& p : presets()) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

std::vector<std::string> presetNamesFor(std::string_view os, bool proxyGate, bool browserExitGate) {
  std::vector<std::string> names;
  const std::string lower = proto::ToLower(os);
  if (lower.empty() || lower == "windows") names.emplace_back(kRDP);
  names.emplace_back(kSSH);
  if (proxyGate) names.emplace_back(kSOCKS5);
  if (browserExitGate) names.emplace_back(kWISP);
  return names;
}

std::string presetTarget(std::string_view name) {
  if (name == kSOCKS5) return "Anywhere the machine can reach";
  const auto p = presetNamed(name);
  if (!p) return {};
  return loopback(p->targetPort);
}

int wispPortFor(std::string_view pubkey) {
  if (pubkey.size() < 12) return 6001;
  // The remainder is taken in 64 bits, so it is at most 1998 when cast to int. Two keys can still
  // land on the same port.
  return 6001 + static_cast<int>(fnv1a64(pubkey) % 1999);
}

// ---- Status texts -------------------------------------------------------

std::string pathLabel(std::string_view pathType) {
  if (pathType == "host") return "Direct (same network)";
  if (pathType == "srflx" || pathType == "prflx") return "Direct (via NAT)";
  if (pathType == "relay") return "Relayed";
  // Also the answer for an empty or unknown type, matching the last text of connPathDetail.
  return "Connected";
}

std::string connPathDetail(std::string_view pathType) {
  if (pathType == "host") {
    return "Both machines are on the same network, so traffic goes straight between them and nothing is relayed. "
           "(ICE candidate: host.)";
  }
  if (pathType == "srflx") {
    return "The two machines found each other through their routers and talk directly, so nothing is relayed. "
           "(ICE candidate: srflx, server-reflexive.)";
  }
  if (pathType == "prflx") {
    return "The two machines found each other through their routers and talk directly, so nothing is relayed. "
           "(ICE candidate: prflx, peer-reflexive.)";
  }
  if (pathType == "relay") {
    return "No direct path was possible, so traffic passes through a relay server. Expect higher latency, and note "
           "that relay bandwidth is metered. (ICE candidate: relay, via TURN.)";
  }
  return "Connected, but the path has not been determined yet.";
}

std::string tunnelReadyStatus(std::string_view name, int port, std::string_view pathType) {
  return std::string(name) + " ready on " + loopback(port) + " · " + pathLabel(pathType);
}

std::string remoteRefusedStatus(std::string_view name) {
  if (name == kWISP) {
    return "The machine did not answer. Its browser exit may be turned off — check that the agent is running.";
  }
  if (name == kRDP || name == kSSH) {
    // Dereferencing without a check holds only because this branch admits RDP and SSH, which both
    // have a row in presets(). Widening the condition to a name without one would dereference an
    // empty optional.
    return "The machine did not answer on port " + std::to_string(presetNamed(name)->targetPort) +
           ". Nothing is listening there, or the agent is not allowed to reach it.";
  }
  return "The machine did not answer. Check that the agent is running.";
}

std::string transportBadge(bool ready, std::string_view pathType) {
  if (!ready) return {};
  return "Path: " + pathLabel(pathType);
}

std::string linkLostStatus(const std::vector<std::string>& names, const base::Error& why, bool waiting) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  const bool one = names.size() == 1;
  return "The link to the machine was lost (" + why.Text() + "). " + list + " stopped; " +
         (waiting ? std::string("the next connection to ") + (one ? "it" : "one of them") + " connects again."
                  : std::string("open ") + (one ? "it" : "them") + " again to reconnect.");
}

std::string redialFailedStatus(std::string_view name, const base::Error& why) {
  return std::string(name) + " could not connect again: " + why.Text();
}

std::string listenerStoppedStatus(std::string_view name, const base::Error& why) {
  return std::string(name) + " stopped: " + why.Text();
}

// ---- Login names --------------------------------------------------------

std::string loginNameProblem(std::string_view name, bool forCommandLine) {
  // The reasons are clauses starting with "it", and an empty name passes.
  if (!name.empty() && name.front() == '-') return "it starts with \"-\"";
  for (std::size_t i = 0; i < name.size();) {
    const proto::DecodedRune d = proto::DecodeRune(name, i);
    i += d.width;
    const char32_t r = d.rune;
    if (!d.valid) return "it is not valid text";
    // Tab, CR and LF are below 0x20, so they are reported here and not as white space. A line
    // break let through would start a new setting in an .rdp file.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || isFormatCharacter(r)) {
      return "it contains control characters or line breaks";
    }
    // Only the plain space depends on the destination: "Ann Lee" passes for an .rdp file but not
    // for a command line.
    if (r == ' ' ? forCommandLine : proto::IsSpace(r)) return "it contains white space";
    // The ASCII bound protects the narrowing cast. Without it U+0124 would be cut to 0x24, which
    // is "$", and a harmless letter would be refused.
    if (r < 0x80 && kMetacharacters.find(static_cast<char>(r)) != std::string_view::npos) {
      return "it contains quotes or characters a shell would interpret";
    }
  }
  return {};
}

// Judges the kind of account, not the characters, so loginNameProblem is still needed. "CORP\ann"
// is judged as "ann" and accepted, "NT AUTHORITY\SYSTEM" as "system" and refused, and "CORP\"
// leaves nothing and is refused. The shortened name is not returned; the caller still holds the
// full one.
bool usableLoginName(std::string_view name) {
  name = proto::TrimSpace(name);
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) {
    name = proto::TrimSpace(name.substr(slash + 1));
  }
  if (name.empty() || name.back() == '$') return false;
  const std::string lower = proto::ToLower(name);
  return lower != "system" && lower != "localsystem" && lower != "local service" && lower != "network service";
}

std::string unsafeLoginNameStatus(std::string_view forwardName, int port) {
  return std::string(forwardName) + " ready on " + loopback(port) +
         ", opened without a user name: the login name the machine reported cannot be passed on safely "
         "(quotes, line breaks, shell characters or a leading \"-\").";
}

// ---- RDP ----------------------------------------------------------------

std::string rdpFileName(int localPort, std::string_view machine) {
  // Works per decoded character, not per byte: "Büro 2" with port 3391 gives
  // "tindrell-B-ro-2-3391.rdp". Slashes and dots become "-" as well, so the machine name cannot
  // add a folder or another extension. The port keeps apart machines whose names reduce to the
  // same text.
  std::string out = "tindrell-";
  for (std::size_t i = 0; i < machine.size();) {
    const proto::DecodedRune d = proto::DecodeRune(machine, i);
    i += d.width;
    const char32_t r = d.rune;
    const bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    out.push_back(keep ? static_cast<char>(r) : '-');
  }
  return out + "-" + std::to_string(localPort) + ".rdp";
}

// The file carries no password; the last line makes the client ask for one.
std::string rdpFileContents(int localPort, std::string_view user) {
  return "full address:s:" + loopback(localPort) + "\r\n" + "username:s:" + std::string(user) + "\r\n" +
         "prompt for credentials:i:1\r\n";
}

// ---- SSH ----------------------------------------------------------------

std::string hostKeyAlias(std::string_view pubkey) {
  if (pubkey.size() < 12) return {};
  return "tindrell-" + std::string(pubkey.substr(0, 12));
}

std::vector<std::string> sshArguments(int localPort, std::string_view user, std::string_view pubkey) {
  std::vector<std::string> args;
  if (const std::string alias = hostKeyAlias(pubkey); !alias.empty()) {
    args.emplace_back("-o");
    args.push_back("HostKeyAlias=" + alias);
  }
  args.emplace_back("-p");
  args.push_back(std::to_string(localPort));
  // Without a user, ssh falls back to its own configuration or the local account name.
  args.push_back(user.empty() ? std::string("127.0.0.1") : std::string(user) + "@127.0.0.1");
  return args;
}

std::string sshCommandLine(int localPort, std::string_view user, std::string_view pubkey) {
  std::string line = "ssh";
  for (const std::string& a : sshArguments(localPort, user, pubkey)) line += " " + a;
  return line;
}

// ---- Launchers the same on every OS -------------------------------------

void launchWisp(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string url = "http://" + loopback(t.localPort) + "/app/?choose";
  // A false Error means the browser was started. A missing openExternal falls through to the
  // clipboard and the warning, just like a failed start.
  if (env.openExternal && !env.openExternal(url)) return;
  if (env.setClipboard) env.setClipboard(url);
  if (env.warning) {
    env.warning(std::string(kOpenBrowserTitle),
                "Could not open a browser. Paste this into one instead: " + url + " — copied to the clipboard.");
  }
}

// Starts no program: the address is copied first, then the box explains how to use it.
void launchSocks(const LaunchEnv& env, const LaunchTarget& t) {
  const std::string address = loopback(t.localPort);
  if (env.setClipboard) env.setClipboard(address);
  if (env.information) {
    // The machine's name may have come from its agent at pairing time.
    env.information(std::string(kProxyReadyTitle),
                    "Proxy ready at " + address +
                        " (copied to the clipboard).\n\nSet your browser to use it as a SOCKS5 proxy. Traffic then "
                        "leaves from " +
                        proto::VisibleText(t.machine) + ".");
  }
}

}  // namespace tindrell::launch
