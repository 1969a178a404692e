// Stands in for ssh.exe in the Windows run of `tindrell-cli ssh` (Wine has
// no OpenSSH): takes ssh's arguments as the command passes them
// ([-o HostKeyAlias=...] -p PORT [USER@]127.0.0.1 [COMMAND...]), connects to
// the forwarded port, sends a line and reads it back from the echo server
// the machine's port 22 is mapped to, and prints what it saw. With the
// remote command "exit N" it exits with N, as ssh passes on the remote
// exit code; otherwise 0, or 1 when the line did not come back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/socket.hpp"

using namespace tindrell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int port = 0;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      ++i;
    } else if (args[i] == "-p" && i + 1 < args.size()) {
      port = std::atoi(args[++i].c_str());
    } else {
      break;
    }
  }
  if (port <= 0 || port > 65535 || i >= args.size()) {
    std::fprintf(stderr, "ssh stand-in: no -p PORT and destination\n");
    return 255;
  }
  const std::string dest = args[i++];
  std::string command;
  for (; i < args.size(); ++i) command += (command.empty() ? "" : " ") + args[i];

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto c = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
  if (!c.ok()) {
    std::fprintf(stderr, "ssh stand-in: connect to port %d: %s\n", port, c.error().Text().c_str());
    return 255;
  }
  const std::string line = "SSH-2.0-tindrell-standin " + dest + "\n";
  if ((*c)->Write(ctx, reinterpret_cast<const std::uint8_t*>(line.data()), line.size()).err) return 255;
  (void)(*c)->CloseWrite();
  std::string got;
  std::uint8_t buf[256];
  for (;;) {
    auto r = (*c)->Read(ctx, buf, sizeof buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  (void)(*c)->Close();
  cancel();
  std::printf("ssh stand-in: %s through port %d, %s\n", dest.c_str(), port,
              got == line ? "echoed" : "NOT echoed");
  if (got != line) return 1;
  if (command.rfind("exit ", 0) == 0) return std::atoi(command.c_str() + 5);
  return 0;
}
