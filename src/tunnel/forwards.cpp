#include "tunnel/forwards.hpp"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/log.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "launch/launch.hpp"
#include "platform/fs.hpp"
#include "proto/json.hpp"

namespace tindrell::tunnel {

namespace json = boost::json;

namespace {

constexpr std::string_view kPortsText = "Both ports have to be a number between 1 and 65535.";
constexpr std::string_view kNotInListText = "That forward is no longer in the list.";

std::string trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(space);
  return std::string(s.substr(a, b - a + 1));
}

// Folds ASCII letters only. Every other byte must match exactly, so names that differ in the case
// of an accented letter count as different.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool validPort(std::int64_t p) { return p >= 1 && p <= 65535; }

// Goes through the JSON writer since names and hosts are free text that may hold quotes or
// backslashes.
std::string quoted(std::string_view s) {
  proto::json::Writer w;
  w.String(s);
  return std::move(w.out);
}

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

// An integer member that is a whole number; boost reads 8080 as int64 and
// 8080.0 as double, and only the first is a port.
std::optional<std::int64_t> intOf(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // The bound keeps the cast from overflowing. 65536 still passes here and is turned away by
  // validPort, which both constructors call on the result.
  if (v->is_uint64() && v->as_uint64() <= 65536) return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// The file's object, or why it cannot be used. A missing file is no problem.
struct LoadedFile {
  std::optional<json::object> root;
  std::string problem;
};

LoadedFile loadObject(const std::string& dir, std::string_view name) {
  LoadedFile out;
  const std::string path = state::JoinPath(dir, name);
  auto text = platform::ReadFile(path);
  if (!text) {
    if (!text.error().Is(platform::kNotExist)) {
      base::Log()->Warn("tunnel: state file unreadable", {{"file", std::string(name)}, {"err", text.error()}});
      out.problem = std::string(name) + " could not be read, so it is not used: " + text.error().Text();
    }
    return out;
  }
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (!ec && v.is_object()) {
    out.root = std::move(v.as_object());
    return out;
  }
  // Keep the operator's entries where the next save does not reach them.
  const std::string kept = std::string(name) + ".damaged";
  base::Error e = state::WriteStateFile(dir, kept, *text);
  const std::string why = ec ? ec.message() : "not a JSON object";
  if (e) {
    base::Log()->Warn("tunnel: state file damaged; starting empty",
                      {{"file", std::string(name)}, {"why", why}, {"keep_err", e}});
  } else {
    base::Log()->Warn("tunnel: state file damaged; starting empty",
                      {{"file", std::string(name)}, {"why", why}, {"kept", kept}});
  }
  out.problem = e ? std::string(name) + " is damaged and could not be kept aside (" + e.Text() +
                        "); it starts empty and the next change replaces it."
                  : std::string(name) + " is damaged; it was kept as " + kept + " and starts empty.";
  return out;
}

std::string saveFailed(const base::Error& e) { return "That forward is not saved yet: " + e.Text(); }

}  // namespace

// ---- own forwards ------------------------------------------------------------

std::string customForward::target() const { return RemoteHost + ":" + std::to_string(RemotePort); }

customForward customForward::trimmed() const {
  customForward f = *this;
  f.Name = trim(Name);
  f.RemoteHost = trim(RemoteHost);
  return f;
}

// An edited forward passes its present name as except, so that keeping the name is no clash. The
// preset names are added whatever except is.
std::vector<std::string> takenNames(const std::vector<customForward>& list, std::string_view except) {
  std::vector<std::string> out;
  for (const auto& p : launch::presets()) out.emplace_back(p.name);
  for (const auto& f : list) {
    if (!equalFold(f.Name, except)) out.push_back(f.Name);
  }
  return out;
}

// Checks run in a fixed order and the first failure is the answer. The trimmed copy is local, so a
// caller that stores the forward has to trim it too, as add and replace do.
std::string validateForward(const customForward& forward, const std::vector<std::string>& taken) {
  const customForward f = forward.trimmed();
  if (f.Name.empty()) return "Give this forward a name, so you can tell it from the others.";
  for (const auto& t : taken) {
    if (equalFold(trim(t), f.Name)) {
      return "This machine already has a forward called " + f.Name + ". Pick another name.";
    }
  }
  if (!validPort(f.LocalPort) || !validPort(f.RemotePort)) return std::string(kPortsText);
  if (f.RemoteHost.empty()) return "Say which address on the machine to reach \u2014 usually 127.0.0.1.";
  return {};
}

namespace {

using ForwardMap = std::map<std::string, std::vector<customForward>>;
using PinMap = std::map<std::string, std::map<std::string, int>>;

ForwardMap forwardsFrom(const json::object& root) {
  ForwardMap out;
  for (const auto& [machine, entries] : root) {
    if (!entries.is_array()) continue;
    std::vector<customForward> kept;
    for (const auto& e : entries.as_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      const auto* name = o.if_contains("name");
      const auto* host = o.if_contains("remote_host");
      auto local = intOf(o.if_contains("local_port"));
      auto remote = intOf(o.if_contains("remote_port"));
      if (!name || !name->is_string() || !host || !host->is_string() || !local || !remote) continue;
      customForward f{std::string(name->as_string()), *local, std::string(host->as_string()), *remote};
      f = f.trimmed();
      if (f.Name.empty() || f.RemoteHost.empty() || !validPort(f.LocalPort) || !validPort(f.RemotePort)) continue;
      kept.push_back(std::move(f));
    }
    if (!kept.empty()) out[std::string(machine)] = std::move(kept);
  }
  return out;
}

PinMap pinsFrom(const json::object& root) {
  PinMap out;
  for (const auto& [machine, names] : root) {
    if (!names.is_object()) continue;
    std::map<std::string, int> kept;
    for (const auto& [name, port] : names.as_object()) {
      auto p = intOf(&port);
      if (name.empty() || !p || !validPort(*p)) continue;
      kept[std::string(name)] = static_cast<int>(*p);
    }
    if (!kept.empty()) out[std::string(machine)] = std::move(kept);
  }
  return out;
}

// The file as another process may have left it, read under the state
// directory's lock just before a change is written. A file that cannot be
// used now (loadObject has kept a damaged one aside) leaves `mine`, what
// this process knows, as the base.
template <class Map>
void refresh(const std::string& dir, std::string_view name, Map (*from)(const json::object&), Map& mine) {
  LoadedFile file = loadObject(dir, name);
  if (file.root) {
    mine = from(*file.root);
  } else if (file.problem.empty()) {
    mine.clear();  // no file: another process removed the last entry
  }
}

std::string writeForwards(const std::string& dir, const ForwardMap& by) {
  if (by.empty()) {
    base::Error e = platform::RemoveFile(state::JoinPath(dir, kForwardsFile));
    if (e && !e.Is(platform::kNotExist)) return saveFailed(e);
    return {};
  }
  std::string out = "{";
  bool firstMachine = true;
  for (const auto& [machine, list] : by) {
    if (!firstMachine) out.push_back(',');
    firstMachine = false;
    indent(out, 1);
    out += quoted(machine) + ": [";
    bool firstEntry = true;
    for (const auto& f : list) {
      if (!firstEntry) out.push_back(',');
      firstEntry = false;
      indent(out, 2);
      out += "{";
      indent(out, 3);
      out += "\"name\": " + quoted(f.Name) + ",";
      indent(out, 3);
      out += "\"local_port\": " + std::to_string(f.LocalPort) + ",";
      indent(out, 3);
      out += "\"remote_host\": " + quoted(f.RemoteHost) + ",";
      indent(out, 3);
      out += "\"remote_port\": " + std::to_string(f.RemotePort);
      indent(out, 2);
      out += "}";
    }
    indent(out, 1);
    out += "]";
  }
  out += "\n}\n";
  if (base::Error e = state::WriteStateFile(dir, kForwardsFile, out)) return saveFailed(e);
  return {};
}

std::string writePins(const std::string& dir, const PinMap& by) {
  std::string out = "{";
  bool firstMachine = true;
  for (const auto& [machine, names] : by) {
    if (!firstMachine) out.push_back(',');
    firstMachine = false;
    indent(out, 1);
    out += quoted(machine) + ": {";
    bool firstName = true;
    for (const auto& [name, port] : names) {
      if (!firstName) out.push_back(',');
      firstName = false;
      indent(out, 2);
      out += quoted(name) + ": " + std::to_string(port);
    }
    indent(out, 1);
    out += "}";
  }
  if (!by.empty()) out.push_back('\n');
  out += "}";
  if (base::Error e = state::WriteStateFile(dir, kPortPinsFile, out)) return saveFailed(e);
  return {};
}

// The index the operator picked, in the list as read again: the same
// forward (it may have moved when another process removed one before it),
// or none when it is gone or was changed meanwhile.
std::optional<std::size_t> sameForward(const std::vector<customForward>& now, const customForward& picked) {
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] == picked) return i;
  }
  return std::nullopt;
}

}  // namespace

