// Feeds arbitrary text to the reader of the machine-list payload (what the
// relays hand back after decryption; anyone holding the key can write it).
// What it accepts must write back to a payload that reads the same machines
// with nothing dropped, and writing is deterministic, since the application
// compares payload bytes to decide whether to publish.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "client/machinelist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tindrell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = client::ParseMachineList(text);
  if (!parsed) return 0;
  if (parsed->Dropped < 0) std::abort();

  auto once = client::BuildMachineList(parsed->Peers);
  if (!once) return 0;
  auto back = client::ParseMachineList(*once);
  if (!back || back->Dropped != 0 || back->Peers.size() != parsed->Peers.size()) std::abort();
  auto twice = client::BuildMachineList(back->Peers);
  if (!twice || *twice != *once) std::abort();

  // Recovery into an empty local list keeps each key once.
  std::set<std::string> keys;
  for (const auto& p : parsed->Peers) keys.insert(p.peer_pubkey);
  const auto merged = client::MergeMachineList({}, parsed->Peers);
  if (merged.Peers.size() != keys.size() || merged.Added != static_cast<int>(keys.size())) std::abort();
  return 0;
}
