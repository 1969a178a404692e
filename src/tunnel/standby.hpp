// Internal to the tunnel module (registry.cpp and standby.cpp include it;
// the registry's users do not): the registry's listeners left waiting after
// a lost link.
//
// When a ready tunnel dies its open listeners fail, the tunnel is evicted
// (its teardown releases their ports), and each listener takes its old port
// back and waits there for the next connection. The first to get one dials
// the machine again, once, serves them all on the new tunnel and carries its
// connection through over loopback. A tunnel dialled for the machine
// meanwhile (the shell, another forward) takes them over on the same ports
// before it is ready; a failed dial leaves them waiting.
//
// Threading: the waiting machines' map belongs to the registry's lock, the
// same lock that orders a new tunnel's becoming live against a standby
// taking its ports back, so the two never miss each other; it is never held
// across a bind, a wait, a dial or a callback. The tasks that wait for a
// connection are the registry's counted tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"
#include "tunnel/registry.hpp"

namespace tindrell::tunnel {

// After a lost link, how long a listener's port may take to come free for
// the listener that waits on it for the next connection.
inline constexpr auto kStandbyBindWait = std::chrono::seconds(2);

// Removes the entry for `key` and hands it over; null when there was none.
template <class Map>
typename Map::mapped_type takeFrom(Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  auto v = std::move(it->second);
  m.erase(it);
  return v;
}

// A listener that was open when its tunnel died.
struct relisten {
  std::string name;
  int port = 0;
  ServeFunc fn;
};

// The listeners of a machine whose link was lost, each waiting on its old
// port for the next connection. Shut once, by whoever comes first: the
// winner, a new tunnel that takes them over, a disarm, or the registry's end.
struct standby {
  base::Context ctx;
  base::CancelFunc stop;
  struct entry {
    relisten what;
    std::shared_ptr<net::TCPListener> listener;
  };
  std::vector<entry> entries;
  std::once_flag shutOnce;

  // What each entry served, in order.
  std::vector<relisten> listeners() const;
};

// Every machine's standby, for one registry.
class standbys {
 public:
  explicit standbys(Registry& reg) : reg_(reg) {}
  standbys(const standbys&) = delete;
  standbys& operator=(const standbys&) = delete;

  // The tunnel's liveness watch said it died (why): its open listeners
  // fail, it is evicted, and the listeners wait on their ports, or the
  // status line and listenersGone say that they cannot.
  void linkLost(const std::shared_ptr<Tunnel>& t, const base::Error& why);
  // On a tunnel just dialled, before it is ready: serves the listeners
  // waiting for the machine on their ports.
  void takeOver(const std::shared_ptr<Tunnel>& t);
  // Ends the machine's standby, when it has one.
  void disarm(const std::string& agentPK);
  // Ends every standby.
  void closeAll();
  bool standingBy(const std::string& agentPK) const;

 private:
  // False when none of them could take its port back.
  bool standBy(const std::string& agentPK, std::vector<relisten> open);
  // The listeners that got their old ports back, each bound there.
  std::shared_ptr<standby> retakePorts(std::vector<relisten> open);
  // Registers sb for the machine, or moves its listeners at once onto a
  // tunnel that came up meanwhile; false when they wait nowhere.
  bool place(const std::string& agentPK, const std::shared_ptr<standby>& sb);
  // Entry i's task: its first connection dials again, unless another entry
  // won or the standby was shut.
  void awaitConnection(const std::string& agentPK, const std::shared_ptr<standby>& sb, std::size_t i);
  // Serves each on its old port; what was served, by name. Says so for each
  // that could not be, and tells listenersGone when none could.
  std::map<std::string, int> serveAgain(const std::shared_ptr<Tunnel>& t, const std::vector<relisten>& what);
  void redial(const std::string& agentPK, const std::shared_ptr<standby>& sb, std::size_t hit,
              const std::shared_ptr<net::TCPConn>& conn);
  // Closes the standby's listeners and releases their ports.
  void shut(const std::shared_ptr<standby>& sb);

  Registry& reg_;
  // Under the registry's lock.
  std::map<std::string, std::shared_ptr<standby>> waiting_;
};

}  // namespace tindrell::tunnel
