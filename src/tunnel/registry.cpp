#include "tunnel/registry.hpp"

#include <thread>

#include "client/session.hpp"
#include "launch/launch.hpp"
#include "base/log.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

// Removes the entry for `key` and hands it over; null when there was none.
template <class Map>
typename Map::mapped_type takeFrom(Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  auto v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace

// ---- the tunnel's ports and listeners ----------------------------------------

void Tunnel::addPort(int port) {
  std::lock_guard lk(mu_);
  ports_.push_back(port);
}

void Tunnel::dropPort(int port) {
  std::lock_guard lk(mu_);
  std::erase(ports_, port);
}

std::vector<int> Tunnel::takePorts() {
  std::lock_guard lk(mu_);
  started_.clear();
  return std::exchange(ports_, {});
}

std::map<std::string, int> Tunnel::boundPorts() const {
  std::lock_guard lk(mu_);
  std::map<std::string, int> out;
  for (const auto& [name, p] : started_) {
    if (p->ready.Closed() && !p->err) out[name] = p->port;
  }
  return out;
}

// ---- serve functions and the dial ---------------------------------------------

ServeFunc serveForwardTo(std::string host, std::int64_t port) {
  return [host = std::move(host), port](const std::shared_ptr<Tunnel>& t, const Context& ctx,
                                        const std::string& listenAddr, const RefusalFunc& onRefused) {
    return t->session()->ForwardWithRefusal(ctx, listenAddr, host, port, onRefused);
  };
}

ServeFunc serveSocks() {
  return [](const std::shared_ptr<Tunnel>& t, const Context& ctx, const std::string& listenAddr,
            const RefusalFunc&) { return t->session()->Socks5(ctx, listenAddr); };
}

DialFunc dialWith(std::shared_ptr<client::Session> session, TurnFunc turn, std::shared_ptr<forwardStore> forwards,
                  std::optional<customForward> extra) {
  return [session = std::move(session), turn = std::move(turn), forwards = std::move(forwards),
          extra = std::move(extra)](const Context& ctx, const std::string& agentPK) {
    RTCDialConfig cfg;
    if (turn) cfg.TURN = turn(ctx);
    std::vector<customForward> own = forwards ? forwards->list(agentPK) : std::vector<customForward>{};
    if (extra) own.push_back(*extra);
    cfg.Forwards = dialForwardsFor(own);
    cfg.Shell = true;
    return DialRTC(session, ctx, agentPK, cfg);
  };
}

Error waitListening(const Context& ctx, const std::string& address, int port, base::Channel<ServeResult>& result) {
  const auto deadline = std::chrono::steady_clock::now() + kListenWait;
  for (;;) {
    if (auto returned = result.RecvFor(ctx, kListenPoll)) {
      if (returned->err) return returned->err;
      return Error::New("listener on " + address + " stopped immediately");
    }
    if (ctx.Done()) return ctx.Err();
    auto [probeCtx, cancel] = base::WithTimeout(ctx, kListenProbe);
    auto conn = net::DialTCP(probeCtx, "127.0.0.1", static_cast<std::uint16_t>(port));
    cancel();
    if (conn.ok()) {
      (void)(*conn)->Close();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("listener on " + address + " did not come up");
    }
  }
}

// ---- the registry ---------------------------------------------------------------

void Registry::statusSink::say(const std::string& line) {
  std::lock_guard lk(mu);
  if (open && fn) fn(line);
}

void Registry::statusSink::close() {
  std::lock_guard lk(mu);
  open = false;
}

Registry::Registry(Options opts) : opts_(std::move(opts)), sink_(std::make_shared<statusSink>()) {
  sink_->fn = opts_.status;
  std::tie(life_, endLife_) = base::WithCancel(opts_.appCtx);
}

Registry::~Registry() {
  endLife_();
  closeAllTunnels();
  {
    std::unique_lock lk(tasksMu_);
    tasksDone_.wait(lk, [&] { return tasks_ == 0; });
  }
  sink_->close();
}

void Registry::go(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // The last touch of the registry: the destructor may run as soon as the
    // count reaches zero.
    std::lock_guard lk(tasksMu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  }).detach();
}

