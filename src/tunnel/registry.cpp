#include "tunnel/registry.hpp"

#include <thread>

#include "client/session.hpp"
#include "launch/launch.hpp"
#include "base/log.hpp"
#include "net/socket.hpp"
#include "tunnel/pathwatch.hpp"
#include "tunnel/standby.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

// What a serve function returned.
struct ServeResult {
  Error err;
};

// Polls `address` until a connection succeeds (the listener is up), the
// serve function reports in `result`, ctx ends, or 5 seconds pass.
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

}  // namespace

// One started (or starting) listener.
struct Tunnel::preset {
  base::Channel<std::monostate> ready{1};  // closed when binding has finished
  int port = 0;
  base::Error err;
  ServeFunc fn;  // what it serves, to serve it again after a lost link
};

// The status line as handed to callers that may outlive the registry (a
// forward's connection threads run detached): closed by the destructor,
// after which it drops lines instead of reaching a freed owner.
struct Registry::statusSink {
  std::mutex mu;
  bool open = true;
  std::function<void(const std::string&)> fn;
  void say(const std::string& line);
  void close();
};

// ---- the tunnel's ports and listeners ----------------------------------------

void Tunnel::addPort(int port) {
  std::lock_guard lk(mu_);
  ports_.push_back(port);
}

void Tunnel::dropPort(int port) {
  std::lock_guard lk(mu_);
  std::erase(ports_, port);
}

// Both containers are emptied under one lock, so each held port is handed out for release by one
// call; a second call gets an empty list.
std::vector<int> Tunnel::takePorts() {
  std::lock_guard lk(mu_);
  started_.clear();
  return std::exchange(ports_, {});
}

std::map<std::string, int> Tunnel::boundPorts() const {
  std::lock_guard lk(mu_);
  std::map<std::string, int> out;
  for (const auto& [name, p] : started_) {
    // The order of the tests matters: serve writes port and err without this lock and then closes
    // ready, so neither may be read before ready is closed.
    if (p->ready.Closed() && !p->err) out[name] = p->port;
  }
  return out;
}

