// The operator's own forwards per machine (forwards.json) and the local
// ports remembered for forwards (portpins.json), both in the state
// directory, and the pieces the tunnels panel and the dial build from them.
//
// Concurrency: any thread may call any operation. A change is made under
// the store's lock and then the state directory's (client/statelock.hpp),
// on the file read afresh, since tindrell-cli or a second app may have
// saved to it since: the change is checked against what is there now and
// written back with it, so neither process loses the other's entries.
// Lists and lookups answer from memory: what this process read or wrote
// last. Every operation that changes a store returns a sentence for the
// operator, empty on success; a change whose save failed stays in memory.
//
// Files: both are replaced atomically (state::WriteStateFile), mode 0600.
// A file that exists but cannot be read as the expected JSON starts its store
// empty, as a damaged settings.json does; unlike settings.json it is first
// copied to "<name>.damaged" and loadProblem() says so, so the next save does
// not destroy the operator's entries without a word.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bodies.hpp"
#include "tunnel/ports.hpp"

namespace tindrell::tunnel {

inline constexpr std::string_view kForwardsFile = "forwards.json";
inline constexpr std::string_view kPortPinsFile = "portpins.json";
// Own forwards one machine may have.
inline constexpr std::size_t kMaxCustomForwards = 32;
// Own forwards are declared from this id up; 4 to 15 stay unused.
inline constexpr std::int64_t kFirstCustomForwardID = 16;

struct customForward {
  std::string Name;
  std::int64_t LocalPort = 0;
  std::string RemoteHost;
  std::int64_t RemotePort = 0;

  // "host:port".
  std::string target() const;
  // The same forward with white space around Name and RemoteHost removed.
  customForward trimmed() const;
  friend bool operator==(const customForward&, const customForward&) = default;
};

// "RDP", "SSH", "SOCKS5", "WISP", then the names in `list` except those equal
// to `except` ignoring letter case.
std::vector<std::string> takenNames(const std::vector<customForward>& list, std::string_view except);
// Empty when the forward may be stored next to `taken`; else the reason.
std::string validateForward(const customForward& forward, const std::vector<std::string>& taken);

class forwardStore {
 public:
  // Reads dir/forwards.json; never fails (see the file comment).
  explicit forwardStore(std::string dir);

  std::vector<customForward> list(const std::string& machine) const;
  std::string add(const std::string& machine, const customForward& forward);
  std::string replace(const std::string& machine, std::size_t index, const customForward& forward);
  // `index` is into the list as list() gave it; when another process has
  // changed that forward meanwhile, the answer is that it is no longer there.
  std::string remove(const std::string& machine, std::size_t index);
  // Why the file was not used at start-up, for the operator; empty normally.
  const std::string& loadProblem() const { return loadProblem_; }

 private:
  // Reads the file again, applies `edit` (its sentence, when not empty,
  // refuses the change) and writes the file, under both locks.
  std::string change(const std::function<std::string(std::map<std::string, std::vector<customForward>>&)>& edit);

  const std::string dir_;
  std::string loadProblem_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<customForward>> by_;
};

std::shared_ptr<forwardStore> newForwardStore(const std::string& dir);

struct pinConflict {
  std::string forward;  // the forward that already has the port
  bool sameMachine = false;
};

class portPins {
 public:
  explicit portPins(std::string dir);

  // The remembered port, or 0.
  int get(const std::string& machine, const std::string& name) const;
  std::string set(const std::string& machine, const std::string& name, std::int64_t port);
  std::string clear(const std::string& machine, const std::string& name);
  // Another (machine, forward) that remembers `port`, if any.
  std::optional<pinConflict> conflict(const std::string& machine, const std::string& name, int port) const;
  const std::string& loadProblem() const { return loadProblem_; }

 private:
  std::string change(const std::function<void(std::map<std::string, std::map<std::string, int>>&)>& edit);

  const std::string dir_;
  std::string loadProblem_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, int>> by_;
};

std::shared_ptr<portPins> newPortPins(const std::string& dir);

std::string portPinnedElsewhere(int port, std::string_view forwardName, bool sameMachine);

// The targets a dial declares: the three built-in ones (ids 1 to 3), then
// each usable own forward whose target is new, with id 16 + its index.
std::vector<proto::Forward> dialForwardsFor(const std::vector<customForward>& list);

struct forwardRow {
  std::string name;
  bool custom = false;
  int index = -1;
  int localPort = 0;
  std::string target;
  forwardState state{};
};

// The tunnels panel's rows: the machine's built-in names (launch::
// presetNamesFor of its record and gates), then its own forwards.
std::vector<forwardRow> buildForwardRows(const std::vector<std::string>& presetNames,
                                         const std::vector<customForward>& list,
                                         const std::map<std::string, int>& boundPorts,
                                         const std::map<std::string, forwardState>& states);

}  // namespace tindrell::tunnel