void Registry::status(const std::string& line) const { sink_->say(line); }

void Registry::gone(const std::string& agentPK) const {
  if (opts_.listenersGone) opts_.listenersGone(agentPK);
}

base::Result<std::shared_ptr<Tunnel>> Registry::ensureTunnel(const std::string& agentPK) {
  watchTransport();
  std::shared_ptr<Tunnel> t;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    auto& slot = tunnels_[agentPK];
    if (!slot) {
      slot = std::make_shared<Tunnel>(agentPK);
      mine = true;
    }
    t = slot;
  }
  // Listeners left waiting after a lost link keep waiting while this dial
  // runs (a connection to one of them joins it) and move onto the new
  // tunnel once it is up; a failed dial leaves them waiting.
  if (mine) dialTunnel(t);
  if (Error e = t->ready_.Recv(life_).error(); !e.Is(base::kChannelClosed)) return e;
  if (t->err_) return t->err_;
  return t;
}

void Registry::dialTunnel(const std::shared_ptr<Tunnel>& t) {
  auto [dialCtx, endDial] = base::WithTimeout(life_, kDialLimit);
  auto dialled = opts_.dial ? opts_.dial(dialCtx, t->agentPK) : Error::New("tunnel: no dial configured");
  if (!dialled.ok()) {
    t->err_ = dialled.error();
    std::lock_guard lk(mu_);
    if (auto it = tunnels_.find(t->agentPK); it != tunnels_.end() && it->second == t) tunnels_.erase(it);
  } else {
    auto [baseCtx, cancelBase] = base::WithCancel(life_);
    t->baseCtx_ = baseCtx;
    t->rs_ = *dialled;
    // Holds the tunnel weakly: the teardown lives in the tunnel itself.
    std::weak_ptr<Tunnel> weak = t;
    t->cancel_ = [this, weak, cancelBase = cancelBase] {
      cancelBase();
      auto self = weak.lock();
      if (!self) return;
      (void)self->rs_->Close();
      ports_.releaseAll(self->takePorts());
    };
  }
  endDial();
  if (t->rs_) takeOverStandby(t);
  t->ready_.Close();
  if (t->rs_) watchLink(t);
}

void Registry::takeOverStandby(const std::shared_ptr<Tunnel>& t) {
  std::shared_ptr<standby> sb;
  {
    std::lock_guard lk(mu_);
    auto it = tunnels_.find(t->agentPK);
    if (it == tunnels_.end() || it->second != t) return;  // dropped while dialling
    t->live_ = true;
    sb = takeFrom(standby_, t->agentPK);
  }
  if (!sb) return;
  // Before the tunnel is ready: a waiter's own listener must not take a
  // port that one of these is about to get back.
  shut(sb);
  std::vector<relisten> what;
  for (const auto& e : sb->entries) what.push_back(e.what);
  serveAgain(t, what);
}

std::map<std::string, int> Registry::serveAgain(const std::shared_ptr<Tunnel>& t, const std::vector<relisten>& what) {
  std::map<std::string, int> served;
  for (const auto& w : what) {
    auto port = serveOn(t, w.name, w.port, w.fn);
    if (!port.ok()) {
      status(launch::redialFailedStatus(w.name, port.error()));
      continue;
    }
    served[w.name] = *port;
  }
  if (served.empty() && !what.empty()) gone(t->agentPK);
  return served;
}

void Registry::teardown(const std::shared_ptr<Tunnel>& t) {
  if (!t->cancel_) return;
  std::call_once(t->teardownOnce_, t->cancel_);
}

void Registry::evictTunnel(const std::shared_ptr<Tunnel>& t) {
  bool removed = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = tunnels_.find(t->agentPK); it != tunnels_.end() && it->second == t) {
      tunnels_.erase(it);
      removed = true;
    }
  }
  if (removed && t->ready()) teardown(t);
  states_.closeMachine(t->agentPK);
}