forwardStore::forwardStore(std::string dir) : dir_(std::move(dir)) {
  LoadedFile file = loadObject(dir_, kForwardsFile);
  loadProblem_ = std::move(file.problem);
  if (file.root) by_ = forwardsFrom(*file.root);
}

std::shared_ptr<forwardStore> newForwardStore(const std::string& dir) {
  return std::make_shared<forwardStore>(dir);
}

std::vector<customForward> forwardStore::list(const std::string& machine) const {
  std::lock_guard lk(mu_);
  auto it = by_.find(machine);
  return it == by_.end() ? std::vector<customForward>{} : it->second;
}

std::string forwardStore::add(const std::string& machine, const customForward& forward) {
  const customForward f = forward.trimmed();
  return change([&](ForwardMap& by) -> std::string {
    auto& current = by[machine];
    std::string why;
    if (current.size() >= kMaxCustomForwards) {
      why = "One machine can have " + std::to_string(kMaxCustomForwards) + " forwards of your own. Remove one first.";
    } else {
      why = validateForward(f, takenNames(current, {}));
    }
    if (why.empty()) current.push_back(f);
    if (current.empty()) by.erase(machine);
    return why;
  });
}

std::string forwardStore::replace(const std::string& machine, std::size_t index, const customForward& forward) {
  const customForward f = forward.trimmed();
  const auto shown = list(machine);
  if (index >= shown.size()) return std::string(kNotInListText);
  return change([&](ForwardMap& by) -> std::string {
    auto it = by.find(machine);
    if (it == by.end()) return std::string(kNotInListText);
    auto at = sameForward(it->second, shown[index]);
    if (!at) return std::string(kNotInListText);
    if (auto why = validateForward(f, takenNames(it->second, it->second[*at].Name)); !why.empty()) return why;
    it->second[*at] = f;
    return {};
  });
}

