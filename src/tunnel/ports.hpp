// The loopback ports this program holds for its listeners, and the state of
// every forward of every machine as the tunnels panel shows it. Both are
// shared by all tunnels; every call takes the object's own lock briefly and
// never blocks otherwise, so any thread (the user-interface thread too) may
// call them.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::tunnel {

// Knows only this program's ports; others' are found out by trying to
// listen.
class localPortAllocator {
 public:
  // The first free port from `preferred` on (1 when 0 or below), wrapping
  // from 65535 to 1; 0 when every port is held.
  int reserve(int preferred);
  void release(int port);
  void releaseAll(const std::vector<int>& ports);

 private:
  std::mutex mu;
  std::set<int> used;
};

enum forwardState : int {
  forwardIdle = 0,
  forwardOpening = 1,
  forwardOpen = 2,
  forwardFailed = 3,
};

// "Not open", "Opening…", "Open", "Failed".
std::string_view forwardStateText(forwardState s);

class forwardStates {
 public:
  void set(const std::string& agentPK, const std::string& name, forwardState s);
  // A missing entry reads as forwardIdle.
  forwardState get(const std::string& agentPK, const std::string& name) const;
  // The machine's entries by forward name.
  std::map<std::string, forwardState> forMachine(const std::string& agentPK) const;
  // Open and opening entries become idle; failed ones stay failed until they
  // are opened again.
  void closeMachine(const std::string& agentPK);

 private:
  // The machine's key, one zero byte, the forward name.
  static std::string key(const std::string& agentPK, const std::string& name);
  mutable std::mutex mu;
  std::map<std::string, forwardState> st;
};

}  // namespace tindrell::tunnel
