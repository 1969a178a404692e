// The tunnel registry: at most one tunnel per machine, shared by every
// caller (two quick requests for one machine make one dial), the loopback
// listeners each tunnel serves, their watchers, eviction, drop and close-all,
// the state of every forward, and the path badge of the selected machine.
// Each ready tunnel is watched (WatchLink): when it dies its open listeners
// fail, the tunnel is evicted, and the listeners wait on their old ports;
// the first connection to one dials again, once, and is carried through. A
// tunnel dialled for the machine meanwhile (the shell, another forward)
// takes them over on the same ports.
//
// Threading: ensureTunnel, serve and open's work block (a dial, a bind) and
// run on background tasks; everything else returns at once and may be called
// from the user-interface thread. The registry's own tasks (listeners, their
// watchers, the liveness watch of each tunnel, the listeners waiting after a
// lost link and the dial one of them starts, teardowns of dropped tunnels,
// open requests, the path watcher) are counted and waited for when the registry is destroyed; callers of the
// blocking calls on their own tasks must have returned by then (ending the
// application context makes them return promptly). The registry
// lock guards the map of tunnels and of waiting listeners only and is never held across a dial, a
// wait, a teardown or a callback. Every callback says which task calls it;
// the application posts what touches widgets to its user-interface thread.
//
//   tunnel::Registry reg({appCtx, dialWith(session, turn, forwards), status, pins});
//   reg.open(pk, "SSH", 2221, serveForwardTo("127.0.0.1", 22),
//            [](int port, base::Error err) { /* post to the UI */ });
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/taskgroup.hpp"
#include "tunnel/forwards.hpp"
#include "tunnel/liveness.hpp"
#include "tunnel/ports.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::client {
class Session;
}  // namespace tindrell::client

namespace tindrell::tunnel {

// A dial may take this long in all.
inline constexpr auto kDialLimit = std::chrono::seconds(90);
// Ports a listener tries, starting with its preferred one.
inline constexpr int kBindAttempts = 8;
// How long a new listener has to answer a probe connection.
inline constexpr auto kListenWait = std::chrono::seconds(5);
inline constexpr auto kListenPoll = std::chrono::milliseconds(10);
inline constexpr auto kListenProbe = std::chrono::milliseconds(500);

class Registry;
class Tunnel;
// The registry's listeners left waiting after a lost link (standby.hpp).
class standbys;
struct relisten;

// What a listener runs: serve `listenAddr` on the tunnel until ctx ends (not
// an error); return an error only when serving fails. Runs on its own task.
using ServeFunc = std::function<base::Error(const std::shared_ptr<Tunnel>& t, const base::Context& ctx,
                                            const std::string& listenAddr, const RefusalFunc& onRefused)>;

// One machine's registered tunnel. Dialling until ready() is true; then
// either session() is set or err() says why the dial failed.
class Tunnel {
 public:
  explicit Tunnel(std::string agentPK) : agentPK(std::move(agentPK)) {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string agentPK;

  bool ready() const { return ready_.Closed(); }
  // Set once ready (and only then read them).
  const std::shared_ptr<RTCSession>& session() const { return rs_; }
  const base::Error& err() const { return err_; }
  // Every listener of the tunnel runs under it; it ends at teardown.
  const base::Context& context() const { return baseCtx_; }

  void addPort(int port);
  void dropPort(int port);
  // The held ports; also forgets every started listener.
  std::vector<int> takePorts();
  // The port of every listener that is bound, by name.
  std::map<std::string, int> boundPorts() const;

 private:
  friend class Registry;
  friend class standbys;
  // One started (or starting) listener (registry.cpp).
  struct preset;
  // The listeners that are up, to serve them again after a lost link.
  std::vector<relisten> openListeners() const;

  base::Channel<std::monostate> ready_{1};  // closed when the dial has finished
  std::shared_ptr<RTCSession> rs_;
  base::Error err_;
  base::Context baseCtx_;
  std::function<void()> cancel_;  // the teardown, set on success
  // Up and serving, so listeners left waiting after a lost link move onto
  // it; under the registry's lock.
  bool live_ = false;
  std::once_flag teardownOnce_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<preset>> started_;
  std::vector<int> ports_;
};

// Connections to the machine's host:port (a target the dial declared).
ServeFunc serveForwardTo(std::string host, std::int64_t port);
// The SOCKS5 proxy.
ServeFunc serveSocks();

// Dials one machine; ctx is the registry's dial context.
using DialFunc =
    std::function<base::Result<std::shared_ptr<RTCSession>>(const base::Context& ctx, const std::string& agentPK)>;
// The TURN servers for a dial; called on the dialling task.
using TurnFunc = std::function<std::vector<TURNServer>(const base::Context& ctx)>;
// The real dial: default STUN, the TURN servers of `turn` (may be null), the
// built-in targets and the machine's own forwards from `forwards` (may be
// null), shell allowed. `extra`, when given, is one more target declared as
// if it were the machine's last own forward, for this registry's dials
// alone (nothing is stored).
DialFunc dialWith(std::shared_ptr<client::Session> session, TurnFunc turn, std::shared_ptr<forwardStore> forwards,
                  std::optional<customForward> extra = std::nullopt);

struct PathBadge {
  std::string badge;   // the label's text
  std::string detail;  // its tooltip
  bool operator==(const PathBadge&) const = default;
};

class Registry {
 public:
  struct Options {
    // The application context: its end cancels dials, listeners and tasks.
    base::Context appCtx;
    DialFunc dial;
    // A status-bar line; called from registry tasks (listeners, watchers).
    std::function<void(const std::string&)> status;
    // Remembered ports; may be null.
    std::shared_ptr<portPins> pins;
    // The path watcher, started at the first ensureTunnel when both are
    // set: `selected` gives the selected machine's key ("" for none),
    // `showPath` the badge to show for it. Both are called on the watcher's
    // task right away and then every 2 seconds.
    std::function<std::string()> selected;
    std::function<void(const PathBadge&)> showPath;
    // When a ready tunnel counts as dead (WatchLink).
    LivenessConfig liveness;
    // A machine's listeners have all stopped and nothing brings them back
    // by itself: one failed (and evicted its tunnel), none could wait on
    // its port after a lost link, or the dial after a lost link failed.
    // Called on a registry task; may be empty.
    std::function<void(const std::string& agentPK)> listenersGone;
  };