std::string forwardStore::remove(const std::string& machine, std::size_t index) {
  const auto shown = list(machine);
  if (index >= shown.size()) return std::string(kNotInListText);
  return change([&](ForwardMap& by) -> std::string {
    auto it = by.find(machine);
    if (it == by.end()) return std::string(kNotInListText);
    auto at = sameForward(it->second, shown[index]);
    if (!at) return std::string(kNotInListText);
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(*at));
    if (it->second.empty()) by.erase(it);
    return {};
  });
}

std::string forwardStore::change(const std::function<std::string(std::map<std::string, std::vector<customForward>>&)>& edit) {
  std::lock_guard lk(mu_);
  // Changed on the file as it is now, not on the copy read at start-up:
  // tindrell-cli or a second app may have saved forwards since.
  auto held = state::StateLock::Take(dir_);
  if (held) refresh(dir_, kForwardsFile, forwardsFrom, by_);
  if (std::string why = edit(by_); !why.empty()) return why;
  if (!held) return saveFailed(held.error());
  return writeForwards(dir_, by_);
}

// ---- remembered ports --------------------------------------------------------------

portPins::portPins(std::string dir) : dir_(std::move(dir)) {
  LoadedFile file = loadObject(dir_, kPortPinsFile);
  loadProblem_ = std::move(file.problem);
  if (file.root) by_ = pinsFrom(*file.root);
}

std::shared_ptr<portPins> newPortPins(const std::string& dir) { return std::make_shared<portPins>(dir); }

int portPins::get(const std::string& machine, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto m = by_.find(machine);
  // 0 can stand for nothing remembered because set and the constructor refuse ports below 1.
  if (m == by_.end()) return 0;
  auto n = m->second.find(name);
  return n == m->second.end() ? 0 : n->second;
}

std::string portPins::set(const std::string& machine, const std::string& name, std::int64_t port) {
  if (!validPort(port)) return std::string(kPortsText);
  return change([&](std::map<std::string, std::map<std::string, int>>& by) { by[machine][name] = static_cast<int>(port); });
}