void Registry::dropTunnel(const std::string& agentPK) {
  disarm(agentPK);
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(mu_);
    t = takeFrom(tunnels_, agentPK);
  }
  if (!t) return;
  go([this, t] {
    // The dial is bounded by its own limit and the registry's life.
    (void)t->ready_.Recv(Context::Background());
    teardown(t);
  });
}

void Registry::closeAllTunnels() {
  std::map<std::string, std::shared_ptr<Tunnel>> all;
  std::map<std::string, std::shared_ptr<standby>> waiting;
  {
    std::lock_guard lk(mu_);
    all.swap(tunnels_);
    waiting.swap(standby_);
  }
  for (const auto& [pk, sb] : waiting) shut(sb);
  for (const auto& [pk, t] : all) {
    if (t->ready()) teardown(t);
  }
}

void Registry::forwardsChanged(const std::string& agentPK) {
  dropTunnel(agentPK);
  states_.closeMachine(agentPK);
}

std::shared_ptr<Tunnel> Registry::find(const std::string& agentPK) const {
  std::lock_guard lk(mu_);
  auto it = tunnels_.find(agentPK);
  return it == tunnels_.end() ? nullptr : it->second;
}

PathBadge Registry::pathFor(const std::string& agentPK) const {
  auto t = agentPK.empty() ? nullptr : find(agentPK);
  if (!t || !t->ready() || t->err_ || !t->rs_) return {};
  const std::string type = t->rs_->CandidatePair();
  return {launch::transportBadge(true, type), launch::connPathDetail(type)};
}

std::map<std::string, int> Registry::boundPorts(const std::string& agentPK) const {
  auto t = find(agentPK);
  if (!t) return {};
  return t->boundPorts();
}

bool Registry::standingBy(const std::string& agentPK) const {
  std::lock_guard lk(mu_);
  return standby_.count(agentPK) != 0;
}

void Registry::watchTransport() {
  if (!opts_.selected || !opts_.showPath) return;
  std::call_once(watchOnce_, [this] {
    go([this] {
      do {
        opts_.showPath(pathFor(opts_.selected()));
      } while (!life_.WaitFor(kPathRefresh));
    });
  });
}

void Registry::open(const std::string& agentPK, const std::string& name, int defaultPort, ServeFunc fn,
                    OpenDone done) {
  go([this, agentPK, name, defaultPort, fn = std::move(fn), done = std::move(done)] {
    auto t = ensureTunnel(agentPK);
    if (!t.ok()) {
      if (done) done(0, t.error());
      return;
    }
    auto port = serve(*t, name, defaultPort, fn);
    if (done) done(port.ok() ? *port : 0, port.ok() ? Error{} : port.error());
  });
}

base::Result<int> Registry::serve(const std::shared_ptr<Tunnel>& t, const std::string& name, int defaultPort,
                                  const ServeFunc& fn) {
  int preferred = defaultPort;
  if (opts_.pins) {
    if (int pinned = opts_.pins->get(t->agentPK, name); pinned > 0) preferred = pinned;
  }
  return serveOn(t, name, preferred, fn);
}

base::Result<int> Registry::serveOn(const std::shared_ptr<Tunnel>& t, const std::string& name, int preferred,
                                    const ServeFunc& fn) {
  std::shared_ptr<Tunnel::preset> p;
  {
    std::unique_lock lk(t->mu_);
    if (auto it = t->started_.find(name); it != t->started_.end()) {
      auto existing = it->second;
      lk.unlock();
      if (Error e = existing->ready.Recv(t->baseCtx_).error(); !e.Is(base::kChannelClosed)) return e;
      if (existing->err) return existing->err;
      return existing->port;
    }
    p = std::make_shared<Tunnel::preset>();
    p->fn = fn;
    t->started_[name] = p;
  }
  states_.set(t->agentPK, name, forwardOpening);
  auto bound = bind(t, name, preferred, fn);
  if (bound.ok()) {
    p->port = *bound;
    states_.set(t->agentPK, name, forwardOpen);
  } else {
    p->err = bound.error();
    states_.set(t->agentPK, name, forwardFailed);
    std::lock_guard lk(t->mu_);
    if (auto it = t->started_.find(name); it != t->started_.end() && it->second == p) t->started_.erase(it);
  }
  p->ready.Close();
  return bound;
}

