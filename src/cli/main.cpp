// tindrell-cli: the account and its machines from a terminal. Each
// subcommand is one function in the table below; later commands (ping,
// info, run, pair, approvals) slot in the same way.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/store.hpp"
#include "nostr/accountid.hpp"
#include "nostr/identity.hpp"

namespace {

using namespace tindrell;

using Args = std::vector<std::string_view>;

int Fail(const base::Error& e) {
  std::fprintf(stderr, "tindrell-cli: %s\n", e.Text().c_str());
  return 1;
}

// Names and tags come from files and from machines; never let them steer
// the terminal.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

int Whoami(const Args&) {
  auto store = client::OpenStore();
  if (!store) return Fail(store.error());
  auto id = (*store)->Identity();
  if (!id) return Fail(id.error());
  auto npub = id->Npub();
  if (!npub) return Fail(npub.error());
  auto account = nostr::accountid::DeriveHex(id->PublicKey());
  if (!account) return Fail(account.error());
  std::printf("npub:       %s\nAccount ID: %s\n", npub->c_str(), nostr::accountid::Format(*account).c_str());
  return 0;
}

int List(const Args&) {
  auto store = client::OpenStore();
  if (!store) return Fail(store.error());
  auto peers = (*store)->Peers();
  if (!peers) return Fail(peers.error());
  if (peers->empty()) {
    std::printf("No machines yet.\n");
    return 0;
  }
  std::size_t width = 4;
  for (const auto& p : *peers) width = std::max(width, Printable(p.name).size());
  std::printf("%-*s  %-64s  %s\n", static_cast<int>(width), "NAME", "KEY", "TAGS");
  for (const auto& p : *peers) {
    std::string tags;
    for (const auto& t : p.tags) tags += (tags.empty() ? "" : ",") + Printable(t);
    std::printf("%-*s  %-64s  %s\n", static_cast<int>(width), Printable(p.name).c_str(),
                Printable(p.peer_pubkey).c_str(), tags.c_str());
  }
  return 0;
}

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const Args&);
};

int Help(const Args&);

const Command kCommands[] = {
    {"whoami", "show the account's npub and Account ID (creating the account on first use)", Whoami},
    {"ls", "list the paired machines: name, key, tags", List},
    {"help", "show this help", Help},
};

void Usage(std::FILE* to) {
  std::fprintf(to, "usage: tindrell-cli [command]\n\ncommands:\n");
  for (const auto& c : kCommands) {
    std::fprintf(to, "  %-8s %.*s\n", std::string(c.name).c_str(), static_cast<int>(c.summary.size()),
                 c.summary.data());
  }
  std::fprintf(to, "\nWith no command: whoami. The state directory is $%s, or ~/.tindrell.\n",
               std::string(client::kStateDirEnv).c_str());
}

int Help(const Args&) {
  Usage(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view name = args.empty() ? "whoami" : args.front();
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run(Args(args.begin() + (args.empty() ? 0 : 1), args.end()));
  }
  std::fprintf(stderr, "tindrell-cli: unknown command %s\n\n", base::Quote(name).c_str());
  Usage(stderr);
  return 2;
}
