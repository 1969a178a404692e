// The account and the stored machines: nothing here touches the network.
#include <algorithm>
#include <cstdio>

#include "cli/cli.hpp"
#include "nostr/accountid.hpp"

namespace tindrell::cli {

// The account is derived from the stored identity's public key on each call rather than read from
// the store. Both lines are printed together at the end, so a failure at an earlier step prints
// neither.
int Whoami(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto id = (*store)->Identity();
  if (!id) return Fail(id.error());
  auto npub = id->Npub();
  if (!npub) return Fail(npub.error());
  auto account = nostr::accountid::DeriveHex(id->PublicKey());
  if (!account) return Fail(account.error());
  std::printf("npub:       %s\nAccount ID: %s\n", npub->c_str(), nostr::accountid::Format(*account).c_str());
  return kExitOK;
}

int List(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto peers = (*store)->Peers();
  if (!peers) return Fail(peers.error());
  if (peers->empty()) {
    std::printf("No machines yet.\n");
    return kExitOK;
  }
  // Four is the length of the "NAME" heading, so the column fits it even when the names are
  // shorter. Widths are taken from the Printable text, since that is what the rows print.
  std::size_t width = 4;
  for (const auto& p : *peers) width = std::max(width, Printable(p.name).size());
  std::printf("%-*s  %-64s  %s\n", static_cast<int>(width), "NAME", "KEY", "TAGS");
  for (const auto& p : *peers) {
    std::string tags;
    for (const auto& t : p.tags) tags += (tags.empty() ? "" : ",") + Printable(t);
    std::printf("%-*s  %-64s  %s\n", static_cast<int>(width), Printable(p.name).c_str(),
                Printable(p.peer_pubkey).c_str(), tags.c_str());
  }
  return kExitOK;
}

}  // namespace tindrell::cli