base::Result<int> Registry::bind(const std::shared_ptr<Tunnel>& t, const std::string& name, int preferred,
                                 const ServeFunc& fn) {
  Error last;
  int candidate = preferred;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    const int port = ports_.reserve(candidate);
    if (port == 0) return Error::New("no free loopback port for " + name);
    t->addPort(port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A port another program listens on would answer the probe below before
    // the serve function had failed to bind it; trying the port first makes
    // that case certain instead of a race.
    if (auto probe = net::ListenTCP(address); !probe.ok()) {
      last = Error::Wrap("listen " + address, probe.error());
      t->dropPort(port);
      ports_.release(port);
      candidate = port == 65535 ? 1 : port + 1;
      continue;
    } else {
      (*probe)->Close();
    }
    // Each attempt has its own context, so a listener that never answered
    // does not linger until the tunnel ends.
    auto [listenCtx, stopListener] = base::WithCancel(t->baseCtx_);
    auto result = std::make_shared<base::Channel<ServeResult>>(1);
    RefusalFunc refused = [sink = sink_, name] { sink->say(launch::remoteRefusedStatus(name)); };
    go([t, fn, listenCtx = listenCtx, address, refused, result] {
      result->TrySend(ServeResult{fn(t, listenCtx, address, refused)});
    });
    last = waitListening(t->baseCtx_, address, port, *result);
    if (!last) {
      go([this, t, name, result] {
        // The serve function returns when the tunnel's context ends, or
        // earlier when serving fails.
        auto got = result->Recv(Context::Background());
        if (!got.ok() || !got->err || t->baseCtx_.Done()) return;
        states_.set(t->agentPK, name, forwardFailed);
        status(launch::listenerStoppedStatus(name, got->err));
        evictTunnel(t);
        gone(t->agentPK);
      });
      return port;
    }
    stopListener();
    t->dropPort(port);
    ports_.release(port);
    if (t->baseCtx_.Done()) return last;
    candidate = port == 65535 ? 1 : port + 1;
  }
  return Error::Wrap(name + ": could not bind a local port", last);
}

// ---- a lost link ------------------------------------------------------------------

void Registry::watchLink(const std::shared_ptr<Tunnel>& t) {
  go([this, t] {
    const Error why = WatchLink(t->baseCtx_, *t->rs_, opts_.liveness);
    if (!why || t->baseCtx_.Done()) return;
    linkLost(t, why);
  });
}

void Registry::linkLost(const std::shared_ptr<Tunnel>& t, const Error& why) {
  std::vector<relisten> open;
  {
    std::lock_guard lk(t->mu_);
    for (const auto& [name, p] : t->started_) {
      if (p->ready.Closed() && !p->err && p->fn) open.push_back({name, p->port, p->fn});
    }
  }
  // A tunnel dropped or replaced meanwhile is not ours to report: its
  // machine's states belong to whatever came next.
  if (find(t->agentPK) != t) return;
  base::Log()->Info("tunnel: link lost", {{"machine", t->agentPK}, {"err", why}});
  std::vector<std::string> names;
  for (const auto& l : open) {
    states_.set(t->agentPK, l.name, forwardFailed);
    names.push_back(l.name);
  }
  // The teardown releases the listeners' ports; the standby takes them back.
  evictTunnel(t);
  const bool waiting = !open.empty() && standBy(t->agentPK, std::move(open));
  if (!names.empty()) status(launch::linkLostStatus(names, why, waiting));
  if (!waiting) gone(t->agentPK);
}

