/*
 * Hands out local ports from a set of reserved numbers and records how far each forward has got.
 * Each class guards its data with a lock of its own. Reserving looks only at that set, so another
 * program may still hold the port returned.
 */
#include "tunnel/ports.hpp"

namespace tindrell::tunnel {

int localPortAllocator::reserve(int preferred) {
  std::lock_guard lk(mu);
  // A preferred port outside 1 to 65535 starts the search at 1.
  int p = preferred <= 0 || preferred > 65535 ? 1 : preferred;
  for (int tried = 0; tried < 65535; ++tried) {
    if (!used.contains(p)) {
      used.insert(p);
      return p;
    }
    // Wraps around, so with 65535 taken the next try is 1. The 65535 steps cover every port once,
    // and 0 then means that none is left.
    p = p == 65535 ? 1 : p + 1;
  }
  return 0;
}

void localPortAllocator::release(int port) {
  std::lock_guard lk(mu);
  used.erase(port);
}

void localPortAllocator::releaseAll(const std::vector<int>& ports) {
  std::lock_guard lk(mu);
  for (int p : ports) used.erase(p);
}

std::string_view forwardStateText(forwardState s) {
  switch (s) {
    case forwardOpening:
      return "Opening\u2026";
    case forwardOpen:
      return "Open";
    case forwardFailed:
      return "Failed";
    case forwardIdle:
      break;
  }
  return "Not open";
}

std::string forwardStates::key(const std::string& agentPK, const std::string& name) {
  std::string k = agentPK;
  // The zero byte keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share a key.
  k.push_back('\0');
  k += name;
  return k;
}

void forwardStates::set(const std::string& agentPK, const std::string& name, forwardState s) {
  std::lock_guard lk(mu);
  st[key(agentPK, name)] = s;
}

forwardState forwardStates::get(const std::string& agentPK, const std::string& name) const {
  std::lock_guard lk(mu);
  auto it = st.find(key(agentPK, name));
  return it == st.end() ? forwardIdle : it->second;
}

std::map<std::string, forwardState> forwardStates::forMachine(const std::string& agentPK) const {
  const std::string prefix = key(agentPK, "");
  std::map<std::string, forwardState> out;
  std::lock_guard lk(mu);
  // Sorted keys put one machine's entries side by side from the prefix on, so the walk can stop at
  // the first key without it.
  for (auto it = st.lower_bound(prefix); it != st.end() && it->first.starts_with(prefix); ++it) {
    out[it->first.substr(prefix.size())] = it->second;
  }
  return out;
}

void forwardStates::closeMachine(const std::string& agentPK) {
  const std::string prefix = key(agentPK, "");
  std::lock_guard lk(mu);
  for (auto it = st.lower_bound(prefix); it != st.end() && it->first.starts_with(prefix); ++it) {
    // A failure stays visible after the machine is closed.
    if (it->second != forwardFailed) it->second = forwardIdle;
  }
}

}  // namespace tindrell::tunnel