std::vector<relisten> Tunnel::openListeners() const {
  std::vector<relisten> open;
  std::lock_guard lk(mu_);
  for (const auto& [name, p] : started_) {
    if (p->ready.Closed() && !p->err && p->fn) open.push_back({name, p->port, p->fn});
  }
  return open;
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

// ---- the registry ---------------------------------------------------------------

void Registry::statusSink::say(const std::string& line) {
  // The callback runs under the lock, so close waits for a line being delivered and none follows
  // it. The callback must not come back into say on the same thread, as the mutex is not
  // recursive.
  std::lock_guard lk(mu);
  if (open && fn) fn(line);
}

void Registry::statusSink::close() {
  std::lock_guard lk(mu);
  open = false;
}

Registry::Registry(Options opts)
    : opts_(std::move(opts)), sink_(std::make_shared<statusSink>()), standby_(std::make_unique<standbys>(*this)) {
  sink_->fn = opts_.status;
  std::tie(life_, endLife_) = base::WithCancel(opts_.appCtx);
}

Registry::~Registry() {
  endLife_();
  closeAllTunnels();
  tasks_.Wait();
  sink_->close();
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
    // The entry is created under the lock but dialled outside it. With two callers at once, one
    // gets mine = true and dials; the other finds the entry and waits on ready_.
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
  // Nothing is ever sent on ready_, so kChannelClosed is the good outcome here; another error
  // means the wait itself ended, as when life_ is cancelled.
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
  if (t->rs_) standby_->takeOver(t);
  t->ready_.Close();
  if (t->rs_) watchLink(t);
}

void Registry::teardown(const std::shared_ptr<Tunnel>& t) {
  // cancel_ is empty after a failed dial, which leaves nothing to tear down. Call this only once
  // ready_ is closed, because dialTunnel writes cancel_ without a lock.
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
  // Only the caller that took the entry out tears the tunnel down, so several failing listeners
  // lead to one teardown from here.
  if (removed && t->ready()) teardown(t);
  states_.closeMachine(t->agentPK);
}

void Registry::dropTunnel(const std::string& agentPK) {
  standby_->disarm(agentPK);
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
  {
    std::lock_guard lk(mu_);
    all.swap(tunnels_);
  }
  standby_->closeAll();
  for (const auto& [pk, t] : all) {
    if (t->ready()) teardown(t);
  }
}

// dropTunnel leaves the forward states alone, so they are reset here; the next open dials with the
// current forwards.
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

bool Registry::standingBy(const std::string& agentPK) const { return standby_->standingBy(agentPK); }

void Registry::watchTransport() {
  if (!opts_.selected || !opts_.showPath) return;
  std::call_once(watchOnce_, [this] {
    go([this] { watchPath(life_, *this, opts_.selected, opts_.showPath); });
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
                                    const ServeFunc& fn, std::chrono::nanoseconds holdPreferred) {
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
  auto bound = bind(t, name, preferred, fn, holdPreferred);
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
                                 const ServeFunc& fn, std::chrono::nanoseconds holdPreferred) {
  Error last;
  int candidate = preferred;
  const auto holdUntil = std::chrono::steady_clock::now() + holdPreferred;
  // While the hold lasts, a preferred port that is taken is tried again
  // rather than given up for the next: one a listener let go of a moment
  // ago can still be held that moment (the close of a listener whose accept
  // was pending; under load, now and then, for a few milliseconds more).
  auto holding = [&](int port) {
    return port == preferred && std::chrono::steady_clock::now() < holdUntil && !t->baseCtx_.WaitFor(kListenPoll);
  };
  for (int attempt = 0; attempt < kBindAttempts;) {
    const int port = ports_.reserve(candidate);
    if (port == 0) return Error::New("no free loopback port for " + name);
    if (port != candidate && holding(candidate)) {
      ports_.release(port);
      continue;
    }
    t->addPort(port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A port another program listens on would answer the probe of
    // waitListening before the serve function had failed to bind it; trying
    // the port first makes that case certain instead of a race.
    bool free = false;
    if (auto probe = net::ListenTCP(address); !probe.ok()) {
      last = Error::Wrap("listen " + address, probe.error());
    } else {
      (*probe)->Close();
      free = true;
    }
    if (free) {
      last = startListener(t, name, address, port, fn);
      if (!last) return port;
    }
    t->dropPort(port);
    ports_.release(port);
    if (free && t->baseCtx_.Done()) return last;
    if (holding(port)) continue;
    candidate = port == 65535 ? 1 : port + 1;
    ++attempt;
  }
  return Error::Wrap(name + ": could not bind a local port", last);
}

Error Registry::startListener(const std::shared_ptr<Tunnel>& t, const std::string& name, const std::string& address,
                              int port, const ServeFunc& fn) {
  // Each attempt has its own context, so a listener that never answered
  // does not linger until the tunnel ends.
  auto [listenCtx, stopListener] = base::WithCancel(t->baseCtx_);
  auto result = std::make_shared<base::Channel<ServeResult>>(1);
  RefusalFunc refused = [sink = sink_, name] { sink->say(launch::remoteRefusedStatus(name)); };
  go([t, fn, listenCtx = listenCtx, address, refused, result] {
    result->TrySend(ServeResult{fn(t, listenCtx, address, refused)});
  });
  if (Error e = waitListening(t->baseCtx_, address, port, *result)) {
    stopListener();
    return e;
  }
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
  return {};
}

// ---- the liveness watch ------------------------------------------------------------

void Registry::watchLink(const std::shared_ptr<Tunnel>& t) {
  go([this, t] {
    const Error why = WatchLink(t->baseCtx_, *t->rs_, opts_.liveness);
    if (!why || t->baseCtx_.Done()) return;
    standby_->linkLost(t, why);
  });
}

}  // namespace tindrell::tunnel