std::string portPins::clear(const std::string& machine, const std::string& name) {
  return change([&](std::map<std::string, std::map<std::string, int>>& by) {
    auto m = by.find(machine);
    if (m != by.end()) {
      m->second.erase(name);
      if (m->second.empty()) by.erase(m);
    }
  });
}

std::optional<pinConflict> portPins::conflict(const std::string& machine, const std::string& name, int port) const {
  std::lock_guard lk(mu_);
  for (const auto& [m, names] : by_) {
    for (const auto& [n, p] : names) {
      // The pair's own pin is no conflict, so setting the same port again is fine. The same name
      // on another machine does count, with sameMachine false. With several matches the first in
      // map order wins: by machine, then by name.
      if (p == port && !(m == machine && n == name)) return pinConflict{n, m == machine};
    }
  }
  return std::nullopt;
}

std::string portPins::change(const std::function<void(std::map<std::string, std::map<std::string, int>>&)>& edit) {
  std::lock_guard lk(mu_);
  if (base::Error e = platform::MakeDirs(dir_)) {
    edit(by_);
    return saveFailed(e);
  }
  // As for the forwards: the file as another process left it, then this change.
  auto held = state::StateLock::Take(dir_);
  if (held) refresh(dir_, kPortPinsFile, pinsFrom, by_);
  edit(by_);
  if (!held) return saveFailed(held.error());
  return writePins(dir_, by_);
}

std::string portPinnedElsewhere(int port, std::string_view forwardName, bool sameMachine) {
  const std::string head = "Port " + std::to_string(port) + " is already set for " + std::string(forwardName);
  if (sameMachine) return head + " on this machine.";
  return head +
         " on another machine. Two machines sharing one port makes SSH warn that the host key changed, so pick "
         "a different number.";
}

// ---- dial list and panel rows ---------------------------------------------------------

std::vector<proto::Forward> dialForwardsFor(const std::vector<customForward>& list) {
  std::vector<proto::Forward> out;
  // Targets already declared, as host:port, so that an own forward does not give one a second id.
  std::set<std::string> declared;
  for (const auto& p : launch::presets()) {
    // Id 0 marks a preset that is not declared to the agent.
    if (p.forwardId == 0) continue;
    proto::Forward f;
    f.id = static_cast<std::uint32_t>(p.forwardId);
    f.remote_host = "127.0.0.1";
    f.remote_port = p.targetPort;
    declared.insert(f.remote_host + ":" + std::to_string(f.remote_port));
    out.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const customForward f = list[i].trimmed();
    if (f.RemoteHost.empty() || !validPort(f.RemotePort)) continue;
    // A repeated target is left out, and its forward can still open: ForwardWithRefusal looks up
    // host and port and finds the earlier declaration.
    if (!declared.insert(f.target()).second) continue;
    proto::Forward d;
    // The id follows the position in list, not the count of entries added, so skipped ones leave
    // gaps: if the entry at 1 is skipped, those at 0 and 2 get 16 and 18.
    d.id = static_cast<std::uint32_t>(kFirstCustomForwardID + static_cast<std::int64_t>(i));
    d.remote_host = f.RemoteHost;
    d.remote_port = f.RemotePort;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<forwardRow> buildForwardRows(const std::vector<std::string>& presetNames,
                                         const std::vector<customForward>& list,
                                         const std::map<std::string, int>& boundPorts,
                                         const std::map<std::string, forwardState>& states) {
  // Both lookups go by name alone, so the maps must hold one machine's data, as
  // forwardStates::forMachine returns it. A missing name means port 0 and forwardIdle.
  auto portOf = [&](const std::string& name) {
    auto it = boundPorts.find(name);
    return it == boundPorts.end() ? 0 : it->second;
  };
  auto stateOf = [&](const std::string& name) {
    auto it = states.find(name);
    return it == states.end() ? forwardIdle : it->second;
  };
  std::vector<forwardRow> rows;
  for (const auto& name : presetNames) {
    // Presets carry -1, as they have no place in the store.
    rows.push_back({name, false, -1, portOf(name), launch::presetTarget(name), stateOf(name)});
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The row's index is the one replace and remove expect, as long as the list has not changed
    // since.
    const customForward f = list[i].trimmed();
    rows.push_back({f.Name, true, static_cast<int>(i), portOf(f.Name), f.target(), stateOf(f.Name)});
  }
  return rows;
}

}  // namespace tindrell::tunnel
