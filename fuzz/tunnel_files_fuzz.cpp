// The tunnel files of the state directory as the program reads them at
// start-up: a damaged disk or a hand edit can leave anything in them. The
// first input byte picks the file, the rest is its content:
//   0: forwards.json  read: every kept forward is usable; written back and
//                     read again: the same forwards,
//   1: portpins.json  read: every kept port is a port; written back and read
//                     again: the same ports.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "private_dir.hpp"
#include "tunnel/forwards.hpp"

namespace {

using namespace tindrell;

const std::string& StateDir() { return fuzzing::PrivateDir("tunnel-files-fuzz"); }

void Put(std::string_view name, std::string_view text) { fuzzing::PutFile(StateDir(), name, text); }

// The machine keys of the file, when it is an object.
std::vector<std::string> Machines(std::string_view text) {
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  std::vector<std::string> out;
  if (ec || !v.is_object()) return out;
  for (const auto& [k, _] : v.as_object()) out.emplace_back(k);
  return out;
}

const std::string kProbe = "fuzz probe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto machines = Machines(rest);
  if (data[0] % 2 == 0) {
    Put(tunnel::kForwardsFile, rest);
    tunnel::forwardStore first(StateDir());
    for (const auto& m : machines) {
      const auto list = first.list(m);
      for (const auto& f : list) {
        if (f.Name.empty() || f.RemoteHost.empty() || f.LocalPort < 1 || f.LocalPort > 65535 ||
            f.RemotePort < 1 || f.RemotePort > 65535 || !(f.trimmed() == f)) {
          std::abort();
        }
      }
    }
    // Adding and removing a forward writes the whole store back.
    const std::string m = machines.empty() ? std::string(64, 'a') : machines.front();
    if (!first.add(m, {kProbe, 1, "h", 1}).empty()) return 0;
    const auto n = first.list(m).size();
    if (!first.remove(m, n - 1).empty()) return 0;
    tunnel::forwardStore second(StateDir());
    for (const auto& k : machines) {
      if (first.list(k) != second.list(k)) std::abort();
    }
  } else {
    Put(tunnel::kPortPinsFile, rest);
    tunnel::portPins first(StateDir());
    const std::string m = machines.empty() ? std::string(64, 'a') : machines.front();
    if (!first.set(m, kProbe, 1).empty()) return 0;
    if (!first.clear(m, kProbe).empty()) return 0;
    tunnel::portPins second(StateDir());
    boost::json::error_code ec;
    auto v = boost::json::parse(rest, ec);
    if (!ec && v.is_object()) {
      for (const auto& [machine, names] : v.as_object()) {
        if (!names.is_object()) continue;
        for (const auto& [name, _] : names.as_object()) {
          const std::string k(machine), n(name);
          const int port = first.get(k, n);
          if (port < 0 || port > 65535) std::abort();
          if (second.get(k, n) != port) std::abort();
        }
      }
    }
  }
  return 0;
}
