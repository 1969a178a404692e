// The state directory's files as the program reads them at start-up: a
// damaged disk, an older or newer version, or a hand edit can leave anything
// in them. The first input byte picks the file, the rest is its content:
//   0: peers.json    read, written back, read again: the same machines,
//   1: identity.json read (opening a protected secret or protecting a plain
//                    one): an identity that loads loads again, the same,
//   2: settings.json read, written back, read again: the same map.
// The files live in a private temporary folder (with HOME pointed there, so
// the file key of the data protection does too).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "state/settings.hpp"
#include "state/store.hpp"
#include "private_dir.hpp"

namespace {

using namespace tindrell;

const std::string& StateDir() {
  static const std::string dir = [] {
    const std::string& root = fuzzing::PrivateDir("store-fuzz");
    // Keys and settings of the person running the fuzzer stay out of reach.
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv(std::string(state::kStateDirEnv).c_str());
    std::filesystem::create_directories(root + "/state");
    return root + "/state";
  }();
  return dir;
}

bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void Put(std::string_view name, std::string_view text) { fuzzing::PutFile(StateDir(), name, text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  state::Store store(StateDir());
  switch (data[0] % 3) {
    case 0: {
      Put(state::kPeersFile, rest);
      auto peers = store.Peers();
      if (!peers) return 0;
      if (store.SetPeers(*peers)) return 0;
      auto again = store.Peers();
      if (!again || !std::is_permutation(again->begin(), again->end(), peers->begin(), peers->end())) std::abort();
      // A machine is found by its key. (The file's keys are not checked on
      // reading, so only a well-formed one is looked up.)
      if (!peers->empty() && LowerHex64(peers->front().peer_pubkey)) {
        auto found = store.Peer(peers->front().peer_pubkey);
        if (!found || !*found) std::abort();
      }
      break;
    }
    case 1: {
      Put(state::kIdentityFile, rest);
      (void)store.HasIdentity();
      auto id = store.Identity();
      if (!id) return 0;
      auto again = store.Identity();
      if (!again || again->PublicKey() != id->PublicKey()) std::abort();
      break;
    }
    default: {
      Put(state::kSettingsFile, rest);
      const state::Settings s = state::loadClientSettings(StateDir());
      (void)state::machineListSyncEnabled(s);
      if (state::saveClientSettings(StateDir(), s)) std::abort();
      if (state::loadClientSettings(StateDir()) != s) std::abort();
      break;
    }
  }
  return 0;
}