bool Registry::standBy(const std::string& agentPK, std::vector<relisten> open) {
  auto sb = std::make_shared<standby>();
  std::tie(sb->ctx, sb->stop) = base::WithCancel(life_);
  for (auto& l : open) {
    if (const int got = ports_.reserve(l.port); got != l.port) {
      if (got != 0) ports_.release(got);
      continue;
    }
    // The old listener lets go of the port once its serve function has seen
    // the teardown, which happens on its own task. Another program may take
    // the port meanwhile; that listener is then lost with the link.
    std::shared_ptr<net::TCPListener> listener;
    const auto until = std::chrono::steady_clock::now() + kStandbyBindWait;
    for (;;) {
      auto bound = net::ListenTCP("127.0.0.1:" + std::to_string(l.port));
      if (bound.ok()) {
        listener = *bound;
        break;
      }
      if (std::chrono::steady_clock::now() >= until || life_.WaitFor(kListenPoll)) break;
    }
    if (!listener) {
      ports_.release(l.port);
      continue;
    }
    sb->entries.push_back({std::move(l), std::move(listener)});
  }
  if (sb->entries.empty()) return false;
  std::shared_ptr<standby> old;
  std::shared_ptr<Tunnel> live;
  {
    std::lock_guard lk(mu_);
    auto it = tunnels_.find(agentPK);
    if (life_.Done()) {
      old = sb;
    } else if (it != tunnels_.end() && it->second->live_) {
      // A new tunnel came up while these took their ports back: they move
      // onto it at once.
      live = it->second;
    } else {
      // No tunnel, or one still dialling, which takes these over once it is
      // up.
      old = std::exchange(standby_[agentPK], sb);
    }
  }
  if (live) {
    shut(sb);
    std::vector<relisten> what;
    for (const auto& e : sb->entries) what.push_back(e.what);
    return !serveAgain(live, what).empty();
  }
  if (old) shut(old);
  if (old == sb) return false;
  for (std::size_t i = 0; i < sb->entries.size(); ++i) {
    go([this, agentPK, sb, i] {
      auto conn = sb->entries[i].listener->Accept(sb->ctx);
      bool mine = false;
      if (conn.ok()) {
        std::lock_guard lk(mu_);
        if (auto it = standby_.find(agentPK); it != standby_.end() && it->second == sb) {
          standby_.erase(it);
          mine = true;
        }
      }
      shut(sb);
      if (!mine) {
        if (conn.ok()) (void)(*conn)->Close();
        return;
      }
      redial(agentPK, sb->entries, i, *conn);
    });
  }
  return true;
}

void Registry::redial(const std::string& agentPK, const std::vector<standby::entry>& entries, std::size_t hit,
                      const std::shared_ptr<net::TCPConn>& conn) {
  auto t = ensureTunnel(agentPK);
  if (!t.ok()) {
    status(launch::redialFailedStatus(entries[hit].what.name, t.error()));
    (void)conn->Close();
    gone(agentPK);
    return;
  }
  std::vector<relisten> what;
  for (const auto& e : entries) what.push_back(e.what);
  const auto served = serveAgain(*t, what);
  const auto it = served.find(what[hit].name);
  const int hitPort = it == served.end() ? 0 : it->second;
  if (hitPort == 0) {
    (void)conn->Close();
    return;
  }
  // The connection that asked for the new tunnel goes to its listener like
  // any other, over loopback; it lasts as long as the tunnel does.
  auto local = net::DialTCP((*t)->baseCtx_, "127.0.0.1", static_cast<std::uint16_t>(hitPort));
  if (!local.ok()) {
    (void)conn->Close();
    return;
  }
  net::joinConns((*t)->baseCtx_, conn, *local);
}

void Registry::shut(const std::shared_ptr<standby>& sb) {
  std::call_once(sb->shutOnce, [&] {
    sb->stop();
    for (const auto& e : sb->entries) {
      e.listener->Close();
      ports_.release(e.what.port);
    }
  });
}

void Registry::disarm(const std::string& agentPK) {
  std::shared_ptr<standby> sb;
  {
    std::lock_guard lk(mu_);
    sb = takeFrom(standby_, agentPK);
  }
  if (sb) shut(sb);
}

}  // namespace tindrell::tunnel