  explicit Registry(Options opts);
  // Closes every tunnel and waits for the registry's tasks.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- blocking: call from a background task ----
  // The machine's ready tunnel, dialling it when there is none; concurrent
  // callers share one dial.
  base::Result<std::shared_ptr<Tunnel>> ensureTunnel(const std::string& agentPK);
  // The listener `name` of this tunnel, started once; the bound port.
  base::Result<int> serve(const std::shared_ptr<Tunnel>& t, const std::string& name, int defaultPort,
                          const ServeFunc& fn);

  // ---- non-blocking: any thread ----
  // ensureTunnel, then serve, on a registry task; `done` is called on that
  // task with the port or the error.
  using OpenDone = std::function<void(int port, const base::Error& err)>;
  void open(const std::string& agentPK, const std::string& name, int defaultPort, ServeFunc fn, OpenDone done);
  // Removes a tunnel that failed (a listener or the shell) and tears it
  // down; a tunnel already replaced is left alone.
  void evictTunnel(const std::shared_ptr<Tunnel>& t);
  // Removes the machine's tunnel; its teardown runs once its dial is done.
  void dropTunnel(const std::string& agentPK);
  // Removes every tunnel and tears down those whose dial has finished; the
  // listeners left waiting after lost links stop too.
  void closeAllTunnels();
  // After the machine's forwards or remembered ports changed.
  void forwardsChanged(const std::string& agentPK);

  // The registered tunnel (dialling or ready), or null.
  std::shared_ptr<Tunnel> find(const std::string& agentPK) const;
  // The badge for the machine's tunnel; empty when it has none that is ready.
  PathBadge pathFor(const std::string& agentPK) const;
  // Ports bound on the machine's tunnel, by forward name.
  std::map<std::string, int> boundPorts(const std::string& agentPK) const;
  // True while the machine's link is lost and its listeners wait on their
  // ports for the next connection, which dials again.
  bool standingBy(const std::string& agentPK) const;

  forwardStates& states() { return states_; }
  localPortAllocator& ports() { return ports_; }

 private:
  friend class standbys;
  // The status line as handed to callers that may outlive the registry
  // (registry.cpp).
  struct statusSink;

  void dialTunnel(const std::shared_ptr<Tunnel>& t);
  void teardown(const std::shared_ptr<Tunnel>& t);
  // holdPreferred: how long the preferred port is tried again before the
  // next one is (a port this listener's machine held a moment ago).
  base::Result<int> serveOn(const std::shared_ptr<Tunnel>& t, const std::string& name, int preferred,
                            const ServeFunc& fn, std::chrono::nanoseconds holdPreferred = {});
  base::Result<int> bind(const std::shared_ptr<Tunnel>& t, const std::string& name, int preferred,
                         const ServeFunc& fn, std::chrono::nanoseconds holdPreferred);
  // Serves on `port`, which nothing listened on a moment ago: an error when
  // the listener did not come up, else a watcher task that evicts the
  // tunnel when serving fails later.
  base::Error startListener(const std::shared_ptr<Tunnel>& t, const std::string& name, const std::string& address,
                            int port, const ServeFunc& fn);
  void watchTransport();
  void watchLink(const std::shared_ptr<Tunnel>& t);

  void status(const std::string& line) const;
  void gone(const std::string& agentPK) const;
  // Runs fn on a counted task.
  void go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

  const Options opts_;
  std::shared_ptr<statusSink> sink_;
  base::Context life_;
  base::CancelFunc endLife_;
  localPortAllocator ports_;
  forwardStates states_;
  std::once_flag watchOnce_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  const std::unique_ptr<standbys> standby_;

  base::TaskGroup tasks_;
};

}  // namespace tindrell::tunnel
